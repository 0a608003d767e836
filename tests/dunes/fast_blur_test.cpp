// Fast blur half passes against the window definition, evaluated directly
// (a weighted sum per output, no running sum).
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <cmath>
#include <vector>

#include "dunes/fast_blur.hpp"
#include "support/suite_device.hpp"

namespace {

using blur::detail::fastblur_half_pass;

sycl::queue& blur_queue() {
  static sycl::queue queue{suite_device(), sycl::property::queue::in_order()};
  return queue;
}

// Runs one half pass on host vectors (the CPU device works in host memory).
template <bool keep>
std::vector<float> half_pass(const std::vector<float>& src, int lines, int length, float radius) {
  std::vector<float> dst(src.size(), -777.0f);
  fastblur_half_pass<true, keep>(blur_queue(), src.data(), dst.data(), lines, length, radius);
  blur_queue().wait();
  return dst;
}

// Output p of one line by the window definition: weight 1 on p - r .. p + r,
// frac on the two samples beyond, clamped indices, divided by 2 radius + 1.
double window_value(const float* line, int n, int p, float radius) {
  const int r = static_cast<int>(radius);
  const double frac = radius - r;
  auto at = [&](int k) { return static_cast<double>(line[std::min(std::max(k, 0), n - 1)]); };
  double sum = frac * (at(p - r - 1) + at(p + r + 1));
  for (int k = p - r; k <= p + r; ++k) sum += at(k);
  return sum / (2.0 * radius + 1.0);
}

struct BlurCase {
  int lines;
  int length;
  float radius;
};

class BlurAgainstWindow : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BlurAgainstWindow, BothInstancesMatchTheWindowSum) {
  const BlurCase c = GetParam();
  std::vector<float> src(static_cast<size_t>(c.lines) * c.length);
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = std::sin(0.37f * static_cast<float>(i)) * 10.0f + static_cast<float>(i % 7);
  const std::vector<float> rows = half_pass<true>(src, c.lines, c.length, c.radius);
  const std::vector<float> columns = half_pass<false>(src, c.lines, c.length, c.radius);
  for (int line = 0; line < c.lines; ++line) {
    for (int p = 0; p < c.length; ++p) {
      const double expected = window_value(&src[static_cast<size_t>(line) * c.length], c.length, p, c.radius);
      EXPECT_NEAR(rows[static_cast<size_t>(line) * c.length + p], expected, 1e-4) << line << "," << p;
      EXPECT_NEAR(columns[static_cast<size_t>(p) * c.lines + line], expected, 1e-4) << line << "," << p;
    }
  }
}

// Lines at the 2r + 2 limit and shorter ones (which must stay inside the
// line), rectangular fields, fractional radii.
INSTANTIATE_TEST_SUITE_P(Shapes, BlurAgainstWindow,
                         ::testing::Values(BlurCase{3, 26, 12.0f}, BlurCase{2, 64, 12.0f},
                                           BlurCase{4, 25, 12.0f}, BlurCase{3, 5, 12.0f},
                                           BlurCase{2, 1, 12.0f}, BlurCase{5, 9, 3.5f},
                                           BlurCase{3, 8, 3.5f}, BlurCase{7, 3, 0.5f},
                                           BlurCase{1, 40, 2.25f}));

TEST(FastBlur, ConstantFieldStaysConstant) {
  for (float radius : {0.0f, 0.5f, 3.7f, 12.0f}) {
    for (int n : {4, 26, 64}) {
      const std::vector<float> src(static_cast<size_t>(n) * n, 3.25f);
      for (float v : half_pass<true>(src, n, n, radius)) EXPECT_NEAR(v, 3.25f, 1e-5f) << radius;
      for (float v : half_pass<false>(src, n, n, radius)) EXPECT_NEAR(v, 3.25f, 1e-5f) << radius;
    }
  }
}

TEST(FastBlur, RadiusZeroCopiesOrTransposes) {
  // Two lines of three samples.
  const std::vector<float> src = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(half_pass<true>(src, 2, 3, 0.0f), src);
  EXPECT_EQ(half_pass<false>(src, 2, 3, 0.0f), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Two transposing passes restore the field (the second sees 3 lines of 2).
  std::vector<float> once = half_pass<false>(src, 2, 3, 0.0f);
  EXPECT_EQ(half_pass<false>(once, 3, 2, 0.0f), src);
}

TEST(FastBlur, RadiusHalfWeighsQuarterHalfQuarter) {
  // An impulse spreads 0.25, 0.5, 0.25; the ends repeat their sample.
  const std::vector<float> src = {4, 0, 0, 8, 0, 0};
  const std::vector<float> out = half_pass<true>(src, 1, 6, 0.5f);
  const std::vector<float> expected = {3, 1, 2, 4, 2, 0};
  for (int p = 0; p < 6; ++p) EXPECT_FLOAT_EQ(out[p], expected[p]) << p;
}

TEST(FastBlur, RampKeptAwayFromTheEnds) {
  const int n = 64;
  const float radius = 12.0f;
  std::vector<float> src(n);
  for (int k = 0; k < n; ++k) src[k] = 2.0f * k - 5.0f;
  const std::vector<float> out = half_pass<true>(src, 1, n, radius);
  for (int p = 13; p < n - 13; ++p) EXPECT_NEAR(out[p], src[p], 2e-4f) << p;
  // Near the ends the repeated end sample bends the ramp inwards.
  EXPECT_GT(out[0], src[0]);
  EXPECT_LT(out[n - 1], src[n - 1]);
  // First output: (r + 1 + frac) x0 + x1 .. xr + frac x(r+1), over 25.
  double first = 13.0 * src[0];
  for (int k = 1; k <= 12; ++k) first += src[k];
  EXPECT_NEAR(out[0], first / 25.0, 1e-4);
}

}  // namespace
