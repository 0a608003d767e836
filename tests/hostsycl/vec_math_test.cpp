// sycl::vec layout and operators, and the float behaviour of the math builtins.
#include <gtest/gtest.h>

#include <sycl/access.hpp>
#include <sycl/math.hpp>
#include <sycl/vec.hpp>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

using sycl::double3;
using sycl::float2;
using sycl::float3;
using sycl::float4;
using sycl::int2;
using sycl::int3;
using sycl::int4;
using sycl::uint3;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares with ==, so -0 matches 0 and a NaN element never matches. Tests that care about either
// use signbit, isnan or the raw bits instead.
template <typename T, int N>
void ExpectVecEq(const sycl::vec<T, N>& actual, const sycl::vec<T, N>& expected) {
  for (int i = 0; i < N; ++i) EXPECT_EQ(actual[i], expected[i]) << "element " << i;
}

// ---- layout ----

struct LayoutCase {
  const char* name;
  std::size_t size, align, byte_size, count;
};

TEST(VecLayout, SizesAndAlignmentsMatchDeviceVectors) {
  const LayoutCase cases[] = {
      {"float2", sizeof(float2), alignof(float2), float2::byte_size(), float2::size()},
      {"float3", sizeof(float3), alignof(float3), float3::byte_size(), float3::size()},
      {"float4", sizeof(float4), alignof(float4), float4::byte_size(), float4::size()},
      {"int3", sizeof(int3), alignof(int3), int3::byte_size(), int3::size()},
      {"uint3", sizeof(uint3), alignof(uint3), uint3::byte_size(), uint3::size()},
      {"double3", sizeof(double3), alignof(double3), double3::byte_size(), double3::size()},
  };
  // Rows are paired with the measured ones by index, so both tables must keep the same order.
  // Three-element vectors take the room of four: float3 has 3 elements but 16 bytes and 16-byte
  // alignment.
  const LayoutCase expected[] = {
      {"float2", 8, 8, 8, 2},   {"float3", 16, 16, 16, 3}, {"float4", 16, 16, 16, 4},
      {"int3", 16, 16, 16, 3},  {"uint3", 16, 16, 16, 3},  {"double3", 32, 32, 32, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].size, expected[i].size);
    EXPECT_EQ(cases[i].align, expected[i].align);
    EXPECT_EQ(cases[i].byte_size, expected[i].byte_size);
    EXPECT_EQ(cases[i].count, expected[i].count);
  }
  EXPECT_EQ(float3::get_size(), 16u);  // the older name reports bytes
  EXPECT_EQ(float3::get_count(), 3u);
  // Trivial copyability is what lets these types be copied byte by byte and reinterpreted with a
  // bit cast. A change that loses it stops the build here.
  static_assert(std::is_trivially_copyable_v<float3> && std::is_standard_layout_v<float3>);
  static_assert(std::is_trivially_copyable_v<int4> && std::is_standard_layout_v<int4>);
  static_assert(std::is_trivially_destructible_v<float2>);
}

TEST(VecLayout, ArrayOfFloat3StridesSixteenBytes) {
  float3 cells[3] = {float3(1.f, 2.f, 3.f), float3(4.f, 5.f, 6.f), float3(7.f, 8.f, 9.f)};
  const auto* base = reinterpret_cast<const unsigned char*>(cells);
  // Two strides of 16 give 32; tightly packed floats would give 24.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&cells[2]) - base, 32);
  EXPECT_EQ(cells[1].z(), 6.f);
}

TEST(VecLayout, ThreeElementPaddingLaneIsZero) {
  // Records that store float3/uint3 promise 0 in the fourth lane.
  const float3 a(1.f, 2.f, 3.f);
  // Covers the different ways a float3 comes about: element list, broadcast, vector and scalar
  // arithmetic, negation, a builtin and the default constructor.
  const float3 results[] = {a, float3(7.f), a + a, -a, a * 2.f, sycl::normalize(a), float3()};
  // The lane is read as an integer because a float comparison would accept -0. Negating the
  // padding along with the elements would leave the sign bit set and fail here.
  for (const float3& r : results) EXPECT_EQ(r.as<int4>().w(), 0);
  // The scalar must be added to the three elements only; adding it to the padding would give 1.
  EXPECT_EQ((uint3(1u, 2u, 3u) + 1u).as<sycl::uint4>().w(), 0u);
}

