// Vertex fitting, rotation and triplanar displacement.
#include <cmath>

#include "mesh_fixtures.hpp"

namespace {

using namespace mesh_test;

// Each group of four entries is where one axis ends up, x, y, z in turn. The last case pins the
// order of the turns: x to y, y to z and z to x is what 90 degrees about x and then about z gives;
// with z first, the x axis would end on z instead.
TEST(Rotation, MatricesFromEulerDegrees) {
  const float c30 = std::cos(30.0f * 3.14159265f / 180.0f), s30 = 0.5f;
  struct Case {
    float ax, ay, az;
    std::array<float, 16> m;
  };
  const Case cases[] = {
      {0, 0, 0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {30, 0, 0, {1, 0, 0, 0, 0, c30, s30, 0, 0, -s30, c30, 0, 0, 0, 0, 1}},
      {0, 30, 0, {c30, 0, -s30, 0, 0, 1, 0, 0, s30, 0, c30, 0, 0, 0, 0, 1}},
      {0, 0, 30, {c30, s30, 0, 0, -s30, c30, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      // x turns first, then z.
      {90, 0, 90, {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    const std::array<float, 16> m = mesh_rasterizer::rotation_from_euler_degrees(c.ax, c.ay, c.az);
    // A tolerance is needed because a quarter turn in floats gives a cosine near 0, not exactly 0.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], c.m[i], 2e-6f) << c.ax << " " << c.ay << " " << c.az << " m" << i;
  }
}

class Vertices : public MeshTest {
 protected:
  // Takes the vertices by value, so a caller can run the same list through several parameter sets;
  // the array works on this copy.
  std::vector<sycl::float3> process(std::vector<sycl::float3> v, const MeshRasterizerParameters& p) {
    MeshRasterizer::Vertices array(sycl::range<1>(v.size()), queue(), v.data(), true, false);
    MeshRasterizer::process_vertices(array, queue(), p);
    // Must come before the return: the array's own destructor would run only after the result had
    // been made from v.
    array.reset();  // written back into v
    return v;
  }
  // The tolerance is absolute, about ten float steps at the largest coordinate compared here, 10.
  static void expect_near(const sycl::float3& a, const sycl::float3& b) {
    EXPECT_NEAR(a.x(), b.x(), 1e-5f);
    EXPECT_NEAR(a.y(), b.y(), 1e-5f);
    EXPECT_NEAR(a.z(), b.z(), 1e-5f);
  }
};

// NaN is skipped per component, not per vertex: the second vertex has no x but still supplies the
// lowest y, -7, and the highest z, 3.
TEST_F(Vertices, BoundingBoxSkipsNotANumberAndIsZeroWhenEmpty) {
  std::vector<sycl::float3> v = {{1, 5, -2}, {std::nanf(""), -7, 3}, {4, std::nanf(""), std::nanf("")}};
  MeshRasterizer::Vertices array(sycl::range<1>(v.size()), queue(), v.data(), false, false);
  float b[6];
  // The results come as a minimum and maximum for x, then y, then z.
  mesh_rasterizer::compute_bounding_box(array, queue(), b[0], b[1], b[2], b[3], b[4], b[5]);
  EXPECT_EQ(std::vector<float>(b, b + 6), (std::vector<float>{1, 4, -7, 5, -2, 3}));
  MeshRasterizer::Vertices none(sycl::range<1>(0), queue());
  // b still holds the first box here, so the zeros show that an empty array overwrites all six
  // values.
  mesh_rasterizer::compute_bounding_box(none, queue(), b[0], b[1], b[2], b[3], b[4], b[5]);
  EXPECT_EQ(std::vector<float>(b, b + 6), std::vector<float>(6, 0.0f));
}

// Box x 0..2, y 0..1, z 0..0.5 on 8 x 8 with height_scale 0.5: z unit 4
// pixels, fit min(8/2, 8/1, 4/0.5) = 4, centre (1, 0.5, 0.25).
TEST_F(Vertices, FitsPlacesRotatesAndAligns) {
  // Two opposite corners are enough to span the box. In the fitted case the first lies (-1, -0.5,
  // -0.25) from the centre, times 4 is (-4, -2, -1) pixels; adding the image middle (4, 4) gives x
  // 0 and y 2, and -1/4 of a height unit plus 0.5 gives 0.25.
  const std::vector<sycl::float3> box = {{0, 0, 0}, {2, 1, 0.5f}};
  struct Case {
    const char* name;
    float offset_x, offset_y, offset_z, rotation_y;
    bool align_bottom;
    sycl::float3 v0, v1;
  };
  const Case cases[] = {
      {"fitted", 0, 0, 0, 0, false, {0, 2, 0.25f}, {8, 6, 0.75f}},
      // +x right, +y towards row 0, +z up by one height unit.
      {"offsets", 0.25f, 0.25f, 1.0f, 0, false, {2, 0, 1.25f}, {10, 4, 1.75f}},
      // The y angle enters negated: +90 turns d = (1, 0.5, 0.25) into
      // (0.25, 0.5, -1).
      {"rotation y", 0, 0, 0, 90, false, {3, 2, 1.5f}, {5, 6, -0.5f}},
      // The lowest height moves to offset_z, and x and y shift alike.
      {"align bottom", 0, 0, 0.1f, 0, true, {-0.25f, 1.75f, 0.1f}, {7.75f, 5.75f, 0.6f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshRasterizerParameters p = parameters(8, 8);
    p.height_scale = 0.5f;
    p.offset_x = c.offset_x;
    p.offset_y = c.offset_y;
    p.offset_z = c.offset_z;
    p.rotation_y = c.rotation_y;
    p.align_bottom = c.align_bottom;
    const std::vector<sycl::float3> v = process(box, p);
    expect_near(v[0], c.v0);
    expect_near(v[1], c.v1);
  }
}

TEST_F(Vertices, FlatMeshIsFittedByItsWidthAndNoVerticesIsFine) {
  MeshRasterizerParameters p = parameters(8, 4);
  // The z extent is 0, so its ratio must drop out of the minimum rather than spoil the scale.
  const std::vector<sycl::float3> v = process({{0, 0, 3}, {4, 1, 3}}, p);
  // Ratios 2, 4, infinite: s = 2; height 0 + 0.5 units.
  expect_near(v[0], {0, 1, 0.5f});
  expect_near(v[1], {8, 3, 0.5f});
  // An empty list has no extent to fit and must come back empty.
  EXPECT_TRUE(process({}, p).empty());
}

TEST(Triplanar, WeightsAndSamples) {
  struct Case {
    sycl::float3 n, horizontal, fourth_power;
  };
  // The horizontal form divides absolute components by their sum, 0.6 / 1.4 = 0.428571; the other
  // does so with fourth powers, 0.1296 / 0.5392 = 0.240356. A zero normal must give zero weights,
  // since a 0 / 0 would fail the comparison as NaN.
  const Case cases[] = {
      {{0.6f, 0, 0.8f}, {0.428571f, 0, 0.571429f}, {0.240356f, 0, 0.759644f}},
      {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
      {{-1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const sycl::float3 h = mesh_rasterizer::triplanar_weights<true>(c.n);
    const sycl::float3 f = mesh_rasterizer::triplanar_weights<false>(c.n);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(h[i], c.horizontal[i], 1e-6f);
      EXPECT_NEAR(f[i], c.fourth_power[i], 1e-6f);
    }
  }
  // First cell 1, others 0: at (0, 0) both weights are -0.5, so 1.5 * 1.5.
  const float image[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FLOAT_EQ(mesh_rasterizer::sample_displacement(image, {0.0f, 0.0f}, 3, 3), 2.25f);
  // Beyond the last centre in x only the last column is read.
  const float column[9] = {0, 0, 1, 0, 0, 3, 0, 0, 5};
  // y = 1.0 lies midway between the row centres 0.5 and 1.5, so the result is the mean of 1 and 3.
  EXPECT_FLOAT_EQ(mesh_rasterizer::sample_displacement(column, {2.7f, 1.0f}, 3, 3), 2.0f);
  EXPECT_FLOAT_EQ(mesh_rasterizer::sample_displacement(column, {9.0f, 2.5f}, 3, 3), 5.0f);
}

TEST_F(Vertices, DisplacementMovesAlongTheNormal) {
  // 4 x 4 images: A = 2, B = C = 5; offset 1, strength 0.5, height_scale 0.5.
  std::vector<float> a(16, 2.0f), bc(16, 5.0f);
  struct Case {
    bool horizontal;
    sycl::float3 normal, expected;
  };
  // Displacement comes before scaling: along x, 0.5 + 6 * 0.5 = 3.5, and times the 4 pixels of
  // width that is 14. The images are constant, so the sampling position does not matter, and B and
  // C are equal, so neither does which of them serves the x axis.
  const Case cases[] = {
      // Up: d = 2 + 1; only the full-normal variant moves, z by 3 * 0.5.
      {false, {0, 0, 1}, {2, 2, (0.25f + 1.5f) * 2}},
      {true, {0, 0, 1}, {2, 2, 0.5f}},
      // Along x: d = 5 + 1 = 6, x moves by 3 in both.
      {false, {1, 0, 0}, {14, 2, 0.5f}},
      {true, {1, 0, 0}, {14, 2, 0.5f}},
      // No normal: only the scale applies.
      {false, {0, 0, 0}, {2, 2, 0.5f}},
  };
  for (const Case& c : cases) {
    MeshRasterizerParameters p = parameters(4, 4);
    p.height_scale = 0.5f;
    p.displacement_offset = 1.0f;
    p.displacement_strength = 0.5f;
    std::vector<sycl::float3> v = {{0.5f, 0.5f, 0.25f}}, n = {c.normal};
    // Only the vertices are written back; the normals and images are inputs.
    MeshRasterizer::Vertices vertices(sycl::range<1>(1), queue(), v.data(), true, false);
    MeshRasterizer::Vertices normals(sycl::range<1>(1), queue(), n.data(), false, false);
    usm_ptr<float, 2> ia(4, 4, queue(), a.data(), false, false);
    usm_ptr<float, 2> ib(4, 4, queue(), bc.data(), false, false);
    usm_ptr<float, 2> ic(4, 4, queue(), bc.data(), false, false);
    // The variant is a template argument, so the runtime flag has to choose between two calls.
    if (c.horizontal)
      MeshRasterizer::process_vertices_with_displacement<true>(vertices, normals, ia, ib, ic, queue(), p);
    else
      MeshRasterizer::process_vertices_with_displacement<false>(vertices, normals, ia, ib, ic, queue(), p);
    // v can be relied on to hold the results only after this reset.
    vertices.reset();
    EXPECT_NEAR(v[0].x(), c.expected.x(), 1e-5f) << c.horizontal;
    EXPECT_NEAR(v[0].y(), c.expected.y(), 1e-5f) << c.horizontal;
    EXPECT_NEAR(v[0].z(), c.expected.z(), 1e-5f) << c.horizontal;
  }
}

}  // namespace
