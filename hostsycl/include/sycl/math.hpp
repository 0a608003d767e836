// SYCL built-in math, common, integer, geometric and relational functions for
// the host runtime. Single-precision overloads compute in float through the
// float overloads of <cmath>: kernels must give the results of their formulas
// as written, never those of a hidden double evaluation.
//
// Scalars get plain (non-template) overloads per type: calls whose arguments
// share one type resolve exactly, and mixed int/float calls stay ambiguous
// instead of silently picking a precision, which keeps kernels within the
// standard overload set. Vec overloads are templates; the scalar operand of
// the vec/scalar forms is non-deduced so that literals convert to the element
// type.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "vec.hpp"

namespace hostsycl::detail {

// True for exactly float and double. const-qualified types, long double and the integers give
// false, so a vec of any of those drops out of every overload constrained on this.
template <typename T>
inline constexpr bool is_sfloat_v = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Counts character types as integers but leaves bool out: std::make_unsigned_t, which abs, ctz and
// the vec select apply to the type, is ill-formed for bool.
template <typename T>
inline constexpr bool is_sinteger_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool>;

// False unless the specialisation below matches, so a scalar or any other type can be tested
// without an error.
template <typename T>
inline constexpr bool is_geo_vec_v = false;
// Limits dot, length, distance and normalize to 2, 3 or 4 floating-point elements: vec<float, 3>
// passes, vec<float, 8> and vec<int, 3> do not.
template <typename T, int N>
inline constexpr bool is_geo_vec_v<sycl::vec<T, N>> = is_sfloat_v<T> && N >= 2 && N <= 4;

// Unlike the geometric trait, this accepts any element count. The fract overload for pointer-like
// wrappers uses it to let whole vecs through next to scalars.
template <typename T>
inline constexpr bool is_float_vec_v = false;
template <typename T, int N>
inline constexpr bool is_float_vec_v<sycl::vec<T, N>> = is_sfloat_v<T>;

// A parameter of this type takes no part in template deduction. In clamp(v, 0, 1) with a
// vec<float, 4>, T comes from v alone and both ints convert to float; with plain T parameters the
// deduction would find float and int and fail.
template <typename T>
using nondeduced_t = std::type_identity_t<T>;

// Applies f to each element, from index 0 up. R comes first because callers must name it, while T,
// N and F are deduced; it differs from T where the result has another element type, as in the
// relational functions that turn float elements into integer masks.
template <typename R, typename T, int N, typename F>
constexpr sycl::vec<R, N> vec_map(const sycl::vec<T, N>& a, F f) {
  sycl::vec<R, N> out;
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = f(a[i]);
  return out;
}

// Pairs elements of equal index. Both operands deduce the same T and N, so vecs of different
// length or element type do not match and nothing is converted silently.
template <typename R, typename T, int N, typename F>
constexpr sycl::vec<R, N> vec_map(const sycl::vec<T, N>& a, const sycl::vec<T, N>& b, F f) {
  sycl::vec<R, N> out;
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = f(a[i], b[i]);
  return out;
}

// Three-operand form under the same matching rule; the fused, interpolating and clamping functions
// use it when each element has its own second and third operand.
template <typename R, typename T, int N, typename F>
constexpr sycl::vec<R, N> vec_map(const sycl::vec<T, N>& a, const sycl::vec<T, N>& b,
                                  const sycl::vec<T, N>& c, F f) {
  sycl::vec<R, N> out;
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = f(a[i], b[i], c[i]);
  return out;
}

// Largest value below 1: fract never reaches 1 even when x - floor(x) rounds up.
template <typename T>
inline constexpr T fract_upper_bound = T(1) - std::numeric_limits<T>::epsilon() / T(2);

// Returns the fractional part and stores the floor in whole. The store comes first, so whole is
// set on the NaN and infinity paths too. Flooring goes downwards, so x = -1.25 gives whole = -2
// and a result of 0.75, never a negative fraction.
template <typename T>
T fract_with_whole(T x, T& whole) {
  whole = std::floor(x);
  // This test has to come before the fmin below, which ignores a NaN operand and would answer with
  // the upper bound instead of NaN.
  if (std::isnan(x)) return x;
  // Infinity minus its own floor would be NaN, so the result is a zero with the sign of x, while
  // whole holds the infinity.
  if (std::isinf(x)) return std::copysign(T(0), x);
  // For x = -1e-10f the floor is -1 and x + 1 rounds to exactly 1.0f; fmin then brings it down to
  // the largest float below 1.
  return std::fmin(x - whole, fract_upper_bound<T>);
}

// |INT_MIN| wraps to itself, as on devices, instead of overflowing.
template <typename T>
constexpr T integer_abs(T x) {
  // The branch is chosen at compile time, so unsigned types skip the negation and come back
  // unchanged.
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    // The negation is done in the unsigned type, where wrapping is defined. The outer U cast
    // matters for narrow types, whose subtraction is promoted to int: for a signed char of -5,
    // U(x) is 251, 0 - 251 is -251, and the cast gives 5. For -128 it gives 128, which converts
    // back to -128.
    return static_cast<T>(x < 0 ? U(U(0) - U(x)) : U(x));
  } else {
    return x;
  }
}

// Vector comparisons report true as all bits set.
template <typename T>
constexpr vec_logical_element_t<T> vec_truth(bool b) {
  // The any, all and vec select functions further down look only at the top bit of an element,
  // which -1 sets and 0 clears, so these masks can be passed to them directly.
  return b ? vec_logical_element_t<T>(-1) : vec_logical_element_t<T>(0);
}

}  // namespace hostsycl::detail