// ---- construction and access ----

TEST(VecConstruct, BroadcastElementListAndSmallerVecs) {
  ExpectVecEq(float3(2.5f), float3(2.5f, 2.5f, 2.5f));
  ExpectVecEq(float3(), float3(0.f, 0.f, 0.f));
  // Arguments are laid out in order, each vector contributing all its elements, so smaller vectors
  // may stand in any position.
  ExpectVecEq(float4(float3(1.f, 2.f, 3.f), 4.f), float4(1.f, 2.f, 3.f, 4.f));
  ExpectVecEq(float4(0.f, float2(1.f, 2.f), 3.f), float4(0.f, 1.f, 2.f, 3.f));
  ExpectVecEq(float4(float2(1.f, 2.f), float2(3.f, 4.f)), float4(1.f, 2.f, 3.f, 4.f));
  ExpectVecEq(int3(1, 2, 3), int3{1, 2, 3});
  // Element type and count are deduced from the arguments: three floats make a float3.
  float3 deduced = sycl::vec{1.f, 2.f, 3.f};
  ExpectVecEq(deduced, float3(1.f, 2.f, 3.f));
}

TEST(VecConstruct, ElementAccessorsAreReferencesAndSwizzlesCopies) {
  float4 v(1.f, 2.f, 3.f, 4.f);
  v.x() = 10.f;
  v.w() += 1.f;
  v[1] = 20.f;
  ExpectVecEq(v, float4(10.f, 20.f, 3.f, 5.f));
  float2 xy = v.xy();
  xy.x() = -1.f;  // a swizzle is a copy, not a view
  EXPECT_EQ(v.x(), 10.f);
  ExpectVecEq(v.xyz(), float3(10.f, 20.f, 3.f));
  ExpectVecEq(float3(1.f, 2.f, 3.f).xy(), float2(1.f, 2.f));
  // Indices are taken in the order given and may run backwards: element 3 holds 5 and element 0
  // holds 10.
  ExpectVecEq(v.swizzle<3, 0>(), float2(5.f, 10.f));
}

// ---- operators ----

TEST(VecOperators, ElementWiseArithmeticWithVecsAndScalars) {
  const float3 a(1.f, 2.f, 3.f);
  const float3 b(4.f, 8.f, 16.f);
  ExpectVecEq(a + b, float3(5.f, 10.f, 19.f));
  ExpectVecEq(b - a, float3(3.f, 6.f, 13.f));
  ExpectVecEq(a * b, float3(4.f, 16.f, 48.f));
  ExpectVecEq(b / a, float3(4.f, 4.f, 16.f / 3.f));
  ExpectVecEq(a * 2.f, float3(2.f, 4.f, 6.f));
  ExpectVecEq(2.f * a, float3(2.f, 4.f, 6.f));
  ExpectVecEq(1.f - a, float3(0.f, -1.f, -2.f));
  ExpectVecEq(a - 1.f, float3(0.f, 1.f, 2.f));
  ExpectVecEq(12.f / b, float3(3.f, 1.5f, 0.75f));
  ExpectVecEq(a * 2, float3(2.f, 4.f, 6.f));  // an int scalar converts to the element type
  ExpectVecEq(-a, float3(-1.f, -2.f, -3.f));

  // The first element runs 1, 5, 10, 9, 4.5 through the four assignments. Every intermediate value
  // is exact in float, so exact comparison holds.
  float3 c = a;
  c += b;
  c *= 2.f;
  c -= float3(1.f);
  c /= 2.f;
  ExpectVecEq(c, float3(4.5f, 9.5f, 18.5f));

  const int3 i(7, -7, 9);
  // Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 /
  // 2 is -3 and -7 % 4 is -3.
  ExpectVecEq(i % 4, int3(3, -3, 1));
  ExpectVecEq(i / int3(2), int3(3, -3, 4));
  ExpectVecEq(i & 1, int3(1, 1, 1));
  ExpectVecEq(int3(1, 2, 3) << 2, int3(4, 8, 12));
}

