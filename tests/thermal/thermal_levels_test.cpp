// Thermal pyramid levels: coarser levels, their masks and the reconstruction.
#include <gtest/gtest.h>

#include <cmath>

#include "resampling/resampling.hpp"
#include "support/suite_device.hpp"
#include "thermal/thermal.hpp"
#include "thermal_test_support.hpp"

namespace {

using thermal::Buffer;
using thermal::LaplacianLevel;
using thermal_test::Field;

Buffer buffer_of(const Field& field) {
  Buffer buffer(sycl::range<2>(field.rows, field.cols));
  sycl::host_accessor out{buffer, sycl::write_only};
  for (int y = 0; y < field.rows; ++y)
    for (int x = 0; x < field.cols; ++x) out[sycl::id<2>(y, x)] = field.at(x, y);
  return buffer;
}

void fill(Buffer& buffer, float value) {
  sycl::host_accessor out{buffer, sycl::write_only};
  const auto r = buffer.get_range();
  for (size_t y = 0; y < r[0]; ++y)
    for (size_t x = 0; x < r[1]; ++x) out[sycl::id<2>(y, x)] = value;
}

TEST(ThermalLevels, CoarserLevelsHalveAndDownsampleOnlyFlaggedMasks) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const Field input = thermal_test::rough_terrain(9, 7, 2.0f);
  for (const bool flags : {true, false}) {
    SCOPED_TRACE(flags);
    LaplacianLevel top(buffer_of(input), Buffer{sycl::range<2>(7, 9)}, Buffer{sycl::range<2>(7, 9)},
                       buffer_of(Field(9, 7, 1.0f)), Buffer{sycl::range<2>(1, 1)}, queue);
    ThermalParameters p = test_records::single_level_thermal(9, 7, 1);
    p.use_weathering_mask = p.use_removal_mask = flags;
    auto coarse = top.create_subsequent_level(p);
    EXPECT_EQ(coarse->size, sycl::range<2>(3, 4));
    EXPECT_EQ(coarse->parent, &top);
    // A real mask follows the level's size only when its flag is set; the
    // placeholder passes down as it is.
    EXPECT_EQ(coarse->weathering_mask.get_range(), flags ? sycl::range<2>(3, 4) : sycl::range<2>(7, 9));
    EXPECT_EQ(coarse->removal_mask.get_range(), sycl::range<2>(1, 1));
    const thermal::StepValues v = thermal::step_values_for(p, *coarse);
    EXPECT_EQ(v.weathering_in_use, flags);
    EXPECT_FALSE(v.removal_in_use);
  }
}

