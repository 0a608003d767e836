// Slope, curvature and gradient on hand-checkable fields.
#include <gtest/gtest.h>

#include <cmath>

#include "support/suite_device.hpp"
#include "thermal/slope.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal_test::Field;

// Four row-major grids of equal size, so cell (x, y) sits at y * cols + x. The accessors check no
// bounds, so callers must keep x below cols and y below the row count.
struct Shape {
  std::vector<float> slope, curvature, gx, gy;
  int cols;
  float slope_at(int x, int y) const { return slope[y * cols + x]; }
  float curvature_at(int x, int y) const { return curvature[y * cols + x]; }
  float gx_at(int x, int y) const { return gx[y * cols + x]; }
  float gy_at(int x, int y) const { return gy[y * cols + x]; }
};

// Takes the field by value because the heights buffer is built over its storage and may write back
// when destroyed. The copy keeps the caller's field out of reach and outlives the buffers.
Shape measure(Field field) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  // Rows come first, so an item's id is (y, x) and the results read back in the order Shape
  // indexes.
  const sycl::range<2> range(field.rows, field.cols);
  sycl::buffer<float, 2> heights(field.data(), range);
  sycl::buffer<float, 2> slope(range), curvature(range), gx(range), gy(range);
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor h{heights, cgh, sycl::read_only};
    sycl::accessor s{slope, cgh, sycl::write_only};
    sycl::accessor c{curvature, cgh, sycl::write_only};
    sycl::accessor x{gx, cgh, sycl::write_only};
    sycl::accessor y{gy, cgh, sycl::write_only};
    cgh.parallel_for(range, [=](sycl::item<2> item) {
      float cell_slope, cell_curvature;
      sycl::vec<float, 2> gradient;
      thermal::find_slope_and_curvature(item, h, cell_slope, cell_curvature, gradient);
      s[item.get_id()] = cell_slope;
      c[item.get_id()] = cell_curvature;
      x[item.get_id()] = gradient[0];
      y[item.get_id()] = gradient[1];
    });
  });
  queue.wait_and_throw();
  // The order must match Shape's members: all four grids have one type, so a swap would still
  // compile.
  return Shape{read_back(slope), read_back(curvature),
               read_back(gx), read_back(gy), field.cols};
}

// Absolute tolerance for heights near 1; tests on larger constants multiply it by the height, as
// rounding error grows with it.
constexpr float kTol = 1e-5f;

TEST(SlopeAndCurvature, ConstantFieldIsFlatEverywhere) {
  const Shape shape = measure(Field(4, 3, 7.0f));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(shape.slope_at(x, y), 0.0f);
      EXPECT_EQ(shape.gx_at(x, y), 0.0f);
      EXPECT_EQ(shape.gy_at(x, y), 0.0f);
      // Curvature is a cell minus a weighted sum of its neighbours, so equal heights cancel only
      // up to rounding, unlike the exact zeros above.
      EXPECT_NEAR(shape.curvature_at(x, y), 0.0f, kTol * 7.0f);
    }
}

TEST(SlopeAndCurvature, RaisedAndLoweredCell) {
  for (const float d : {2.0f, -2.0f}) {
    SCOPED_TRACE(d);
    Field field(5, 5);
    field.at(2, 2) = d;
    const Shape shape = measure(field);
    EXPECT_EQ(shape.gx_at(2, 2), 0.0f);
    EXPECT_EQ(shape.gy_at(2, 2), 0.0f);
    // The raised cell's neighbours are all 0, leaving its own height as the curvature.
    EXPECT_NEAR(shape.curvature_at(2, 2), d, kTol);
    // A peak is as steep as 70 % of its drop; a pit has no drop at all.
    EXPECT_NEAR(shape.slope_at(2, 2), d > 0 ? 0.7f * d : 0.0f, kTol);
    // A side neighbour weighs 1/6: for d = 2 these cells get 0 - 2/6 = -0.333.
    for (const auto& [x, y] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}})
      EXPECT_NEAR(shape.curvature_at(x, y), -d / 6.0f, kTol);
    // A diagonal neighbour weighs 1/12. The eight weights sum to 4/6 + 4/12 = 1, which is why a
    // constant field has no curvature.
    for (const auto& [x, y] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}})
      EXPECT_NEAR(shape.curvature_at(x, y), -d / 12.0f, kTol);
  }
}

TEST(SlopeAndCurvature, RampIncludingEdgeColumns) {
  for (const float a : {0.5f, -0.5f}) {
    SCOPED_TRACE(a);
    Field field(4, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) field.at(x, y) = a * x;
    const Shape shape = measure(field);
    for (int y = 0; y < 4; ++y) {
      for (int x = 1; x < 3; ++x) {
        // Central difference: (a(x + 1) - a(x - 1)) / 2 = a.
        EXPECT_NEAR(shape.gx_at(x, y), a, kTol);
        EXPECT_NEAR(shape.slope_at(x, y), std::fabs(a), kTol);
      }
      // At an edge the missing neighbour repeats the cell itself, so the difference spans one step
      // but is still halved: 0.25 for a = 0.5.
      EXPECT_NEAR(shape.gx_at(0, y), a / 2, kTol);
      EXPECT_NEAR(shape.gx_at(3, y), a / 2, kTol);
      EXPECT_EQ(shape.gy_at(0, y), 0.0f);
      // The low end has no lower neighbour; at the high end the drop wins.
      const int low = a > 0 ? 0 : 3, high = a > 0 ? 3 : 0;
      // For a = 0.5 the low end keeps its gradient, 0.25, while the high end gets 0.7 x 0.5 =
      // 0.35, which exceeds 0.25.
      EXPECT_NEAR(shape.slope_at(low, y), std::fabs(a) / 2, kTol);
      EXPECT_NEAR(shape.slope_at(high, y), 0.7f * std::fabs(a), kTol);
    }
  }
}

TEST(SlopeAndCurvature, DegenerateAndNonSquareFields) {
  // One row: the rows above and below repeat the cell's own row.
  Field row(5, 1);
  // Heights vary along x only, so mixing up the axes would show as a nonzero gy.
  for (int x = 0; x < 5; ++x) row.at(x, 0) = static_cast<float>(x * x);
  const Shape one_row = measure(row);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(one_row.gy_at(x, 0), 0.0f);

  // Every neighbour clamps to the cell itself.
  const Shape single = measure(Field(1, 1, 3.0f));
  EXPECT_EQ(single.slope_at(0, 0), 0.0f);
  EXPECT_EQ(single.gx_at(0, 0), 0.0f);
  EXPECT_NEAR(single.curvature_at(0, 0), 0.0f, kTol * 3.0f);

  // Tall and wide fields: the clamps keep every read inside the buffer.
  for (const auto& [cols, rows] : {std::pair{2, 7}, {7, 2}, {3, 5}}) {
    Field field = thermal_test::rough_terrain(cols, rows, 1.0f);
    const Shape shape = measure(field);
    // Rough terrain has no hand-worked slopes, so only finiteness and sign are checked; a NaN
    // fails too.
    for (float s : shape.slope) EXPECT_TRUE(std::isfinite(s) && s >= 0.0f);
  }
}

}  // namespace