TEST(VecOperators, ComparisonsGiveMinusOneOrZeroPerElement) {
  const float3 a(1.f, kNaN, 3.f);
  const float3 b(1.f, 2.f, 4.f);
  // The result has signed integers as wide as the operands: int for float, long for double. True
  // is -1, all bits set, so a result can serve as a mask.
  static_assert(std::is_same_v<decltype(a == b), int3>);
  static_assert(std::is_same_v<decltype(double3() < double3()), sycl::long3>);
  ExpectVecEq(a == b, int3(-1, 0, 0));
  ExpectVecEq(a != b, int3(0, -1, -1));  // NaN compares unequal
  ExpectVecEq(a < b, int3(0, 0, -1));
  ExpectVecEq(a <= b, int3(-1, 0, -1));
  ExpectVecEq(a > 2.f, int3(0, 0, -1));
  ExpectVecEq(2.f >= a, int3(-1, 0, 0));
  // Logical not follows the same convention: zero elements become -1, any other value becomes 0.
  ExpectVecEq(!int3(0, 5, 0), int3(-1, 0, -1));
  // a < b is (0, 0, -1): one element is set, which satisfies any but not all.
  EXPECT_TRUE(sycl::any(a < b));
  EXPECT_FALSE(sycl::all(a < b));
}

TEST(VecOperators, ConvertRoundsTowardZeroByDefaultAndAsKeepsBits) {
  // The values separate the modes. 2.5 is a tie, so rte goes to the even 2, rtn down to 2 and rtp
  // up to 3; for -1.7 toward zero gives -1 while rtn gives -2.
  const float4 f(-1.7f, 1.7f, 2.5f, -2.5f);
  ExpectVecEq(f.convert<int>(), int4(-1, 1, 2, -2));
  ExpectVecEq((f.convert<int, sycl::rounding_mode::rte>()), int4(-2, 2, 2, -2));
  ExpectVecEq((f.convert<int, sycl::rounding_mode::rtn>()), int4(-2, 1, 2, -3));
  ExpectVecEq((f.convert<int, sycl::rounding_mode::rtp>()), int4(-1, 2, 3, -2));
  ExpectVecEq(int3(1, -2, 3).convert<float>(), float3(1.f, -2.f, 3.f));
  // Out-of-range values saturate instead of being undefined.
  ExpectVecEq(float3(kNaN, 1e20f, -1e20f).convert<int>(), int3(0, INT_MAX, INT_MIN));

  // as reinterprets the bits without converting: 1.f becomes 0x3f800000, and -0.f has only the
  // sign bit set, which reads as INT_MIN.
  const int4 bits = float4(1.f, -0.f, 2.f, 0.f).as<int4>();
  ExpectVecEq(bits, int4(0x3f800000, INT_MIN, 0x40000000, 0));
  EXPECT_EQ(bits.as<float4>().z(), 2.f);
}

// ---- math builtins ----

// Calls of one argument type resolve and keep that type: float stays float.
template <typename... Args>
concept MinCallable = requires(Args... args) { sycl::min(args...); };

