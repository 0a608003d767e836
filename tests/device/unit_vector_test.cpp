// unit_vector: the direction of vectors of any magnitude.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "device/unit_vector.hpp"

namespace {

using kernel_math::unit_vector;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Scaled by powers of two the direction is the same to the last bit, so tiny
// and huge vectors share the answer of (3, 0, 4); the ends of the range are
// where runtimes' own normalize gives 0/0 or inf/inf.
TEST(UnitVector, SameDirectionAtEveryMagnitude) {
  struct Case {
    sycl::float3 v;
    sycl::float3 expected;
  };
  const sycl::float3 three_four{0.6f, 0.0f, 0.8f};
  const Case cases[] = {
      {{3.0f, 0.0f, 4.0f}, three_four},
      {{0x1.8p-100f, 0.0f, 0x1p-99f}, three_four},  // squared length underflows
      {{0x1.8p-140f, 0.0f, 0x1p-139f}, three_four},  // subnormal elements
      {{0x1.8p100f, 0.0f, 0x1p101f}, three_four},  // squared length overflows
      {{0.0f, -1e-30f, 0.0f}, {0.0f, -1.0f, 0.0f}},
      {{inf, 1.0f, -inf}, {0.70710677f, 0.0f, -0.70710677f}},
      {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const sycl::float3 u = unit_vector(c.v);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u[i], c.expected[i]) << c.v[0] << ", " << c.v[1] << ", " << c.v[2];
  }
  const sycl::float3 with_nan = unit_vector(sycl::float3(1.0f, nan, 0.0f));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(with_nan[i]));
  const sycl::float2 flat = unit_vector(sycl::float2(1e-25f, -1e-25f));
  EXPECT_EQ(flat.x(), 0.70710677f);
  EXPECT_EQ(flat.y(), -0.70710677f);
}

// The kernel's own ilogb and ldexp agree with the library's to the bit over
// the whole range: subnormal magnitudes, the largest float, and a companion
// element whose scaled value lands among the subnormals (where a scaling in
// two rounded steps would round twice).
TEST(UnitVector, ExponentAndScalingMatchTheLibrary) {
  const float magnitudes[] = {std::numeric_limits<float>::denorm_min(), 0x1.8p-140f, 0x1.fffffcp-127f,
                              std::numeric_limits<float>::min(), 0.75f, 1.0f, 3.0f, 0x1.8p100f,
                              std::numeric_limits<float>::max()};
  const float companions[] = {0x1.234568p-20f, 0x1.fffffep-30f, 0x1.800002p-3f, 1e-38f, 0x1p-149f, -0x1.7p-5f};
  for (float m : magnitudes) {
    const int e = kernel_math::exponent_of(m);
    EXPECT_EQ(e, std::ilogb(m)) << m;
    for (float c : companions) {
      for (float x : {m, -m, c * m, c}) {
        if (std::fabs(x) > m) continue;
        const float expected = std::ldexp(x, -e);
        const float got = kernel_math::scaled_down_by(x, e);
        EXPECT_EQ(std::memcmp(&expected, &got, sizeof(float)), 0) << x << " by 2^" << -e;
      }
    }
  }
}

}  // namespace
