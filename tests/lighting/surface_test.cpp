// Normals with the photon-map clear, the diffuse term and the composition.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lighting/lighting.hpp"
#include "lighting_fixtures.hpp"

namespace {

using lighting_test::CpuQueue;
using test_records::lighting_defaults;

// Checks surface normals and composed light against values small enough to work by hand. The
// normal tests run compute_normals_and_init_photonmap directly: normals_of wraps host vectors in
// SYCL buffers and hands back the results with the row width needed to index them. The composition
// and diffuse tests go through the whole Shade entry point, mostly by way of the fixture, on flat
// fields where the slope drops out and the expected light is plain arithmetic. Each test creates
// its own queue, so none depends on another having run.
struct Normals {
  std::vector<sycl::float3> n;
  std::vector<int32_t> photons;
  int32_t w;
  sycl::float3 at(int x, int y) const { return n[static_cast<size_t>(y) * w + x]; }
};

// A negative world_size means "keep the record's value", which leaves 0 free to be passed as a
// real test input.
Normals normals_of(sycl::queue& q, const std::vector<float>& heights, int32_t w, int32_t h,
                   float world_size = -1.0f) {
  LightingParameters p = lighting_defaults(w, h);
  if (world_size >= 0.0f) p.world_size = world_size;
  Normals out;
  out.w = w;
  out.n.resize(heights.size());
  out.photons.assign(heights.size(), 12345);  // must come back cleared
  {
    // SYCL ranges put the slowest-moving index first, so rows come before columns; this matches
    // the y * w + x indexing in Normals::at.
    const sycl::range<2> r(static_cast<size_t>(h), static_cast<size_t>(w));
    // The buffer gets a private copy as its host memory, so the caller's const heights are never
    // exposed to a write-back.
    std::vector<float> copy = heights;
    // The enclosing block matters: the buffers' destructors wait for the kernels and copy the
    // results back into out. Returning out while they were still alive could hand over stale data.
    sycl::buffer<float, 2> hb(copy.data(), r);
    sycl::buffer<int32_t, 2> pb(out.photons.data(), r);
    sycl::buffer<sycl::float3, 2> nb(out.n.data(), r);
    lighting::compute_normals_and_init_photonmap(p, hb, pb, nb, q);
  }
  return out;
}

// The tolerance is absolute, and a NaN component fails too, because no comparison with NaN holds.
void expect_vec(sycl::float3 v, float x, float y, float z) {
  EXPECT_NEAR(v.x(), x, 1e-6f);
  EXPECT_NEAR(v.y(), y, 1e-6f);
  EXPECT_NEAR(v.z(), z, 1e-6f);
}

TEST(Normals, RampsFlatAndBorders) {
  CpuQueue queue;
  const float r2 = 0.70710677f;
  // Unit cells: an interior cell of slope 1 gives (-1, 0, 1)/sqrt 2; a border
  // cell sees half the difference across the border: (-16, 0, 32)/|.|.
  const float bx = 16.0f / std::sqrt(16.0f * 16.0f + 32.0f * 32.0f);
  const float bz = 32.0f / std::sqrt(16.0f * 16.0f + 32.0f * 32.0f);
  const struct {
    const char* name;
    float dx, dy;  // height = dx * x + dy * y
    int x, y;
    float nx, ny, nz;
  } cases[] = {
      {"flat interior", 0, 0, 2, 2, 0, 0, 1},
      {"flat corner", 0, 0, 0, 0, 0, 0, 1},
      {"x ramp interior", 1, 0, 2, 2, -r2, 0, r2},
      {"x ramp left border", 1, 0, 0, 2, -bx, 0, bz},
      {"x ramp right border", 1, 0, 4, 2, -bx, 0, bz},
      {"y ramp interior", 0, 1, 2, 2, 0, -r2, r2},
      {"y ramp top border", 0, 1, 2, 0, 0, -bx, bz},
      {"y ramp bottom border", 0, 1, 2, 3, 0, -bx, bz},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five columns by four rows: unequal sides let a swap of width and height show up. The last
    // column is x = 4 and the last row y = 3, as the border cases use.
    std::vector<float> heights(5 * 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) heights[y * 5 + x] = c.dx * x + c.dy * y;
    const Normals n = normals_of(queue.queue(), heights, 5, 4);
    expect_vec(n.at(c.x, c.y), c.nx, c.ny, c.nz);
    for (int32_t v : n.photons) EXPECT_EQ(v, 0);
  }
}

TEST(Normals, SingleColumnOrRowHasNoSlopeAcross) {
  CpuQueue queue;
  const std::vector<float> column = {0.0f, 1.0f, 2.0f, 3.0f};  // W = 1, rising down
  const Normals c = normals_of(queue.queue(), column, 1, 4);
  // Compared exactly, not within a tolerance: with one column there is no neighbour in x, so the
  // difference must be zero rather than merely small.
  for (int y = 0; y < 4; ++y) EXPECT_EQ(c.at(0, y).x(), 0.0f);
  EXPECT_LT(c.at(0, 1).y(), 0.0f);
  const Normals r = normals_of(queue.queue(), column, 4, 1);  // H = 1, rising right
  for (int x = 0; x < 4; ++x) EXPECT_EQ(r.at(x, 0).y(), 0.0f);
  EXPECT_LT(r.at(1, 0).x(), 0.0f);
}

// Flat ground leaves no slope and a world size of 0 leaves no cell length, so the vector has
// length zero before it is normalised. The result must be (0, 0, 0), not the NaN of 0 / 0.
TEST(Normals, ZeroWorldSizeOnFlatGroundGivesTheZeroVector) {
  CpuQueue queue;
  const Normals n = normals_of(queue.queue(), std::vector<float>(9, 3.0f), 3, 3, 0.0f);
  for (const sycl::float3& v : n.n) expect_vec(v, 0, 0, 0);
}

// Composition on a flat field (normals up), one case per term: the expected
// light is worked by hand from the record.
TEST(Composition, TermsByFlags) {
  CpuQueue queue;
  const int w = 4;
  const std::vector<float> flat(w * w, 1.0f);
  // Passed in every case, even with the occlusion flags off: "ambient without occlusion" must
  // still give 0.5, not 0.5 x 0.25 = 0.125.
  const std::vector<float> occlusion_in(w * w, 0.25f);
  struct Case {
    const char* name;
    uint8_t sun, shadows, ambient, occlusion, precomputed;
    float sun_z, exposure;
    float light;  // every channel, every cell
  };
  // Sun colour (1, 1, 1) x intensity 1, ambient colour x intensity 0.5.
  const Case cases[] = {
      {"all off", 0, 0, 0, 0, 0, 1.0f, 1.0f, 0.0f},
      {"sun without shadows", 1, 0, 0, 0, 0, 0.6f, 1.0f, 0.6f},
      {"sun with shadows on flat ground", 1, 1, 0, 0, 0, 0.6f, 1.0f, 0.6f},
      {"sun below the horizon", 1, 1, 0, 0, 0, -0.5f, 1.0f, 0.0f},
      {"ambient without occlusion", 0, 0, 1, 0, 0, 1.0f, 1.0f, 0.5f},
      {"ambient with precomputed occlusion", 0, 0, 1, 1, 1, 1.0f, 1.0f, 0.125f},
      {"both terms, exposure 2", 1, 0, 1, 1, 1, 0.5f, 2.0f, 2.0f * 0.5f + 2.0f * 0.5f * 0.25f},
      {"exposure 0", 1, 1, 1, 0, 0, 1.0f, 0.0f, 0.0f},
      {"shadows without sun", 0, 1, 0, 0, 0, 1.0f, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LightingParameters p = lighting_defaults(w, w);
    p.sun_light = c.sun;
    p.sun_shadows = c.shadows;
    p.ambient_light = c.ambient;
    p.ambient_occlusion = c.occlusion;
    p.precomputed_occlusion = c.precomputed;
    p.sun_direction[0] = 0.0f;
    // With normals straight up the diffuse term is the sun's z alone, so 0.6 gives light 0.6 and
    // -0.5 is cut to 0.
    p.sun_direction[2] = c.sun_z;
    p.exposure = c.exposure;
    p.ambient_intensity = 0.5f;
    const auto r = lighting_test::shade(queue.handle(), flat, p, nullptr, &occlusion_in);
    // A failed status leaves the whole test, so the remaining cases do not run; the trace names
    // the case that stopped it.
    ASSERT_EQ(r.status, 0);
    for (const auto* channel : {&r.light_r, &r.light_g, &r.light_b})
      EXPECT_TRUE(lighting_test::all_equal(*channel, c.light)) << (*channel)[0];
  }
}

TEST(Composition, AlbedoImagesAndColours) {
  CpuQueue queue;
  const std::vector<float> flat(9, 0.0f);
  LightingParameters p = lighting_defaults(3, 3);
  p.sun_light = 1;
  p.ambient_light = 1;
  p.sun_direction[0] = 0.0f;
  p.sun_direction[2] = 1.0f;
  // Red is raised in the sun and blue in the ambient colour, so swapped channels or swapped terms
  // would change the expected values.
  p.sun_color[0] = 2.0f;  // red sun
  p.ambient_color[2] = 3.0f;
  p.albedo = 0.5f;
  // Uniform albedo: r = 0.5 (2 + 1), g = 0.5 (1 + 1), b = 0.5 (1 + 3).
  auto r = lighting_test::shade(queue.handle(), flat, p);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(lighting_test::all_equal(r.light_r, 1.5f));
  EXPECT_TRUE(lighting_test::all_equal(r.light_g, 1.0f));
  EXPECT_TRUE(lighting_test::all_equal(r.light_b, 2.0f));
  // Albedo images of 2 (not clamped) replace the record's albedo.
  const std::vector<float> albedo(9, 2.0f);
  // The images take the place of the 0.5 instead of multiplying it: red is 2 x (2 + 1) = 6, where
  // a product of both would give 3.
  r = lighting_test::shade(queue.handle(), flat, p, nullptr, nullptr, &albedo);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(lighting_test::all_equal(r.light_r, 6.0f));
  EXPECT_TRUE(lighting_test::all_equal(r.light_b, 8.0f));
  // Two of three albedo images: the record's albedo for every channel.
  std::vector<float> lr(9), lg(9), lb(9), diffuse(9);
  // Calls Shade directly to leave out just the green image. Red must fall back to 0.5 x 3 = 1.5
  // although its own image is present; using that image would give 6.
  ASSERT_EQ(Shade(queue.handle(), flat.data(), diffuse.data(), nullptr, nullptr, lr.data(),
                  lg.data(), lb.data(), albedo.data(), nullptr, albedo.data(), &p, nullptr),
            0);
  EXPECT_TRUE(lighting_test::all_equal(lr, 1.5f));
}

// A sun of z = 2 must give 2, which a normalised direction would turn into 1.
TEST(Diffuse, NotNormalisedAndClampedBelowZero) {
  CpuQueue queue;
  const std::vector<float> flat(16, 0.0f);
  const struct {
    float z, expected;
  } cases[] = {{1.0f, 1.0f}, {2.0f, 2.0f}, {-0.3f, 0.0f}};
  for (const auto& c : cases) {
    LightingParameters p = lighting_defaults(4, 4);
    p.sun_light = 1;
    p.sun_direction[0] = 0.0f;
    p.sun_direction[2] = c.z;
    const auto r = lighting_test::shade(queue.handle(), flat, p);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(lighting_test::all_equal(r.diffuse, c.expected)) << c.z;
  }
}

}  // namespace