TEST(MathOverloads, OrdinaryCallsResolveToTheArgumentType) {
  // These checks run at compile time, so an overload that becomes ambiguous or promotes float to
  // double breaks the build instead of failing a test.
  static_assert(std::is_same_v<decltype(sycl::sqrt(2.f)), float>);
  static_assert(std::is_same_v<decltype(sycl::pown(2.f, 3)), float>);
  static_assert(std::is_same_v<decltype(sycl::min(1.f, 2.f)), float>);
  static_assert(std::is_same_v<decltype(sycl::min(1, 2)), int>);
  static_assert(std::is_same_v<decltype(sycl::max(1u, 2u)), unsigned>);
  static_assert(std::is_same_v<decltype(sycl::max(std::size_t{1}, std::size_t{2})), std::size_t>);
  static_assert(std::is_same_v<decltype(sycl::clamp(1.0, 0.0, 2.0)), double>);
  static_assert(std::is_same_v<decltype(sycl::clamp(float3(), 0.f, 1.f)), float3>);
  static_assert(std::is_same_v<decltype(sycl::clamp(int3(), 0, 1)), int3>);
  static_assert(std::is_same_v<decltype(sycl::fmin(float3(), 1.f)), float3>);
  static_assert(std::is_same_v<decltype(sycl::length(float2())), float>);
  static_assert(std::is_same_v<decltype(sycl::isnan(1.f)), bool>);
  // Relational builtins differ by argument: a scalar gives bool, a vector gives an integer vector
  // of the same length.
  static_assert(std::is_same_v<decltype(sycl::isnan(float3())), int3>);
  static_assert(std::is_same_v<decltype(sycl::abs(-1)), int>);
  // The concept only asks whether the call compiles, which covers a vector paired with a vector
  // and with a scalar.
  static_assert(MinCallable<float3, float3> && MinCallable<int2, int>);
  EXPECT_EQ(sycl::min(3, -4), -4);
  EXPECT_EQ(sycl::max(3u, 4u), 4u);
  EXPECT_EQ(sycl::abs(-5), 5);
  EXPECT_EQ(sycl::abs(INT_MIN), INT_MIN);  // wraps as on devices, no overflow trap
}

TEST(MathInteger, CtzCountsTrailingZerosAndGivesTheWidthForZero) {
  static_assert(std::is_same_v<decltype(sycl::ctz(1u)), unsigned>);
  static_assert(std::is_same_v<decltype(sycl::ctz(int2())), int2>);
  // The expected counts apply after the value is cut to each width, so one row can have three
  // different answers.
  struct Case {
    unsigned long long value;
    int zeros_of_8, zeros_of_32, zeros_of_64;
  };
  const Case cases[] = {
      {1, 0, 0, 0},          {0x80, 7, 7, 7},           {0x100, 8, 8, 8},
      {0, 8, 32, 64},        {0x80000000u, 8, 31, 31},  {0x8000000000000000ull, 8, 32, 63},
      {0xfffffff0u, 4, 4, 4}, {0x300000000ull, 8, 32, 32},
  };
  for (const Case& c : cases) {
    // The cast drops the high bits first: 0x100 becomes 0 as an unsigned char and so counts 8, the
    // full width.
    EXPECT_EQ(sycl::ctz(static_cast<unsigned char>(c.value)), c.zeros_of_8) << c.value;
    EXPECT_EQ(sycl::ctz(static_cast<std::uint32_t>(c.value)), static_cast<std::uint32_t>(c.zeros_of_32)) << c.value;
    // For 0x80000000 the signed value is negative, yet the count must still be 31, as for the
    // unsigned type.
    EXPECT_EQ(sycl::ctz(static_cast<std::int32_t>(c.value)), c.zeros_of_32) << c.value;
    EXPECT_EQ(sycl::ctz(static_cast<std::uint64_t>(c.value)), static_cast<std::uint64_t>(c.zeros_of_64)) << c.value;
  }
  // 12 is binary 1100, giving 2, while the zero lane gives the width of 32; lanes are counted
  // independently.
  const int2 lanes = sycl::ctz(int2(12, 0));
  EXPECT_EQ(lanes.x(), 2);
  EXPECT_EQ(lanes.y(), 32);
}

TEST(MathFloat, DotSumsLeftToRightInSinglePrecision) {
  // In float, 1e8 + 1 rounds back to 1e8, so the sum is 0; in double it is 1.
  const float3 a(1e8f, 1.f, -1e8f);
  // Multiplying by ones reduces the dot product to a plain sum, leaving only the order of
  // additions to matter.
  const float3 ones(1.f);
  EXPECT_EQ(sycl::dot(a, ones), 0.f);
  // The same three values in another order: -1e8 + 1e8 is 0, then adding 1 gives 1. Summing in a
  // different order would change one of these two results.
  EXPECT_EQ(sycl::dot(float3(-1e8f, 1e8f, 1.f), ones), 1.f);
  EXPECT_EQ(sycl::dot(float2(3.f, 4.f), float2(3.f, 4.f)), 25.f);
  EXPECT_EQ(sycl::length(float2(3.f, 4.f)), 5.f);
  // The difference is (0, 3, 4), whose length is 5.
  EXPECT_EQ(sycl::distance(float3(1.f, 1.f, 1.f), float3(1.f, 4.f, 5.f)), 5.f);
  EXPECT_EQ(sycl::fast_length(float2(3.f, 4.f)), 5.f);
}