namespace sycl {

// ---------------------------------------------------------------------------
// Floating-point math functions
// ---------------------------------------------------------------------------

#define HOSTSYCL_FLOAT_UNARY(NAME, EXPR)                                                  \
  inline float NAME(float x) { return EXPR; }                                             \
  inline double NAME(double x) { return EXPR; }                                           \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sfloat_v<T>                                           \
  vec<T, N> NAME(const vec<T, N>& x) {                                                    \
    return ::hostsycl::detail::vec_map<T>(x, [](T e) { return NAME(e); });               \
  }

// Each use emits the float and double overloads before the vec template, and that order matters:
// the lambda calls NAME on a plain T, and argument-dependent lookup finds nothing for built-in
// types, so the scalar overloads must already be visible. In EXPR, decltype(x) is float or double,
// which keeps constants in the precision of the argument. Note that round takes halves away from
// zero while rint follows the current rounding mode: 2.5 gives 3 and, by default, 2.
HOSTSYCL_FLOAT_UNARY(sqrt, std::sqrt(x))
HOSTSYCL_FLOAT_UNARY(rsqrt, decltype(x)(1) / std::sqrt(x))
HOSTSYCL_FLOAT_UNARY(cbrt, std::cbrt(x))
HOSTSYCL_FLOAT_UNARY(fabs, std::fabs(x))
HOSTSYCL_FLOAT_UNARY(floor, std::floor(x))
HOSTSYCL_FLOAT_UNARY(ceil, std::ceil(x))
HOSTSYCL_FLOAT_UNARY(round, std::round(x))
HOSTSYCL_FLOAT_UNARY(trunc, std::trunc(x))
HOSTSYCL_FLOAT_UNARY(rint, std::rint(x))
HOSTSYCL_FLOAT_UNARY(exp, std::exp(x))
HOSTSYCL_FLOAT_UNARY(exp2, std::exp2(x))
HOSTSYCL_FLOAT_UNARY(exp10, std::pow(decltype(x)(10), x))
HOSTSYCL_FLOAT_UNARY(expm1, std::expm1(x))
HOSTSYCL_FLOAT_UNARY(log, std::log(x))
HOSTSYCL_FLOAT_UNARY(log2, std::log2(x))
HOSTSYCL_FLOAT_UNARY(log10, std::log10(x))
HOSTSYCL_FLOAT_UNARY(log1p, std::log1p(x))
HOSTSYCL_FLOAT_UNARY(logb, std::logb(x))
HOSTSYCL_FLOAT_UNARY(sin, std::sin(x))
HOSTSYCL_FLOAT_UNARY(cos, std::cos(x))
HOSTSYCL_FLOAT_UNARY(tan, std::tan(x))
HOSTSYCL_FLOAT_UNARY(asin, std::asin(x))
HOSTSYCL_FLOAT_UNARY(acos, std::acos(x))
HOSTSYCL_FLOAT_UNARY(atan, std::atan(x))
HOSTSYCL_FLOAT_UNARY(sinh, std::sinh(x))
HOSTSYCL_FLOAT_UNARY(cosh, std::cosh(x))
HOSTSYCL_FLOAT_UNARY(tanh, std::tanh(x))
HOSTSYCL_FLOAT_UNARY(asinh, std::asinh(x))
HOSTSYCL_FLOAT_UNARY(acosh, std::acosh(x))
HOSTSYCL_FLOAT_UNARY(atanh, std::atanh(x))
HOSTSYCL_FLOAT_UNARY(erf, std::erf(x))
HOSTSYCL_FLOAT_UNARY(erfc, std::erfc(x))
HOSTSYCL_FLOAT_UNARY(tgamma, std::tgamma(x))
HOSTSYCL_FLOAT_UNARY(lgamma, std::lgamma(x))
HOSTSYCL_FLOAT_UNARY(fract, [](auto v) {
  decltype(v) whole;
  return ::hostsycl::detail::fract_with_whole(v, whole);
}(x))
// Common functions with one argument.
HOSTSYCL_FLOAT_UNARY(degrees, decltype(x)(57.295779513082320876798154814105) * x)
HOSTSYCL_FLOAT_UNARY(radians, decltype(x)(0.017453292519943295769236907684886) * x)
// sign: ±1 for non-zero, the zero itself for ±0, and 0 for NaN.
HOSTSYCL_FLOAT_UNARY(sign, x > decltype(x)(0)   ? decltype(x)(1)
                           : x < decltype(x)(0) ? decltype(x)(-1)
                           : std::isnan(x)      ? decltype(x)(0)
                                                : x)
#undef HOSTSYCL_FLOAT_UNARY

}  // namespace sycl

namespace hostsycl::detail {
// Two selects in a row rather than nested ones: the vectoriser takes these.
template <typename T>
inline T first_unless_greater(T x, T y) {
  // y != y holds only for NaN. For (3, NaN) other is 3 and the comparison below fails, so 3 is
  // returned; for (NaN, 3) other is 3 as well. Compiler options that assume there are no NaNs
  // would break this test.
  const T other = y != y ? x : y;
  // Using <= rather than < makes equal operands return x, which decides the sign when +0 and -0
  // meet. If both operands are NaN, other is x and the result stays NaN.
  return x <= y ? x : other;
}
template <typename T>
inline T first_unless_smaller(T x, T y) {
  // Mirrors the function above with >=: a NaN in y is replaced by x, and a NaN in x fails the
  // comparison and yields y.
  const T other = y != y ? x : y;
  return x >= y ? x : other;
}
}  // namespace hostsycl::detail