// Reconstruction lays the coarse loose layer over the parent's detail.
struct LayerCase {
  const char* name;
  float loose;      // coarse loose layer T, uniform
  float loosened;   // coarse loosened total V, uniform
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class ThermalReconstruction : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ThermalReconstruction, FillsTheDetailWithTheLooseLayer) {
  const LayerCase& c = GetParam();
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const int cols = 8, rows = 6;
  const Field input = thermal_test::rough_terrain(cols, rows, 0.5f, 3);
  const sycl::range<2> range(rows, cols), one(1, 1);
  LaplacianLevel top(buffer_of(input), Buffer{range}, Buffer{range}, Buffer{one}, Buffer{one},
                     queue);
  ThermalParameters p = test_records::single_level_thermal(cols, rows, 1);
  p.level_scale = 1.0f;
  auto coarse = top.create_subsequent_level(p);
  fill(coarse->loose, c.loose);
  fill(coarse->loosened, c.loosened);
  coarse->reconstruct_previous_level(p);

  const std::vector<float> detail = read_back(top.detail);
  const std::vector<float> heights = read_back(top.heights);
  const std::vector<float> loose = read_back(top.loose);
  const std::vector<float> loosened = read_back(top.loosened);
  const float hs = thermal::height_scale_of(p, cols / 2);
  int filled = 0, showing = 0;
  for (int i = 0; i < cols * rows; ++i) {
    const float l = detail[i], h = input.values[i];
    const float up = h - l;  // the upsampled coarse heights
    float expected_height, expected_loose;
    if (!(c.loose > 0.0f)) {
      expected_height = h;
      expected_loose = c.loose;
    } else if (c.loose - l > 0.0f) {
      expected_height = up;
      expected_loose = c.loose - l;
      ++filled;
    } else {
      expected_height = up + (l - c.loose) * std::fmin(hs / std::fmax(2.0f * c.loosened, hs), 1.0f);
      expected_loose = 0.0f;
      ++showing;
    }
    EXPECT_NEAR(heights[i], expected_height, 1e-5f) << i;
    EXPECT_NEAR(loose[i], expected_loose, 1e-6f) << i;
    EXPECT_NEAR(loosened[i], c.loosened, 1e-6f) << i;
  }
  // A thin layer fills the shallow details and lets the deep ones show.
  if (c.loose > 0.0f && c.loose < 1.0f) {
    EXPECT_TRUE(filled > 0 && showing > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ThermalReconstruction,
    ::testing::Values(LayerCase{"no_layer", 0.0f, 0.0f},        // detail added back
                      LayerCase{"thick_layer", 5.0f, 1.0f},     // layer fills every detail
                      LayerCase{"thin_layer", 0.05f, 0.0f},     // detail shows undamped
                      LayerCase{"thin_layer_much_loosened", 0.05f, 40.0f}),  // and damped
    [](const auto& info) { return std::string(info.param.name); });

// Under the removal mask, the positive detail of the mask (parent mask minus
// the upsampled coarse mask) takes min(2 e, 1) x removal_strength of the
// layer and lowers the surface by the same amount.
TEST(ThermalReconstruction, RemovalMaskDetailTakesAShareOfTheLayer) {
  sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  const int cols = 7, rows = 6;  // odd width: the last column's tap is clamped
  const sycl::range<2> range(rows, cols), one(1, 1);
  Field mask(cols, rows, 0.0f);
  mask.at(2, 2) = 1.0f;   // e well above 0.5: the whole strength applies
  mask.at(4, 3) = 0.3f;   // a partial share
  const Field input = thermal_test::rough_terrain(cols, rows, 0.5f, 5);
  const float T = 5.0f, strength = 0.5f;
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    LaplacianLevel top(buffer_of(input), Buffer{range}, Buffer{range}, Buffer{one},
                       buffer_of(mask), queue);
    ThermalParameters p = test_records::single_level_thermal(cols, rows, 1);
    p.use_removal_mask = flag;
    p.removal_strength = strength;
    auto coarse = top.create_subsequent_level(p);
    fill(coarse->loose, T);
    fill(coarse->loosened, 0.0f);
    coarse->reconstruct_previous_level(p);

    const std::vector<float> coarse_mask = read_back(coarse->removal_mask);
    const sycl::int2 coarse_extent(static_cast<int>(coarse->size[1]),
                                   static_cast<int>(coarse->size[0]));
    const std::vector<float> detail = read_back(top.detail);
    const std::vector<float> heights = read_back(top.heights);
    const std::vector<float> loose = read_back(top.loose);
    int removing = 0;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const int i = y * cols + x;
        const float up_heights = input.values[i] - detail[i];
        const float t = T - detail[i];  // the thick layer fills every detail
        float r = 0.0f;
        if (flag) {
          const float e = mask.at(x, y) - resampling::upsample_value_magic(
                                              coarse_mask.data(), sycl::int2(x, y), coarse_extent);
          r = std::fmin(2.0f * std::fmax(e, 0.0f), 1.0f) * strength * t;
          if (r > 0.0f) ++removing;
        }
        EXPECT_NEAR(loose[i], t - r, 1e-5f) << x << "," << y;
        EXPECT_NEAR(heights[i], up_heights - r, 1e-5f) << x << "," << y;
      }
    }
    if (flag) {
      EXPECT_GT(removing, 0);
      // Where the mask stands out fully, half the layer goes.
      EXPECT_NEAR(loose[2 * cols + 2], 0.5f * (T - detail[2 * cols + 2]), 1e-5f);
    }
  }
}

}  // namespace