TEST(MathFloat, MixRoundsEachStepInFloat) {
  // x + (y - x) * a: (y - x) is exact, the product rounds in float, then the sum.
  const float x = 16777216.f;  // 2^24: the spacing of floats here is 2
  const float y = 16777220.f;
  EXPECT_EQ(sycl::mix(x, y, 0.25f), 16777216.f);  // 2^24 + 1 ties to even
  // In double the result is 16777217, which float cannot represent, so the float result has to
  // differ from it.
  const double exact = double(x) + (double(y) - double(x)) * 0.25;
  EXPECT_NE(double(sycl::mix(x, y, 0.25f)), exact);
}

TEST(MathFloat, FractStaysBelowOneAndHandlesSpecialValues) {
  struct Case {
    float x, fract, whole;
  };
  const Case cases[] = {
      {2.75f, 0.75f, 2.f},
      {-2.25f, 0.75f, -3.f},
      {-1e-10f, 0x1.fffffep-1f, -1.f},  // x - floor(x) rounds to 1 in float
      {3.f, 0.f, 3.f},
      {kInf, 0.f, kInf},
      {-kInf, -0.f, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    float whole = 0.f;
    // The fraction is measured from the floor, not from truncation: -2.25 has floor -3 and
    // fraction 0.75. For infinity the plain subtraction would give NaN, so those rows expect a
    // signed zero.
    const float f = sycl::fract(c.x, &whole);
    EXPECT_EQ(f, c.fract);
    // Equality treats -0 and 0 as the same, so the sign is checked separately for the negative
    // infinity row.
    EXPECT_EQ(std::signbit(f), std::signbit(c.fract));
    // Rounding can carry a tiny negative input up to 1, so the result has to be capped at the
    // largest float below 1.
    EXPECT_LT(f, 1.f);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(sycl::fract(c.x), c.fract);
  }
  float whole = 0.f;
  EXPECT_TRUE(std::isnan(sycl::fract(kNaN, &whole)));
  EXPECT_TRUE(std::isnan(whole));

  float3 wholes;
  // Each lane writes its own floor: -0.25 gives whole part -1 and fraction 0.75.
  ExpectVecEq(sycl::fract(float3(1.5f, -0.25f, 2.f), &wholes), float3(0.5f, 0.75f, 0.f));
  ExpectVecEq(wholes, float3(1.f, -1.f, 2.f));

  // The whole part may also go through a multi_ptr.
  EXPECT_EQ(sycl::fract(-0.5f, sycl::private_ptr<float>(&whole)), 0.5f);
  // whole held NaN from the earlier call, so reading -1 shows that the multi_ptr form really wrote
  // it.
  EXPECT_EQ(whole, -1.f);
  ExpectVecEq(sycl::fract(float3(2.25f), sycl::private_ptr<float3>(&wholes)), float3(0.25f));
  ExpectVecEq(wholes, float3(2.f));
}

TEST(MathFloat, NormalizeKeepsZeroAndCopesWithExtremeMagnitudes) {
  // Dividing by a zero length would give NaN, so a zero vector must come back unchanged.
  ExpectVecEq(sycl::normalize(float3(0.f)), float3(0.f));
  ExpectVecEq(sycl::normalize(float2(0.f, 0.f)), float2(0.f, 0.f));
  ExpectVecEq(sycl::normalize(float3(3.f, 0.f, 4.f)), float3(3.f / 5.f, 0.f, 4.f / 5.f));
  ExpectVecEq(sycl::fast_normalize(float2(0.f)), float2(0.f));
  // Ordinary vectors get exactly v / length(v).
  const float3 v(1.f, 2.f, 2.f);
  // The length is 3, and the comparison is exact: multiplying by a rounded 1/3 could differ from
  // the division in the last bit.
  ExpectVecEq(sycl::normalize(v), v / sycl::length(v));

  // Squared lengths that underflow or overflow in float still give unit vectors.
  const float2 extremes[] = {float2(1e-30f, 0.f), float2(3e-25f, 4e-25f), float2(3e30f, 4e30f),
                             float2(-1e38f, 1e38f)};
  // Squaring 1e-30 gives 1e-60, which is zero in float, and squaring 3e30 passes the largest
  // float. A direct division by the length would then produce infinities or zeros.
  for (const float2& e : extremes) {
    SCOPED_TRACE(e.x());
    const float2 n = sycl::normalize(e);
    // The squares are summed in double so that the check adds no float rounding of its own to the
    // 1e-6 tolerance.
    EXPECT_NEAR(double(n.x()) * n.x() + double(n.y()) * n.y(), 1.0, 1e-6);
    EXPECT_EQ(std::signbit(n.x()), std::signbit(e.x()));
  }
  // Infinite elements count as plus or minus 1 and finite ones as 0, so the vector reduces to (1,
  // 0, -1) before scaling.
  ExpectVecEq(sycl::normalize(float3(kInf, 2.f, -kInf)),
              float3(1.f / std::sqrt(2.f), 0.f, -1.f / std::sqrt(2.f)));
  // One NaN spreads to every element, including the one that was 0.
  const float3 nan_result = sycl::normalize(float3(kNaN, 1.f, 0.f));
  EXPECT_TRUE(std::isnan(nan_result.x()) && std::isnan(nan_result.y()) &&
              std::isnan(nan_result.z()));
}

TEST(MathFloat, ClampIsFminOfFmaxSoTheUpperBoundWins) {
  struct Case {
    float x, lo, hi, expected;
  };
  const Case cases[] = {
      {0.5f, 0.f, 1.f, 0.5f}, {-1.f, 0.f, 1.f, 0.f}, {2.f, 0.f, 1.f, 1.f},
      {0.5f, 1.f, 0.f, 0.f},  // lo > hi: hi is applied last
      {kNaN, 0.f, 1.f, 0.f},  // fmax drops the NaN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // With bounds 1 and 0, fmax(0.5, 1) is 1 and fmin(1, 0) is 0. For NaN, fmax returns the lower
    // bound 0, which fmin then keeps.
    EXPECT_EQ(sycl::clamp(c.x, c.lo, c.hi), c.expected);
  }
  // Integers follow the same order: max(5, 3) is 5, then min(5, 1) is 1.
  EXPECT_EQ(sycl::clamp(5, 3, 1), 1);
  EXPECT_EQ(sycl::clamp(-5, 0, 9), 0);
  ExpectVecEq(sycl::clamp(float3(-1.f, 0.5f, 2.f), 0.f, 1.f), float3(0.f, 0.5f, 1.f));
  ExpectVecEq(sycl::clamp(int3(-1, 5, 9), int3(0), int3(4)), int3(0, 4, 4));
  ExpectVecEq(sycl::clamp(int3(-1, 5, 9), 0, 4), int3(0, 4, 4));
}

TEST(MathFloat, FminFmaxAnswerBitForBitAsTheCLibrary) {
  // Kernels call these per cell, so they are written out inline; results
  // computed before must not move by a bit: ties of signed zeros, NaN.
  const float values[] = {-0.f, 0.f, 1.f, -2.5f, kNaN, std::numeric_limits<float>::infinity()};
  // All 36 ordered pairs are tried, so -0 with 0 is tested both ways round, as is NaN on either
  // side.
  for (float x : values) {
    for (float y : values) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      // Bits are compared because == cannot tell -0 from 0 and never holds for NaN.
      EXPECT_EQ(std::bit_cast<uint32_t>(sycl::fmax(x, y)), std::bit_cast<uint32_t>(std::fmax(x, y)));
      EXPECT_EQ(std::bit_cast<uint32_t>(sycl::fmin(x, y)), std::bit_cast<uint32_t>(std::fmin(x, y)));
    }
  }
}