namespace sycl {

// Emits two scalar overloads and the vec/vec form, again with the scalars first so that the lambda
// can find them. EXPR may use its operands more than once, since x and y are parameters and not
// the caller's expressions.
#define HOSTSYCL_FLOAT_BINARY(NAME, EXPR)                                                 \
  inline float NAME(float x, float y) { return EXPR; }                                    \
  inline double NAME(double x, double y) { return EXPR; }                                 \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sfloat_v<T>                                           \
  vec<T, N> NAME(const vec<T, N>& x, const vec<T, N>& y) {                                \
    return ::hostsycl::detail::vec_map<T>(x, y, [](T a, T b) { return NAME(a, b); });    \
  }

// The vec/scalar form, where the standard has one.
#define HOSTSYCL_FLOAT_BINARY_VEC_SCALAR(NAME)                                            \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sfloat_v<T>                                           \
  vec<T, N> NAME(const vec<T, N>& x, ::hostsycl::detail::nondeduced_t<T> y) {             \
    return ::hostsycl::detail::vec_map<T>(x, [y](T a) { return NAME(a, y); });           \
  }

// fmod truncates the quotient and remainder rounds it to nearest: for (5, 3) they give 2 and -1.
// pow and powr share one expression, so their results are the same. Only fmin, fmax, min and max
// get a vec/scalar form from these macros.
HOSTSYCL_FLOAT_BINARY(fmod, std::fmod(x, y))
HOSTSYCL_FLOAT_BINARY(remainder, std::remainder(x, y))
HOSTSYCL_FLOAT_BINARY(pow, std::pow(x, y))
HOSTSYCL_FLOAT_BINARY(powr, std::pow(x, y))
HOSTSYCL_FLOAT_BINARY(atan2, std::atan2(x, y))
HOSTSYCL_FLOAT_BINARY(hypot, std::hypot(x, y))
HOSTSYCL_FLOAT_BINARY(copysign, std::copysign(x, y))
HOSTSYCL_FLOAT_BINARY(nextafter, std::nextafter(x, y))
HOSTSYCL_FLOAT_BINARY(fdim, std::fdim(x, y))
// fmin/fmax written out as the C library answers them (a NaN operand gives
// the other one; of two equal operands, zeros of either sign, the first):
// the library calls cannot inline into kernel bodies.
HOSTSYCL_FLOAT_BINARY(fmin, ::hostsycl::detail::first_unless_greater(x, y))
HOSTSYCL_FLOAT_BINARY(fmax, ::hostsycl::detail::first_unless_smaller(x, y))
HOSTSYCL_FLOAT_BINARY_VEC_SCALAR(fmin)
HOSTSYCL_FLOAT_BINARY_VEC_SCALAR(fmax)
// Common min/max: y < x picks y, otherwise x; NaN operands give no defined result.
HOSTSYCL_FLOAT_BINARY(min, y < x ? y : x)
HOSTSYCL_FLOAT_BINARY(max, x < y ? y : x)
HOSTSYCL_FLOAT_BINARY_VEC_SCALAR(min)
HOSTSYCL_FLOAT_BINARY_VEC_SCALAR(max)
// step(edge, x): 0 where x < edge, else 1.
HOSTSYCL_FLOAT_BINARY(step, y < x ? decltype(x)(0) : decltype(x)(1))
HOSTSYCL_FLOAT_BINARY(maxmag, std::fabs(x) > std::fabs(y)   ? x
                              : std::fabs(y) > std::fabs(x) ? y
                                                            : std::fmax(x, y))
HOSTSYCL_FLOAT_BINARY(minmag, std::fabs(x) < std::fabs(y)   ? x
                              : std::fabs(y) < std::fabs(x) ? y
                                                            : std::fmin(x, y))
#undef HOSTSYCL_FLOAT_BINARY
#undef HOSTSYCL_FLOAT_BINARY_VEC_SCALAR

// step(edge, x) with one edge for every element.
template <typename T, int N>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, N> step(::hostsycl::detail::nondeduced_t<T> edge, const vec<T, N>& x) {
  // The edge is the first argument, and the scalar step tests e < edge. With edge = 2, an element
  // of 1.5 gives 0 and 2 gives 1; a NaN element fails the comparison and also gives 1.
  return ::hostsycl::detail::vec_map<T>(x, [edge](T e) { return step(edge, e); });
}

// fract with the whole part: iptr receives floor(x). Raw pointers and
// pointer-like wrappers (anything that dereferences to an assignable lvalue).
inline float fract(float x, float* iptr) { return ::hostsycl::detail::fract_with_whole(x, *iptr); }
inline double fract(double x, double* iptr) {
  return ::hostsycl::detail::fract_with_whole(x, *iptr);
}
// Floors go straight into the elements of *iptr, so iptr must point to a live vec. Each x[i] is
// passed by value before its floor is stored, so iptr may even refer to x itself.
template <typename T, int N>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, N> fract(const vec<T, N>& x, vec<T, N>* iptr) {
  vec<T, N> out;
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = ::hostsycl::detail::fract_with_whole(x[i], (*iptr)[i]);
  return out;
}
// Raw pointers are excluded so that they go to the overloads above. T may be a scalar or a vec and
// is deduced from x only, and the last requirement checks that a T can be assigned through the
// wrapper.
template <typename T, typename Ptr>
  requires(::hostsycl::detail::is_sfloat_v<T> || ::hostsycl::detail::is_float_vec_v<T>) &&
          (!std::is_pointer_v<Ptr>) && requires(Ptr p, T v) { *p = v; }
T fract(const T& x, Ptr iptr) {
  T whole{};
  // &whole is a raw pointer, so this call resolves to one of the overloads above and cannot come
  // back here. The wrapper is written once, after the computation has finished.
  T out = fract(x, &whole);
  *iptr = whole;
  return out;
}

// Truncates towards zero, unlike fract: -1.25 splits into -1 in *iptr and a returned -0.25, where
// fract gives -2 and 0.75.
inline float modf(float x, float* iptr) { return std::modf(x, iptr); }
inline double modf(double x, double* iptr) { return std::modf(x, iptr); }

// Returns the sine and stores the cosine. Since x is a copy, cosval may point at the caller's own
// argument without disturbing the sine computed after the store.
inline float sincos(float x, float* cosval) {
  *cosval = std::cos(x);
  return std::sin(x);
}
inline double sincos(double x, double* cosval) {
  *cosval = std::cos(x);
  return std::sin(x);
}

// Computes x * 2^k, so ldexp(0.75f, 4) is 12. Too large a k gives infinity and too small a one
// fades through subnormals to zero.
inline float ldexp(float x, int k) { return std::ldexp(x, k); }
inline double ldexp(double x, int k) { return std::ldexp(x, k); }
// ilogb: the unbiased exponent as an int (FP_ILOGB0 for 0, FP_ILOGBNAN for
// NaN, INT_MAX for infinities).
inline int ilogb(float x) { return std::ilogb(x); }
inline int ilogb(double x) { return std::ilogb(x); }
// The result elements are 32-bit ints for double input too, because the scalar ilogb returns int
// for both precisions. An element of 10 gives 3 and 0.1 gives -4, as the exponent is rounded down.
template <typename T, int N>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<std::int32_t, N> ilogb(const vec<T, N>& x) {
  vec<std::int32_t, N> out;
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = ilogb(x[i]);
  return out;
}
// pown computes in the argument's precision: the exponent becomes a float for
// float x (std::pow(float, int) would promote to double).
inline float pown(float x, int n) { return std::pow(x, static_cast<float>(n)); }
// A double holds each 32-bit int exactly, so the parity of n, which decides the sign for a
// negative x, survives the conversion.
inline double pown(double x, int n) { return std::pow(x, static_cast<double>(n)); }
// The root is taken as a power of 1/n computed in float. As 1/n is usually rounded, even a perfect
// cube may come out slightly off its exact root.
inline float rootn(float x, int n) {
  // pow gives NaN for a negative finite base with a fractional exponent, so odd roots take the
  // magnitude and restore the sign: rootn(-8, 3) is -(8^(1/3)), about -2. The bit test works for
  // negative n too, so n = -3 gives about -0.5. A negative x with n = 2 falls through and yields
  // NaN.
  if (x < 0.0f && (n & 1)) return -std::pow(-x, 1.0f / static_cast<float>(n));
  return std::pow(x, 1.0f / static_cast<float>(n));
}
inline double rootn(double x, int n) {
  // Same sign handling as the float overload, with double literals so that 1/n keeps full double
  // precision.
  if (x < 0.0 && (n & 1)) return -std::pow(-x, 1.0 / static_cast<double>(n));
  return std::pow(x, 1.0 / static_cast<double>(n));
}

// Emits a form with one int per element and a form with one int for all. The latter needs no
// non-deduced parameter, since int does not depend on T.
#define HOSTSYCL_FLOAT_INT_ARG(NAME)                                                         \
  template <typename T, int N>                                                               \
    requires ::hostsycl::detail::is_sfloat_v<T>                                              \
  vec<T, N> NAME(const vec<T, N>& x, const vec<std::int32_t, N>& k) {                        \
    vec<T, N> out;                                                                           \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = NAME(x[i], static_cast<int>(k[i])); \
    return out;                                                                              \
  }                                                                                          \
  template <typename T, int N>                                                               \
    requires ::hostsycl::detail::is_sfloat_v<T>                                              \
  vec<T, N> NAME(const vec<T, N>& x, int k) {                                                \
    return ::hostsycl::detail::vec_map<T>(x, [k](T e) { return NAME(e, k); });               \
  }
// These expansions have to follow the scalar ldexp, pown and rootn above, which the generated
// loops and lambdas call by name.
HOSTSYCL_FLOAT_INT_ARG(ldexp)
HOSTSYCL_FLOAT_INT_ARG(pown)
HOSTSYCL_FLOAT_INT_ARG(rootn)
#undef HOSTSYCL_FLOAT_INT_ARG

// ---------------------------------------------------------------------------
// Three-argument floating functions
// ---------------------------------------------------------------------------

inline float fma(float a, float b, float c) { return std::fma(a, b, c); }
// fma rounds once, after the exact product and sum. With floats a = b = 1 + 2^-12 and c = -(1 +
// 2^-11) it gives 2^-24, whereas rounding the product to float first loses that last term and
// leaves 0.
inline double fma(double a, double b, double c) { return std::fma(a, b, c); }
// mad may fuse on devices; here it is the plain product and sum.
inline float mad(float a, float b, float c) { return a * b + c; }
inline double mad(double a, double b, double c) { return a * b + c; }
// clamp(x, lo, hi) = fmin(fmax(x, lo), hi); undefined for lo > hi.
inline float clamp(float x, float lo, float hi) { return fmin(fmax(x, lo), hi); }
// Because fmax and fmin skip NaN operands, a NaN x comes out as lo: clamp(NaN, 0, 1) is
// fmin(fmax(NaN, 0), 1) = 0. smoothstep below inherits this.
inline double clamp(double x, double lo, double hi) { return fmin(fmax(x, lo), hi); }
// mix(2, 6, 0.25) is 2 + 4 * 0.25 = 3. An a outside 0 to 1 extrapolates. With a = 1 the result can
// differ from y, since y - x is rounded: x = 1e8f and y = 1 give 0.
inline float mix(float x, float y, float a) { return x + (y - x) * a; }
inline double mix(double x, double y, double a) { return x + (y - x) * a; }
// Equal edges divide by zero, and the clamp settles the outcome: x below the edge gives -infinity
// and thus 0, x above gives 1, and x on the edge gives 0/0, a NaN that becomes 0.
inline float smoothstep(float edge0, float edge1, float x) {
  const float t = clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  // The cubic 3t^2 - 2t^3 runs from 0 to 1 with zero slope at both ends. For edges 0 and 4 and x =
  // 1, t is 0.25 and the result 0.0625 * 2.5 = 0.15625.
  return t * t * (3.0f - 2.0f * t);
}
inline double smoothstep(double edge0, double edge1, double x) {
  const double t = clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Covers only calls where all three operands are vecs. The mixed forms are written out below
// because their scalars sit in different places: the last two for clamp, the last for mix, the
// first two for smoothstep.
#define HOSTSYCL_FLOAT_TERNARY(NAME)                                                      \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sfloat_v<T>                                           \
  vec<T, N> NAME(const vec<T, N>& a, const vec<T, N>& b, const vec<T, N>& c) {            \
    return ::hostsycl::detail::vec_map<T>(a, b, c, [](T x, T y, T z) { return NAME(x, y, z); }); \
  }
HOSTSYCL_FLOAT_TERNARY(fma)
HOSTSYCL_FLOAT_TERNARY(mad)
HOSTSYCL_FLOAT_TERNARY(clamp)
HOSTSYCL_FLOAT_TERNARY(mix)
HOSTSYCL_FLOAT_TERNARY(smoothstep)
#undef HOSTSYCL_FLOAT_TERNARY

template <typename T, int N>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, N> clamp(const vec<T, N>& x, ::hostsycl::detail::nondeduced_t<T> lo,
                ::hostsycl::detail::nondeduced_t<T> hi) {
  return ::hostsycl::detail::vec_map<T>(x, [lo, hi](T e) { return clamp(e, lo, hi); });
}

// One weight for all elements; both vecs deduce T, and a converts to it.
template <typename T, int N>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, N> mix(const vec<T, N>& x, const vec<T, N>& y, ::hostsycl::detail::nondeduced_t<T> a) {
  return ::hostsycl::detail::vec_map<T>(x, y, [a](T u, T v) { return mix(u, v, a); });
}

// T is deduced from the last argument alone, so smoothstep(0, 1, v) works with int literals for a
// float or double v.
template <typename T, int N>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, N> smoothstep(::hostsycl::detail::nondeduced_t<T> edge0,
                     ::hostsycl::detail::nondeduced_t<T> edge1, const vec<T, N>& x) {
  return ::hostsycl::detail::vec_map<T>(x, [edge0, edge1](T e) { return smoothstep(edge0, edge1, e); });
}

// ---------------------------------------------------------------------------
// Integer functions
// ---------------------------------------------------------------------------

#define HOSTSYCL_INTEGER_SCALAR(T)                                                        \
  inline T min(T x, T y) { return y < x ? y : x; }                                        \
  inline T max(T x, T y) { return x < y ? y : x; }                                        \
  inline T clamp(T x, T lo, T hi) { return min(max(x, lo), hi); }                        \
  inline T abs(T x) { return ::hostsycl::detail::integer_abs(x); }                        \
  /* trailing zero bits; the width of T for 0 */                                         \
  inline T ctz(T x) { return static_cast<T>(std::countr_zero(static_cast<std::make_unsigned_t<T>>(x))); }
// char, signed char and unsigned char are three distinct types, as are long and long long even at
// equal width, so each needs its own overload to match exactly. In clamp, hi is applied last and
// wins when lo > hi: clamp(5, 10, 3) is min(10, 3) = 3. ctz converts to unsigned because
// std::countr_zero accepts nothing else; 12, binary 1100, gives 2.
HOSTSYCL_INTEGER_SCALAR(char)
HOSTSYCL_INTEGER_SCALAR(signed char)
HOSTSYCL_INTEGER_SCALAR(unsigned char)
HOSTSYCL_INTEGER_SCALAR(short)
HOSTSYCL_INTEGER_SCALAR(unsigned short)
HOSTSYCL_INTEGER_SCALAR(int)
HOSTSYCL_INTEGER_SCALAR(unsigned int)
HOSTSYCL_INTEGER_SCALAR(long)
HOSTSYCL_INTEGER_SCALAR(unsigned long)
HOSTSYCL_INTEGER_SCALAR(long long)
HOSTSYCL_INTEGER_SCALAR(unsigned long long)
#undef HOSTSYCL_INTEGER_SCALAR

template <typename T, int N>
  requires ::hostsycl::detail::is_sinteger_v<T>
vec<T, N> abs(const vec<T, N>& x) {
  // Each element follows the scalar rule, so the most negative value stays as it is and unsigned
  // elements are unchanged.
  return ::hostsycl::detail::vec_map<T>(x, [](T e) { return abs(e); });
}

template <typename T, int N>
  requires ::hostsycl::detail::is_sinteger_v<T>
vec<T, N> ctz(const vec<T, N>& x) {
  // A zero element gives its own bit width, for example 8 in a vec of signed char, so the result
  // is no valid bit index in that case.
  return ::hostsycl::detail::vec_map<T>(x, [](T e) { return ctz(e); });
}

// These templates share the names min and max with the floating-point ones. The two constraints
// never hold together, so a vec call sees one family or the other, and a vec of bool sees neither.
#define HOSTSYCL_INTEGER_BINARY(NAME)                                                     \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sinteger_v<T>                                         \
  vec<T, N> NAME(const vec<T, N>& x, const vec<T, N>& y) {                                \
    return ::hostsycl::detail::vec_map<T>(x, y, [](T a, T b) { return NAME(a, b); });    \
  }                                                                                       \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sinteger_v<T>                                         \
  vec<T, N> NAME(const vec<T, N>& x, ::hostsycl::detail::nondeduced_t<T> y) {             \
    return ::hostsycl::detail::vec_map<T>(x, [y](T a) { return NAME(a, y); });           \
  }
HOSTSYCL_INTEGER_BINARY(min)
HOSTSYCL_INTEGER_BINARY(max)
#undef HOSTSYCL_INTEGER_BINARY

template <typename T, int N>
  requires ::hostsycl::detail::is_sinteger_v<T>
vec<T, N> clamp(const vec<T, N>& x, const vec<T, N>& lo, const vec<T, N>& hi) {
  // Each element has its own bounds, and as in the scalar form the upper one wins if they cross.
  return ::hostsycl::detail::vec_map<T>(x, lo, hi, [](T a, T l, T h) { return clamp(a, l, h); });
}

template <typename T, int N>
  requires ::hostsycl::detail::is_sinteger_v<T>
vec<T, N> clamp(const vec<T, N>& x, ::hostsycl::detail::nondeduced_t<T> lo,
                ::hostsycl::detail::nondeduced_t<T> hi) {
  return ::hostsycl::detail::vec_map<T>(x, [lo, hi](T a) { return clamp(a, lo, hi); });
}

// ---------------------------------------------------------------------------
// Geometric functions
// ---------------------------------------------------------------------------

inline float dot(float a, float b) { return a * b; }
inline double dot(double a, double b) { return a * b; }

// Left to right in the element type: a.x*b.x + a.y*b.y + a.z*b.z.
template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
T dot(const vec<T, N>& a, const vec<T, N>& b) {
  // Starting from the first product instead of 0 keeps a negative zero, since 0 + -0 is +0. The
  // order of the additions is part of the result: products 1e8, 1 and -1e8 in float sum to 0 from
  // left to right, but to 1 if the large ones cancel first.
  T sum = a[0] * b[0];
  HOSTSYCL_UNROLL for (int i = 1; i < N; ++i) sum = sum + a[i] * b[i];
  return sum;
}

// Swapping a and b flips the sign of the result. For a = (1, 0, 0) and b = (0, 1, 0) only the last
// component survives: 1 * 1 - 0 * 0 gives (0, 0, 1).
template <typename T>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, 3> cross(const vec<T, 3>& a, const vec<T, 3>& b) {
  return vec<T, 3>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                   a[0] * b[1] - a[1] * b[0]);
}

// The fourth elements of both inputs are ignored, and that of the result is set to 0.
template <typename T>
  requires ::hostsycl::detail::is_sfloat_v<T>
vec<T, 4> cross(const vec<T, 4>& a, const vec<T, 4>& b) {
  return vec<T, 4>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                   a[0] * b[1] - a[1] * b[0], T(0));
}

