// The triangle rasterizers on hand-placed triangles (pixel units).
#include <cfloat>
#include <cmath>
#include <random>
#include <set>

#include "mesh_fixtures.hpp"

namespace {

using namespace mesh_test;
using mesh_rasterizer::box_cell_count;
using mesh_rasterizer::decoded_cell;

// Inclusive prefix sums of counts into prefix, one after the other; the total.
std::uint64_t sums_in_order(const std::uint32_t* counts, std::uint64_t* prefix, std::uint64_t n) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    sum += counts[i];
    prefix[i] = sum;
  }
  return sum;
}

TEST(WorkBalancedCells, CountAndDecodedGrid) {
  struct Case {
    sycl::float3 a, b, c;
    std::uint32_t count;
    int row_length;  // W of the decoded grid
    sycl::int2 last; // cell of the last work item
  };
  const Case cases[] = {
      // Fractional corners: counted 5 x 4, decoded 4 wide, so the last items
      // wrap onto row 4.
      {{0.5f, 0.5f, 0}, {3.5f, 0.5f, 0}, {0.5f, 2.5f, 0}, 20, 4, {3, 4}},
      // Whole corners: the decoded grid is exactly the box.
      {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, 25, 5, {4, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(box_cell_count(c.a, c.b, c.c, mesh_rasterizer::cell_limit_of(16384.0f)), c.count);
    EXPECT_EQ(decoded_cell(static_cast<std::uint32_t>(c.row_length), c.a, c.b, c.c).y(), 1);
    const sycl::int2 last = decoded_cell(c.count - 1, c.a, c.b, c.c);
    EXPECT_EQ(last.x(), c.last.x());
    EXPECT_EQ(last.y(), c.last.y());
  }
}

TEST(WorkBalancedCells, BoxesTooLargeOrNotNumbersAreDropped) {
  const std::uint64_t limit = mesh_rasterizer::cell_limit_of(16384.0f);
  EXPECT_EQ(limit, 268435456u);
  const float nan = std::nanf("");
  const sycl::float3 o(0, 0, 0);
  // 16384 x 16384 cells exactly reaches the limit; one less row stays.
  EXPECT_EQ(box_cell_count(o, {16383, 0, 0}, {0, 16383, 0}, limit), 0u);
  EXPECT_EQ(box_cell_count(o, {16383, 0, 0}, {0, 16382, 0}, limit), 16384u * 16383u);
  EXPECT_EQ(box_cell_count(o, {nan, 0, 0}, {0, 1, 0}, limit), 0u);
  EXPECT_EQ(box_cell_count(o, {3e9f, 0, 0}, {0, 1, 0}, limit), 0u);
  EXPECT_EQ(box_cell_count(o, {-3e9f, 0, 0}, {0, 1, 0}, limit), 0u);
}

TEST(WorkBalancedCells, OwnerIsTheFirstTriangleWhoseSumExceedsTheItem) {
  // Uneven counts with empty triangles, checked against a linear scan.
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> count(0, 40);
  for (std::uint32_t n : {1u, 2u, 3u, 17u, 500u}) {
    std::vector<std::uint32_t> counts(n);
    for (auto& c : counts) c = count(rng) < 10 ? 0u : static_cast<std::uint32_t>(count(rng));
    counts.back() = 1;  // at least one item
    if (n > 3) counts[n / 2] = 900;  // one huge triangle skews the estimate
    std::vector<std::uint64_t> prefix(n);
    const std::uint64_t total = sums_in_order(counts.data(), prefix.data(), n);
    std::uint32_t expected = 0;
    for (std::uint64_t g = 0; g < total; ++g) {
      while (!(g < prefix[expected])) ++expected;
      ASSERT_EQ(mesh_rasterizer::owner_of(g, prefix.data(), n, double(n) / double(total)), expected) << "n " << n << " g " << g;
    }
  }
}

// The device's sums against a sum in order, around the chunk length it splits
// them by; counts large enough that the sums pass 2^32, and all zero (the
// in-place form then leaves the array as it is).
class PrefixSums : public MeshTest {
 protected:
  void expect_sums_in_order() {
    std::mt19937 rng(5);
    const struct {
      std::uint64_t n;
      bool zeros;
    } cases[] = {{1, false}, {1023, false}, {1024, false}, {1025, false}, {5000, false}, {5000, true}};
    for (const auto [n, zeros] : cases) {
      std::vector<std::uint32_t> counts(n);
      for (auto& c : counts) c = zeros ? 0u : static_cast<std::uint32_t>(rng());
      std::vector<std::uint64_t> expected(n);
      const std::uint64_t total = sums_in_order(counts.data(), expected.data(), n);

      usm_ptr<std::uint32_t, 1> device_counts(sycl::range<1>(n), queue(), counts.data(), false, false);
      usm_ptr<std::uint64_t, 1> prefix(sycl::range<1>(n), queue());
      EXPECT_EQ(mesh_rasterizer::count_prefix_sums(device_counts, prefix), total) << n;
      std::vector<std::uint64_t> sums(n);
      queue().memcpy(sums.data(), prefix.get(), n * sizeof(std::uint64_t)).wait();
      EXPECT_EQ(sums, expected) << n;

      std::vector<std::uint64_t> wide(counts.begin(), counts.end());
      usm_ptr<std::uint64_t, 1> in_place(sycl::range<1>(n), queue(), wide.data(), true, false);
      EXPECT_EQ(mesh_rasterizer::prefix_sums_in_place(in_place), total) << n;
      in_place.reset();  // written back into wide
      EXPECT_EQ(wide, expected) << n;
    }
  }
};

TEST_F(PrefixSums, DeviceSumsAreTheSumsInOrder) { expect_sums_in_order(); }

// The chunk totals go through the host's staging copy there.
TEST_F(PrefixSums, GpuWithItsOwnMemorySumsInOrder) {
  use_device(gpu(false));
  expect_sums_in_order();
}

// The work items' cells inside a width x height image, in visiting order,
// straight from their definition: every counted item placed by decoded_cell.
std::vector<std::pair<int, int>> decoded_cells_inside(const sycl::float3& a, const sycl::float3& b,
                                                      const sycl::float3& c, int width, int height) {
  std::vector<std::pair<int, int>> cells;
  const std::uint32_t count = box_cell_count(a, b, c, mesh_rasterizer::cell_limit_of(16384.0f));
  for (std::uint32_t k = 0; k < count; ++k) {
    const sycl::int2 cell = decoded_cell(k, a, b, c);
    if (cell.x() >= 0 && cell.y() >= 0 && cell.x() < width && cell.y() < height)
      cells.emplace_back(cell.x(), cell.y());
  }
  return cells;
}

std::vector<std::pair<int, int>> visible_cells_of(const sycl::float3& a, const sycl::float3& b,
                                                  const sycl::float3& c, int width, int height) {
  const mesh_rasterizer::VisibleCells visible =
      mesh_rasterizer::visible_cells(a, b, c, mesh_rasterizer::cell_limit_of(16384.0f), width, height);
  std::vector<std::pair<int, int>> cells;
  for (std::uint32_t k = 0; k < visible.cells; ++k)
    cells.emplace_back(visible.x0 + static_cast<int>(k % visible.row_length),
                       visible.y0 + static_cast<int>(k / visible.row_length));
  return cells;
}

TEST(WorkBalancedCells, VisibleCellsAreTheDecodedCellsInsideTheImage) {
  struct Case {
    sycl::float3 a, b, c;
  };
  const Case cases[] = {
      {{0.5f, 0.5f, 0}, {3.5f, 0.5f, 0}, {0.5f, 2.5f, 0}},     // last items wrap onto a row of their own
      {{-2.5f, -3.5f, 0}, {4.2f, -1.0f, 0}, {1.0f, 9.7f, 0}},  // negative corners truncate towards zero
      {{-40, -40, 0}, {60, -40, 0}, {-40, 60, 0}},             // far larger than the image
      {{20, 20, 0}, {30, 20, 0}, {20, 30, 0}},                 // entirely outside
      {{5.5f, 8.25f, 0}, {12.75f, 8.5f, 0}, {6.0f, 8.9f, 0}},  // partial last row on the bottom row
      {{-3.0f, 2.0f, 0}, {-0.5f, 2.0f, 0}, {-3.0f, 4.0f, 0}},  // left of the image but for the wrapped cells
  };
  for (const Case& c : cases)
    EXPECT_EQ(visible_cells_of(c.a, c.b, c.c, 13, 9), decoded_cells_inside(c.a, c.b, c.c, 13, 9))
        << c.a.x() << " " << c.a.y();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coordinate(-12.0f, 24.0f);
  for (int i = 0; i < 2000; ++i) {
    const sycl::float3 a(coordinate(rng), coordinate(rng), 0), b(coordinate(rng), coordinate(rng), 0),
        c(coordinate(rng), coordinate(rng), 0);
    ASSERT_EQ(visible_cells_of(a, b, c, 13, 9), decoded_cells_inside(a, b, c, 13, 9)) << i;
  }
  // Triangles of a few cells, as meshes have them: most lie wholly inside,
  // the rest on an edge of the image.
  std::uniform_real_distribution<float> corner(-3.0f, 42.0f), offset(0.0f, 4.0f);
  for (int i = 0; i < 2000; ++i) {
    const float x = corner(rng), y = corner(rng);
    const sycl::float3 a(x, y, 0), b(x + offset(rng), y + offset(rng), 0), c(x + offset(rng), y + offset(rng), 0);
    ASSERT_EQ(visible_cells_of(a, b, c, 40, 30), decoded_cells_inside(a, b, c, 40, 30)) << i;
  }
}

TEST(TriangleRandomValue, FirstTriangles) {
  EXPECT_FLOAT_EQ(mesh_rasterizer::triangle_random_value(0), 0.788768351f);
  EXPECT_FLOAT_EQ(mesh_rasterizer::triangle_random_value(1), 0.353401393f);
  EXPECT_FLOAT_EQ(mesh_rasterizer::triangle_random_value(2), 0.706802785f);
}

class Rasterizer : public MeshTest {
 protected:
  // An 8 x 8 rasterizer over the given triangles; images start at `fill`.
  void draw(std::vector<sycl::float3> v, std::vector<sycl::uint3> t, float fill = -1.0f) {
    heights.assign(64, fill);
    values.assign(64, fill);
    record = parameters(8, 8);
    mesh = std::make_unique<DeviceMesh>(queue(), std::move(v), std::move(t));
  }
  MeshRasterizer make(bool ids = false) {
    return MeshRasterizer(queue_, heights.data(), values.data(), &record, &mesh->vertices, &mesh->triangles, ids,
                          &table);
  }
  std::vector<float> heights, values;
  MeshRasterizerParameters record{};
  std::unique_ptr<DeviceMesh> mesh;
};

TEST_F(Rasterizer, BuildingReportsZeroOnceAndSizesTheIdImage) {
  draw({{0, 0, 0}}, {});
  {
    MeshRasterizer r(queue_, heights.data(), nullptr, &record, &mesh->vertices, &mesh->triangles, false, &table);
    EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
    EXPECT_EQ(r.triangle_ids.rows(), 0u);
    EXPECT_EQ(r.triangle_ids.get(), nullptr);
    EXPECT_EQ(r.value_image.rows(), 8u);
    EXPECT_EQ(r.value_image.get(), nullptr);
    EXPECT_EQ(mesh_rasterizer::host_callbacks.progress, &TableA::progress);
  }
  MeshRasterizer r = make(true);
  EXPECT_EQ(r.triangle_ids.rows(), 8u);
  EXPECT_EQ(r.triangle_ids.columns(), 8u);
}

TEST_F(Rasterizer, SharedEdgeKeepsTheLargerHeightAndItsRandomValue) {
  // Two triangles over the square [0, 4]^2 meeting on the diagonal x = y;
  // cell (1, 1) has its centre on the diagonal.
  draw({{0, 0, 1}, {4, 0, 1}, {4, 4, 1}, {0, 4, 2}}, {{0, 1, 2}, {0, 2, 3}});
  {
    MeshRasterizer r = make();
    r.render<true, true, true, false>(16384.0f);
  }
  const float r0 = mesh_rasterizer::triangle_random_value(0);
  const float r1 = mesh_rasterizer::triangle_random_value(1);
  // Below the diagonal (x > y) triangle 0 at height 1; above it triangle 1,
  // rising towards its corner (0, 4).
  EXPECT_FLOAT_EQ(heights[0 * 8 + 3], 1.0f);
  EXPECT_EQ(values[0 * 8 + 3], r0);
  EXPECT_GT(heights[3 * 8 + 0], 1.0f);
  EXPECT_EQ(values[3 * 8 + 0], r1);
  // On the diagonal both cover the cell; triangle 1, enlarged about its own
  // centroid, reads slightly above 1 there and wins whatever the order.
  const float upper = mesh_rasterizer::interpolate_barycentric({0, 0, 1}, {4, 4, 1}, {0, 4, 2}, {1.5f, 1.5f});
  EXPECT_GT(upper, 1.0f);
  EXPECT_EQ(heights[1 * 8 + 1], upper);
  EXPECT_EQ(values[1 * 8 + 1], r1);
  // Outside the square nothing changes.
  EXPECT_EQ(heights[5 * 8 + 5], -1.0f);
  EXPECT_EQ(values[5 * 8 + 5], -1.0f);
}

TEST_F(Rasterizer, MaximumNeverLowersAndEqualHeightWritesNoValue) {
  draw({{0, 0, 0.5f}, {8, 0, 0.5f}, {0, 8, 0.5f}}, {{0, 1, 2}}, 0.5f);
  heights[0] = 2.0f;
  heights[1] = std::nanf("");
  {
    MeshRasterizer r = make();
    r.render<true, true, true, false>(16384.0f);
  }
  EXPECT_EQ(heights[0], 2.0f);
  EXPECT_EQ(values[0], 0.5f);
  EXPECT_TRUE(std::isnan(heights[1]));  // a NaN cell is never replaced
  EXPECT_EQ(heights[2], 0.5f);          // equal: no exchange ...
  EXPECT_EQ(values[2], 0.5f);           // ... and no random value
}

TEST_F(Rasterizer, PlainStoresAndClipping) {
  // Partly outside the image (hypotenuse x + y = 2), entirely outside, zero
  // area, and a box of 16384^2 cells: only the first writes, only inside.
  draw({{-4, -4, 3}, {6, -4, 3}, {-4, 6, 3}, {20, 20, 1}, {30, 20, 1}, {20, 30, 1}, {1, 1, 1}, {2, 2, 1},
        {3, 3, 1}, {0, 0, 9}, {16383, 0, 9}, {0, 16383, 9}},
       {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}});
  {
    MeshRasterizer r = make();
    r.render<false, true, true, false>(16384.0f);
  }
  std::set<int> written;
  for (int i = 0; i < 64; ++i)
    if (heights[i] != -1.0f) written.insert(i);
  // Centres with x + y <= 2: cells (0, 0), (1, 0) and (0, 1).
  EXPECT_EQ(written, (std::set<int>{0, 1, 8}));
  for (int i : written) {
    EXPECT_FLOAT_EQ(heights[i], 3.0f);
    EXPECT_EQ(values[i], mesh_rasterizer::triangle_random_value(0));
  }
}

TEST_F(Rasterizer, WorkFollowsTheImageNotTheBox) {
  // Nine triangles whose boxes hold just under 2^28 cells each: counted over
  // their whole boxes they would ask for more than 2^31 work items, more
  // than one launch can hold. Only their 64 cells inside the image are work.
  std::vector<sycl::float3> v;
  std::vector<sycl::uint3> t;
  for (std::uint32_t i = 0; i < 9; ++i) {
    const float z = static_cast<float>(i + 1);
    v.insert(v.end(), {{0, 0, z}, {16383, 0, z}, {0, 16382, z}});
    t.emplace_back(3 * i, 3 * i + 1, 3 * i + 2);
  }
  std::uint64_t work_items = 0;
  for (const sycl::uint3& corners : t)
    work_items += mesh_rasterizer::work_items_of(mesh_rasterizer::visible_cells(
        v[corners.x()], v[corners.y()], v[corners.z()], mesh_rasterizer::cell_limit_of(16384.0f), 8, 8));
  EXPECT_EQ(work_items, 9u);
  draw(v, t, 0.0f);
  {
    MeshRasterizer r = make();
    r.render<true, false, true, false>(16384.0f);
  }
  for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(heights[i], 9.0f) << i;
}

TEST_F(Rasterizer, MaximumOverRunsEqualsTheCellByCellDefinition) {
  // Triangles from a few cells to several times the image, so one triangle's
  // cells split into several work items and rows wrap inside an item; the
  // result is compared with a cell-by-cell walk of every counted item.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> small(-4.0f, 20.0f), large(-60.0f, 80.0f), height(0.0f, 10.0f);
  std::vector<sycl::float3> v;
  std::vector<sycl::uint3> t;
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto& coordinate = i % 4 == 0 ? large : small;
    for (int k = 0; k < 3; ++k) v.emplace_back(coordinate(rng), coordinate(rng), height(rng));
    t.emplace_back(3 * i, 3 * i + 1, 3 * i + 2);
  }
  constexpr int width = 16, height_cells = 12;
  std::vector<float> expected(width * height_cells, 0.0f);
  for (const sycl::uint3& corners : t) {
    const sycl::float3 a = v[corners.x()], b = v[corners.y()], c = v[corners.z()];
    for (const auto& [x, y] : decoded_cells_inside(a, b, c, width, height_cells)) {
      const float z = mesh_rasterizer::interpolate_barycentric(a, b, c, {x + 0.5f, y + 0.5f});
      if (z > expected[y * width + x]) expected[y * width + x] = z;
    }
  }
  heights.assign(width * height_cells, 0.0f);
  values.assign(width * height_cells, 0.0f);
  record = parameters(width, height_cells);
  mesh = std::make_unique<DeviceMesh>(queue(), v, t);
  {
    MeshRasterizer r = make();
    r.render<true, true, true, false>(16384.0f);
  }
  EXPECT_EQ(heights, expected);
  EXPECT_NE(heights, std::vector<float>(width * height_cells, 0.0f));
}