TEST(MathFloat, CommonFunctions) {
  EXPECT_EQ(sycl::step(1.f, 1.f), 1.f);  // x == edge counts as reached
  EXPECT_EQ(sycl::step(1.f, 0.5f), 0.f);
  ExpectVecEq(sycl::step(1.f, float3(0.f, 1.f, 2.f)), float3(0.f, 1.f, 1.f));
  EXPECT_EQ(sycl::smoothstep(0.f, 1.f, 0.5f), 0.5f);
  // The interpolation parameter is clamped to 0..1 first, so inputs outside the edges give exactly
  // 0 or 1.
  EXPECT_EQ(sycl::smoothstep(0.f, 1.f, -3.f), 0.f);
  EXPECT_EQ(sycl::smoothstep(0.f, 1.f, 3.f), 1.f);
  EXPECT_EQ(sycl::smoothstep(0.f, 2.f, 0.5f), 0.15625f);  // t = 0.25: t*t*(3-2t)
  EXPECT_EQ(sycl::sign(-3.f), -1.f);
  EXPECT_EQ(sycl::sign(2.f), 1.f);
  // Zero keeps its sign, whereas NaN gives 0 instead of spreading.
  EXPECT_TRUE(std::signbit(sycl::sign(-0.f)));
  EXPECT_EQ(sycl::sign(kNaN), 0.f);
  EXPECT_EQ(sycl::min(1.f, 2.f), 1.f);
  EXPECT_EQ(sycl::fmax(kNaN, 2.f), 2.f);
  ExpectVecEq(sycl::max(float2(1.f, 5.f), 3.f), float2(3.f, 5.f));
  ExpectVecEq(sycl::min(int2(1, 5), 3), int2(1, 3));
  EXPECT_EQ(sycl::pown(2.f, 10), 1024.f);
  EXPECT_EQ(sycl::pown(2.f, -2), 0.25f);
  EXPECT_EQ(sycl::rsqrt(4.f), 0.5f);
  EXPECT_EQ(sycl::native::recip(4.f), 0.25f);
  // An odd root of a negative number is defined here; std::pow with a fractional exponent would
  // return NaN.
  EXPECT_EQ(sycl::rootn(-8.f, 3), -2.f);
  EXPECT_EQ(sycl::ilogb(1.f), 0);
  // The sign is ignored and the exponent is that of the leading bit: 0.75 is 1.5 * 2^-1. In the
  // same way 0.1 is about 1.6 * 2^-4, hence -4 below.
  EXPECT_EQ(sycl::ilogb(-0.75f), -1);
  EXPECT_EQ(sycl::ilogb(0x1p-149f), -149);  // subnormals count their true exponent
  EXPECT_EQ(sycl::ilogb(3e38f), 127);
  ExpectVecEq(sycl::ilogb(float2(8.f, 0.1f)), int2(3, -4));
  ExpectVecEq(sycl::floor(float2(-0.5f, 1.5f)), float2(-1.f, 1.f));
  ExpectVecEq(sycl::cross(float3(1.f, 0.f, 0.f), float3(0.f, 1.f, 0.f)), float3(0.f, 0.f, 1.f));
  // The four-element form uses only x, y and z and sets w to 0, whatever the inputs hold there,
  // here 7.
  ExpectVecEq(sycl::cross(float4(0.f, 1.f, 0.f, 7.f), float4(0.f, 0.f, 1.f, 7.f)),
              float4(1.f, 0.f, 0.f, 0.f));
}

TEST(MathRelational, ScalarsGiveBoolVecsGiveMinusOne) {
  EXPECT_TRUE(sycl::isnan(kNaN));
  EXPECT_FALSE(sycl::isinf(1.f));
  EXPECT_TRUE(sycl::isfinite(1.f));
  const float3 v(kNaN, kInf, 1.f);
  ExpectVecEq(sycl::isnan(v), int3(-1, 0, 0));
  ExpectVecEq(sycl::isinf(v), int3(0, -1, 0));
  ExpectVecEq(sycl::isfinite(v), int3(0, 0, -1));
  // The second argument is taken where the mask element has its top bit set. INT_MIN has only that
  // bit and selects just as -1 does, giving (2, 1, 2).
  ExpectVecEq(sycl::select(float3(1.f), float3(2.f), int3(-1, 0, INT_MIN)), float3(2.f, 1.f, 2.f));
}

}  // namespace