// For one element the length is the magnitude, without squaring it.
inline float length(float x) { return std::fabs(x); }
inline double length(double x) { return std::fabs(x); }

// The sum of squares has to fit in T: a float vec (1e20, 0) squares to 1e40, above the largest
// float, and yields infinity. That is why normalize rescales such vectors before it calls this.
template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
T length(const vec<T, N>& v) {
  return sqrt(dot(v, v));
}

inline float distance(float a, float b) { return length(a - b); }
inline double distance(double a, double b) { return length(a - b); }

// Subtracts first and measures the difference: (1, 2) and (4, 6) differ by (-3, -4), which gives
// 5.
template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
T distance(const vec<T, N>& a, const vec<T, N>& b) {
  return length(a - b);
}

// normalize(x) for one element: the sign, ±0 kept, NaN kept.
inline float normalize(float x) { return x == 0.0f || std::isnan(x) ? x : std::copysign(1.0f, x); }
// Zero and NaN have to be tested before copysign, which would turn them into 1 or -1.
inline double normalize(double x) { return x == 0.0 || std::isnan(x) ? x : std::copysign(1.0, x); }

// normalize(v) = v / length(v). A zero vector is returned unchanged, a NaN
// element makes every element NaN, infinite elements give the unit vector of
// their signs, and vectors whose squared length over- or underflows are
// rescaled by a power of two first, so the result still has unit length.
template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
vec<T, N> normalize(const vec<T, N>& v) {
  const T squared = dot(v, v);
  // Accepts only a finite, normal squared length; a subnormal one has already lost digits. NaN
  // fails both comparisons and infinity the second, so zero vectors and special values all reach
  // the slow path. The vector (3, 4) passes with 25 and becomes (0.6, 0.8).
  if (squared >= std::numeric_limits<T>::min() && squared <= std::numeric_limits<T>::max()) {
    return v / sqrt(squared);
  }
  bool all_zero = true;
  bool any_nan = false;
  bool any_inf = false;
  T largest = T(0);
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) {
    all_zero = all_zero && v[i] == T(0);
    any_nan = any_nan || std::isnan(v[i]);
    any_inf = any_inf || std::isinf(v[i]);
    // fmax skips NaN elements, but largest is used only once NaN and infinity have been ruled out.
    largest = std::fmax(largest, std::fabs(v[i]));
  }
  // The order of these tests matters. Returning v itself keeps the signs of its zeros, and NaN is
  // handled before infinity so that a vector holding both becomes NaN. What reaches the ilogb
  // below is finite and has a non-zero largest element.
  if (all_zero) return v;
  if (any_nan) return vec<T, N>(std::numeric_limits<T>::quiet_NaN());
  vec<T, N> scaled = v;
  if (any_inf) {
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) {
      // Finite elements vanish next to an infinite one but keep their sign: (inf, 5, -inf) becomes
      // (1, 0, -1), and the final division gives about (0.707, 0, -0.707).
      scaled[i] = std::isinf(v[i]) ? std::copysign(T(1), v[i]) : std::copysign(T(0), v[i]);
    }
  } else {
    // Dividing by 2^exponent puts the largest magnitude in [1, 2), so the squared length lies
    // between 1 and 16 for up to four elements. For a largest element of 1e20f the exponent is 66,
    // which leaves about 1.36. Subnormal input works too, as ilogb returns its true exponent.
    const int exponent = std::ilogb(largest);
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) scaled[i] = std::ldexp(v[i], -exponent);
  }
  // Both branches leave at least one element of magnitude 1 or more, so this length is neither
  // zero nor out of range.
  return scaled / length(scaled);
}