TEST_F(Rasterizer, NoTrianglesDrawNothing) {
  draw({{0, 0, 1}}, {});
  MeshRasterizer r = make();
  r.render<true, true, true, false>(16384.0f);
  r.render3_cpu<true, false, true, false>();
  r.render3<true, false, true, false>();
  r.render(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(heights, std::vector<float>(64, -1.0f));
}

// Cells whose centres lie in the triangle (1.5, 1.5), (1.5, 4.5), (4.5, 1.5):
// x >= 1, y >= 1, x + y <= 5 (edge centres are inside the enlarged triangle).
std::set<int> facing_triangle_cells() {
  std::set<int> cells;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (x >= 1 && y >= 1 && x + y <= 5) cells.insert(y * 8 + x);
  return cells;
}

TEST_F(Rasterizer, PerTriangleDrawsOnlyTrianglesFacingTheViewer) {
  hostsycl::device_description d = gpu(false);
  d.sub_group_sizes = {8, 16};  // K = 16: 25 box cells in two passes
  use_device(d);
  for (bool swapped : {false, true}) {
    for (bool cpu_kernel : {false, true}) {
      sycl::float3 b(1.5f, 4.5f, 0), c(4.5f, 1.5f, 0);
      if (swapped) std::swap(b, c);
      draw({{1.5f, 1.5f, 0}, b, c}, {{0, 1, 2}});
      std::vector<std::uint32_t> ids(64, 77u);
      {
        MeshRasterizer r = make(true);
        queue().memcpy(r.triangle_ids.get(), ids.data(), 64 * sizeof(std::uint32_t)).wait();
        if (cpu_kernel)
          r.render3_cpu<false, false, false, true>();
        else
          r.render3<false, false, false, true>();
        queue().memcpy(ids.data(), r.triangle_ids.get(), 64 * sizeof(std::uint32_t)).wait();
      }
      std::set<int> drawn;
      for (int i = 0; i < 64; ++i) {
        if (ids[i] == 0u) drawn.insert(i);
        else EXPECT_EQ(ids[i], 77u);  // untouched cells keep their value
      }
      EXPECT_EQ(drawn, swapped ? std::set<int>{} : facing_triangle_cells()) << swapped << cpu_kernel;
      EXPECT_EQ(heights, std::vector<float>(64, -1.0f));  // the id variant never touches heights
    }
  }
}

TEST_F(Rasterizer, PerTriangleKernelsAgree) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coordinate(-6.0f, 14.0f), height(0.0f, 10.0f);
  std::vector<sycl::float3> v;
  std::vector<sycl::uint3> t;
  for (std::uint32_t i = 0; i < 60; ++i) {
    v.emplace_back(coordinate(rng), coordinate(rng), height(rng));
    v.emplace_back(coordinate(rng), coordinate(rng), height(rng));
    v.emplace_back(coordinate(rng), coordinate(rng), height(rng));
    t.emplace_back(3 * i, 3 * i + 1, 3 * i + 2);
  }
  draw(v, t, 0.0f);
  {
    MeshRasterizer r = make();
    r.render3<true, false, true, false>();
  }
  const std::vector<float> group_result = heights;
  draw(v, t, 0.0f);
  {
    MeshRasterizer r = make();
    r.render3_cpu<true, false, true, false>();
  }
  EXPECT_EQ(heights, group_result);
  EXPECT_NE(heights, std::vector<float>(64, 0.0f));
}

TEST(Barycentric, InsideEnlargedOutsideAndDegenerate) {
  const sycl::float3 a(0, 0, 0), b(4, 0, 4), c(0, 4, 8);
  // z = x + 2y, read at the point the 1.005 enlargement about the centroid
  // (4/3, 4/3) maps back: 4 + (3 - 4) / 1.005.
  EXPECT_NEAR(mesh_rasterizer::interpolate_barycentric(a, b, c, {1.0f, 1.0f}), 4.0f - 1.0f / 1.005f, 1e-5f);
  // Just outside the hypotenuse x + y = 4, inside the 1.005 enlargement.
  EXPECT_GT(mesh_rasterizer::interpolate_barycentric(a, b, c, {2.002f, 2.002f}), -FLT_MAX);
  EXPECT_EQ(mesh_rasterizer::interpolate_barycentric(a, b, c, {2.1f, 2.1f}), -FLT_MAX);
  // Collinear corners: never a value above -FLT_MAX.
  const float z = mesh_rasterizer::interpolate_barycentric(a, {1, 1, 1}, {2, 2, 2}, {1.0f, 1.0f});
  EXPECT_FALSE(z > -FLT_MAX);
}

}  // namespace