// The fast_ functions forward to the full versions, so they return the same values, including for
// zero, NaN and infinite input.
inline float fast_length(float x) { return length(x); }
inline double fast_length(double x) { return length(x); }
inline float fast_distance(float a, float b) { return distance(a, b); }
inline double fast_distance(double a, double b) { return distance(a, b); }
inline float fast_normalize(float x) { return normalize(x); }
inline double fast_normalize(double x) { return normalize(x); }

template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
T fast_length(const vec<T, N>& v) {
  return length(v);
}

template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
T fast_distance(const vec<T, N>& a, const vec<T, N>& b) {
  return distance(a, b);
}

template <typename T, int N>
  requires ::hostsycl::detail::is_geo_vec_v<vec<T, N>>
vec<T, N> fast_normalize(const vec<T, N>& v) {
  return normalize(v);
}

// ---------------------------------------------------------------------------
// Relational functions: bool for scalars, -1/0 per element for vecs
// ---------------------------------------------------------------------------

#define HOSTSYCL_RELATIONAL_UNARY(NAME, EXPR)                                             \
  inline bool NAME(float x) { return EXPR; }                                              \
  inline bool NAME(double x) { return EXPR; }                                             \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sfloat_v<T>                                           \
  vec<::hostsycl::detail::vec_logical_element_t<T>, N> NAME(const vec<T, N>& x) {         \
    return ::hostsycl::detail::vec_map<::hostsycl::detail::vec_logical_element_t<T>>(     \
        x, [](T e) { return ::hostsycl::detail::vec_truth<T>(NAME(e)); });                \
  }
// The scalar form returns bool, and the vec form passes that bool through vec_truth to get a mask
// element. signbit reads the sign itself, so it is true for -0.0, where a test for x < 0 is false.
// isnormal is false for zeros and subnormals as well as for infinities and NaN.
HOSTSYCL_RELATIONAL_UNARY(isnan, std::isnan(x))
HOSTSYCL_RELATIONAL_UNARY(isinf, std::isinf(x))
HOSTSYCL_RELATIONAL_UNARY(isfinite, std::isfinite(x))
HOSTSYCL_RELATIONAL_UNARY(isnormal, std::isnormal(x))
HOSTSYCL_RELATIONAL_UNARY(signbit, std::signbit(x))
#undef HOSTSYCL_RELATIONAL_UNARY

#define HOSTSYCL_RELATIONAL_BINARY(NAME, EXPR)                                            \
  inline bool NAME(float x, float y) { return EXPR; }                                     \
  inline bool NAME(double x, double y) { return EXPR; }                                   \
  template <typename T, int N>                                                            \
    requires ::hostsycl::detail::is_sfloat_v<T>                                           \
  vec<::hostsycl::detail::vec_logical_element_t<T>, N> NAME(const vec<T, N>& x,           \
                                                            const vec<T, N>& y) {         \
    return ::hostsycl::detail::vec_map<::hostsycl::detail::vec_logical_element_t<T>>(     \
        x, y, [](T a, T b) { return ::hostsycl::detail::vec_truth<T>(NAME(a, b)); });     \
  }
HOSTSYCL_RELATIONAL_BINARY(isequal, x == y)
HOSTSYCL_RELATIONAL_BINARY(isnotequal, x != y)
HOSTSYCL_RELATIONAL_BINARY(isgreater, std::isgreater(x, y))
HOSTSYCL_RELATIONAL_BINARY(isgreaterequal, std::isgreaterequal(x, y))
HOSTSYCL_RELATIONAL_BINARY(isless, std::isless(x, y))
HOSTSYCL_RELATIONAL_BINARY(islessequal, std::islessequal(x, y))
HOSTSYCL_RELATIONAL_BINARY(islessgreater, std::islessgreater(x, y))
HOSTSYCL_RELATIONAL_BINARY(isordered, !std::isunordered(x, y))
HOSTSYCL_RELATIONAL_BINARY(isunordered, std::isunordered(x, y))
#undef HOSTSYCL_RELATIONAL_BINARY

// any/all test the most significant bit of each element, as vector
// comparisons set it for true.
template <typename T, int N>
  requires(::hostsycl::detail::is_sinteger_v<T> && std::is_signed_v<T>)
bool any(const vec<T, N>& x) {
  // For a signed element, being negative is the same as having the top bit set. A positive value
  // such as 1 therefore counts as false: any of (1, 2) is false, any of (0, -1) is true.
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i)
    if (x[i] < 0) return true;
  return false;
}

template <typename T, int N>
  requires(::hostsycl::detail::is_sinteger_v<T> && std::is_signed_v<T>)
bool all(const vec<T, N>& x) {
  // Stops at the first element whose top bit is clear, so (-1, 1) gives false although both
  // elements are non-zero.
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i)
    if (!(x[i] < 0)) return false;
  return true;
}

// select(a, b, c): b where c is set, else a (the MSB of c for vecs).
template <typename T>
  requires(::hostsycl::detail::is_sfloat_v<T> || ::hostsycl::detail::is_sinteger_v<T>)
T select(T a, T b, bool c) {
  // Here c is an ordinary bool, so any non-zero value converted to it picks b, unlike the vec
  // form, where an element of 1 still picks a.
  return c ? b : a;
}

// The mask element must be as wide as the data element, for example a 32-bit integer for float and
// a 64-bit one for double. Signed and unsigned masks both qualify.
template <typename T, typename C, int N>
  requires(::hostsycl::detail::is_sinteger_v<C> && sizeof(C) == sizeof(T))
vec<T, N> select(const vec<T, N>& a, const vec<T, N>& b, const vec<C, N>& c) {
  vec<T, N> out;
  HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) {
    // Shifting as unsigned leaves just the top bit, so the result is 0 or 1. For a 32-bit mask the
    // shift is 31: -1 gives 1 and picks b, while 1 gives 0 and picks a.
    const bool msb = (static_cast<std::make_unsigned_t<C>>(c[i]) >> (8 * sizeof(C) - 1)) != 0;
    out[i] = msb ? b[i] : a[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// native:: and half_precision:: variants: on the host they are the full
// precision functions.
// ---------------------------------------------------------------------------

#define HOSTSYCL_FAST_VARIANTS(NS)                                                        \
  namespace NS {                                                                          \
  inline float exp(float x) { return sycl::exp(x); }                                      \
  inline float exp2(float x) { return sycl::exp2(x); }                                    \
  inline float exp10(float x) { return sycl::exp10(x); }                                  \
  inline float log(float x) { return sycl::log(x); }                                      \
  inline float log2(float x) { return sycl::log2(x); }                                    \
  inline float log10(float x) { return sycl::log10(x); }                                  \
  inline float sqrt(float x) { return sycl::sqrt(x); }                                    \
  inline float rsqrt(float x) { return sycl::rsqrt(x); }                                  \
  inline float sin(float x) { return sycl::sin(x); }                                      \
  inline float cos(float x) { return sycl::cos(x); }                                      \
  inline float tan(float x) { return sycl::tan(x); }                                      \
  inline float recip(float x) { return 1.0f / x; }                                        \
  inline float divide(float x, float y) { return x / y; }                                 \
  inline float powr(float x, float y) { return sycl::powr(x, y); }                        \
  template <int N> vec<float, N> exp(const vec<float, N>& x) { return sycl::exp(x); }     \
  template <int N> vec<float, N> exp2(const vec<float, N>& x) { return sycl::exp2(x); }   \
  template <int N> vec<float, N> exp10(const vec<float, N>& x) { return sycl::exp10(x); } \
  template <int N> vec<float, N> log(const vec<float, N>& x) { return sycl::log(x); }     \
  template <int N> vec<float, N> log2(const vec<float, N>& x) { return sycl::log2(x); }   \
  template <int N> vec<float, N> log10(const vec<float, N>& x) { return sycl::log10(x); } \
  template <int N> vec<float, N> sqrt(const vec<float, N>& x) { return sycl::sqrt(x); }   \
  template <int N> vec<float, N> rsqrt(const vec<float, N>& x) { return sycl::rsqrt(x); } \
  template <int N> vec<float, N> sin(const vec<float, N>& x) { return sycl::sin(x); }     \
  template <int N> vec<float, N> cos(const vec<float, N>& x) { return sycl::cos(x); }     \
  template <int N> vec<float, N> tan(const vec<float, N>& x) { return sycl::tan(x); }     \
  template <int N> vec<float, N> recip(const vec<float, N>& x) { return 1.0f / x; }       \
  template <int N>                                                                        \
  vec<float, N> divide(const vec<float, N>& x, const vec<float, N>& y) {                  \
    return x / y;                                                                         \
  }                                                                                       \
  template <int N>                                                                        \
  vec<float, N> powr(const vec<float, N>& x, const vec<float, N>& y) {                    \
    return sycl::powr(x, y);                                                              \
  }                                                                                       \
  }
// The generated bodies write sycl:: in front of each call because the names declared in the nested
// namespace hide the outer ones, and an unqualified exp(x) would call itself. Scalars exist for
// float only, so a double argument is converted to float first. recip and divide have no
// counterpart outside and are plain divisions.
HOSTSYCL_FAST_VARIANTS(native)
HOSTSYCL_FAST_VARIANTS(half_precision)
#undef HOSTSYCL_FAST_VARIANTS

}  // namespace sycl
