// sycl::vec<T, N> for the host runtime: a fixed-size, trivially copyable
// short vector with element-wise operators. A 3-element vector occupies the
// storage of a 4-element one, as device code expects.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

// A vector's element loops unroll: a kernel looping over many vectors then
// vectorises across them instead of meeting an inner loop.
#define HOSTSYCL_UNROLL _Pragma("GCC unroll 16")

namespace sycl {

// Has an effect just for floating-point to integer conversion; see convert_element.
enum class rounding_mode { automatic, rte, rtz, rtp, rtn };

// Declared ahead of its definition so that the traits below can name it.
template <typename T, int N>
class vec;

}  // namespace sycl

namespace hostsycl::detail {

// bool is excluded even though it is arithmetic. The cv-qualifiers are stripped so that const bool
// is caught too.
template <typename T>
inline constexpr bool is_vec_element_v =
    std::is_arithmetic_v<T> && !std::is_same_v<std::remove_cv_t<T>, bool>;

// Gives float3 a storage of four floats, 16 bytes, while its element count stays 3.
constexpr int vec_storage_count(int n) { return n == 3 ? 4 : n; }

// Comparisons yield a signed integer vector of the element's width.
template <std::size_t Bytes>
struct signed_int_of_size;
// An element size other than 1, 2, 4 or 8 finds just the undeclared-body primary template and
// fails to compile.
template <> struct signed_int_of_size<1> { using type = std::int8_t; };
template <> struct signed_int_of_size<2> { using type = std::int16_t; };
template <> struct signed_int_of_size<4> { using type = std::int32_t; };
template <> struct signed_int_of_size<8> { using type = std::int64_t; };

// float maps to int32_t and uint8_t to int8_t, so a comparison mask has the same lane width as its
// operands and can be reinterpreted with as().
template <typename T>
using vec_logical_element_t = typename signed_int_of_size<sizeof(T)>::type;

template <typename T>
struct is_vec : std::false_type {};
template <typename T, int N>
struct is_vec<sycl::vec<T, N>> : std::true_type {};
// Strips references and cv-qualifiers first, so it can be asked about deduced argument types
// directly.
template <typename T>
inline constexpr bool is_vec_v = is_vec<std::remove_cvref_t<T>>::value;

// Number of elements an argument of the element-list constructor supplies.
template <typename T, typename Arg>
constexpr int vec_arg_count() {
  using A = std::remove_cvref_t<Arg>;
  // The branch must be if constexpr, because A::size() does not exist for a scalar. A
  // three-element vec counts as 3, not as its four storage slots.
  if constexpr (is_vec_v<A>) {
    return A::size();
  } else {
    return 1;
  }
}

template <typename T, typename Arg>
constexpr bool is_vec_ctor_arg() {
  using A = std::remove_cvref_t<Arg>;
  if constexpr (is_vec_v<A>) {
    // A vec argument must have exactly the target's element type, while a scalar merely has to
    // convert. So float4(float3, 1) is accepted with an int, but float4(int3, 1.f) is not.
    return std::is_same_v<typename A::element_type, T>;
  } else {
    return std::is_convertible_v<A, T>;
  }
}

// The mode matters when From is floating and To is an integer. For -2.5, rte, rtp and rtz give -2
// and rtn gives -3. Other pairs go through a plain cast and ignore the mode.
template <typename To, typename From>
To convert_element(From value, sycl::rounding_mode mode) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    From rounded;
    switch (mode) {
      // nearbyint follows the current floating-point environment, so this is round-half-to-even as
      // long as the default rounding mode is in force.
      case sycl::rounding_mode::rte: rounded = std::nearbyint(value); break;
      case sycl::rounding_mode::rtp: rounded = std::ceil(value); break;
      case sycl::rounding_mode::rtn: rounded = std::floor(value); break;
      default: rounded = std::trunc(value); break;  // automatic and rtz truncate
    }
    // Out-of-range values and NaN would be undefined behaviour in a cast;
    // they saturate (NaN to 0) instead.
    if (std::isnan(rounded)) return To(0);
    // Catches negative input for unsigned targets as well: -1.0f to uint8_t gives 0.
    if (rounded <= static_cast<From>(std::numeric_limits<To>::lowest())) {
      return std::numeric_limits<To>::lowest();
    }
    // Must be >= and not >. The int32_t maximum, 2147483647, becomes 2147483648 as a float, so a
    // value equal to the converted limit is already too large for the cast.
    if (rounded >= static_cast<From>(std::numeric_limits<To>::max())) {
      return std::numeric_limits<To>::max();
    }
    return static_cast<To>(rounded);
  } else {
    // Integer narrowing wraps and does not saturate: an int of 300 becomes 44 as uint8_t, whereas
    // 300.0f becomes 255 through the branch above.
    return static_cast<To>(value);
  }
}

}  // namespace hostsycl::detail

namespace sycl {

// The alignment equals the full storage size: 16 bytes for float3 and float4, 64 for float16.
// Memory that holds vecs must honour it, including raw buffers cast to a vec pointer.
template <typename T, int N>
class alignas(sizeof(T) * ::hostsycl::detail::vec_storage_count(N)) vec {
  static_assert(::hostsycl::detail::is_vec_element_v<T>, "vec elements must be arithmetic types");
  static_assert(N == 1 || N == 2 || N == 3 || N == 4 || N == 8 || N == 16,
                "vec supports 1, 2, 3, 4, 8 or 16 elements");

  // The number of slots held, which differs from N just for three elements. Loops over elements
  // run to N, so the fourth slot is not part of the arithmetic.
  static constexpr int storage_count = ::hostsycl::detail::vec_storage_count(N);
  static constexpr bool is_integral = std::is_integral_v<T>;
  using logical_t = ::hostsycl::detail::vec_logical_element_t<T>;

 public:
  using element_type = T;
  using value_type = T;

  // Clears the padding slot too, so a three-element vec has a defined value there when as() copies
  // the whole storage.
  constexpr vec() : data_{} {}
  constexpr vec(const vec&) = default;
  // Assignment only to lvalues: swizzles return copies, and v.xy() = ... must
  // not compile into a silent no-op.
  constexpr vec& operator=(const vec&) & = default;

  // Explicit, so a scalar does not silently turn into a vec in a function call; the operators have
  // their own scalar overloads. Clearing data_ first leaves the padding slot at zero.
  explicit constexpr vec(const T& value) : data_{} {
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) data_[i] = value;
  }

  // Element list: scalars and smaller vecs whose element counts add up to N.
  template <typename... Args>
    requires(sizeof...(Args) >= 2 && (::hostsycl::detail::is_vec_ctor_arg<T, Args>() && ...) &&
             (::hostsycl::detail::vec_arg_count<T, Args>() + ...) == N)
  constexpr vec(const Args&... args) : data_{} {
    // append advances pos by reference, and the comma fold runs left to right. For
    // float4(float2(1, 2), 3, 4) pos goes 0, 2, 3, 4. The constraint on the counts guarantees that
    // it ends at N.
    int pos = 0;
    (append(pos, args), ...);
  }

  // Needed for v = 0.f, because the broadcasting constructor is explicit. The padding slot keeps
  // its value.
  constexpr vec& operator=(const T& value) & {
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) data_[i] = value;
    return *this;
  }

  // Lets a one-element vec stand in for its scalar; longer vecs have no such conversion.
  constexpr operator T() const requires(N == 1) { return data_[0]; }

  // The element count, not the slot count: for float3 size() is 3 while byte_size() is 16.
  static constexpr std::size_t size() noexcept { return N; }
  static constexpr std::size_t byte_size() noexcept { return sizeof(T) * storage_count; }
  static constexpr std::size_t get_count() noexcept { return size(); }
  static constexpr std::size_t get_size() noexcept { return byte_size(); }

  // The index is not checked and must lie in 0 to N - 1. On a three-element vec, index 3 would
  // reach the padding slot.
  constexpr T& operator[](int i) { return data_[i]; }
  constexpr const T& operator[](int i) const { return data_[i]; }

  // These return references, so v.x() = 1 writes to the vec. The constraints make a missing
  // element a compile error, such as w() on a float3.
  constexpr T& x() requires(N <= 4) { return data_[0]; }
  constexpr const T& x() const requires(N <= 4) { return data_[0]; }
  constexpr T& y() requires(N >= 2 && N <= 4) { return data_[1]; }
  constexpr const T& y() const requires(N >= 2 && N <= 4) { return data_[1]; }
  constexpr T& z() requires(N >= 3 && N <= 4) { return data_[2]; }
  constexpr const T& z() const requires(N >= 3 && N <= 4) { return data_[2]; }
  constexpr T& w() requires(N == 4) { return data_[3]; }
  constexpr const T& w() const requires(N == 4) { return data_[3]; }

  // Colour names for the same elements: b() and z() refer to the same slot.
  constexpr T& r() requires(N <= 4) { return data_[0]; }
  constexpr const T& r() const requires(N <= 4) { return data_[0]; }
  constexpr T& g() requires(N >= 2 && N <= 4) { return data_[1]; }
  constexpr const T& g() const requires(N >= 2 && N <= 4) { return data_[1]; }
  constexpr T& b() requires(N >= 3 && N <= 4) { return data_[2]; }
  constexpr const T& b() const requires(N >= 3 && N <= 4) { return data_[2]; }
  constexpr T& a() requires(N == 4) { return data_[3]; }
  constexpr const T& a() const requires(N == 4) { return data_[3]; }

  // General swizzle: a new vec of the chosen elements, by value.
  template <int... Indexes>
    requires(sizeof...(Indexes) >= 1 && ((Indexes >= 0 && Indexes < N) && ...))
  constexpr vec<T, static_cast<int>(sizeof...(Indexes))> swizzle() const {
    // Indexes may repeat or reorder: (5, 6, 7).swizzle<2, 0>() is (7, 5). They are checked against
    // N, so the padding slot cannot be selected.
    vec<T, static_cast<int>(sizeof...(Indexes))> result;
    int pos = 0;
    ((result[pos++] = data_[Indexes]), ...);
    return result;
  }

  // Each named swizzle is a copy, unlike the single-element accessors, so changing the result
  // leaves the source vec as it was.
  constexpr vec<T, 2> xy() const requires(N >= 2 && N <= 4) { return swizzle<0, 1>(); }
  constexpr vec<T, 2> yx() const requires(N >= 2 && N <= 4) { return swizzle<1, 0>(); }
  constexpr vec<T, 2> xz() const requires(N >= 3 && N <= 4) { return swizzle<0, 2>(); }
  constexpr vec<T, 2> yz() const requires(N >= 3 && N <= 4) { return swizzle<1, 2>(); }
  constexpr vec<T, 2> zw() const requires(N == 4) { return swizzle<2, 3>(); }
  constexpr vec<T, 3> xyz() const requires(N >= 3 && N <= 4) { return swizzle<0, 1, 2>(); }
  constexpr vec<T, 3> zyx() const requires(N >= 3 && N <= 4) { return swizzle<2, 1, 0>(); }
  constexpr vec<T, 4> xyzw() const requires(N == 4) { return swizzle<0, 1, 2, 3>(); }
  constexpr vec<T, 2> rg() const requires(N >= 2 && N <= 4) { return swizzle<0, 1>(); }
  constexpr vec<T, 3> rgb() const requires(N >= 3 && N <= 4) { return swizzle<0, 1, 2>(); }
  constexpr vec<T, 4> rgba() const requires(N == 4) { return swizzle<0, 1, 2, 3>(); }

  // The length is N / 2 rounded up, so three elements give (x, y) and eight give the first four.
  constexpr vec<T, (N + 1) / 2> lo() const requires(N >= 2) {
    vec<T, (N + 1) / 2> result;
    for (int i = 0; i < (N + 1) / 2; ++i) result[i] = data_[i];
    return result;
  }
  constexpr vec<T, (N + 1) / 2> hi() const requires(N >= 2) {
    // For three elements the upper half is (z, undefined); we give (z, 0).
    vec<T, (N + 1) / 2> result;
    for (int i = 0; i < (N + 1) / 2; ++i) {
      // With N = 3 src takes the values 2 and 3. The second is not below N, so zero is used and
      // the padding slot is not read.
      const int src = (N + 1) / 2 + i;
      result[i] = src < N ? data_[src] : T{};
    }
    return result;
  }

  // Converts by value, in contrast to as(), which keeps the bits. Mode reaches convert_element for
  // each lane, and out-of-range floating-point lanes saturate there.
  template <typename U, rounding_mode Mode = rounding_mode::automatic>
  vec<U, N> convert() const {
    vec<U, N> result;
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) result[i] = ::hostsycl::detail::convert_element<U>(data_[i], Mode);
    return result;
  }

  // Reinterprets the storage (padding element included for three elements).
  template <typename AsT>
    requires(::hostsycl::detail::is_vec_v<AsT>)
  AsT as() const {
    // Sizes are compared with padding included, so float3 can be viewed as int4, both being 16
    // bytes. On IEEE floats, a lane holding 1.0f reads as 1065353216 in int32_t.
    static_assert(sizeof(AsT) == sizeof(vec), "as() needs vecs of the same byte size");
    return std::bit_cast<AsT>(*this);
  }

  // ---- unary operators ----
  friend constexpr vec operator+(const vec& v) { return v; }
  // Small integers are promoted to int before negation and the cast brings them back, so for
  // int8_t the value -128 becomes 128 and wraps to -128 again.
  friend constexpr vec operator-(const vec& v) {
    vec r;
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) r[i] = static_cast<T>(-v[i]);
    return r;
  }
  // The cast drops the upper bits that promotion to int added: for uint8_t, 15 becomes 240.
  friend constexpr vec operator~(const vec& v) requires is_integral {
    vec r;
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) r[i] = static_cast<T>(~v[i]);
    return r;
  }
  // True is -1, with every bit set, as in the comparisons: (0, 2, 0) gives (-1, 0, -1). A NaN lane
  // does not equal zero and gives 0.
  friend constexpr vec<logical_t, N> operator!(const vec& v) {
    vec<logical_t, N> r;
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) r[i] = v[i] == T(0) ? logical_t(-1) : logical_t(0);
    return r;
  }

  constexpr vec& operator++() {
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) ++data_[i];
    return *this;
  }
  constexpr vec& operator--() {
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) --data_[i];
    return *this;
  }
  // The postfix form copies the vec first and returns that copy; the increment itself is delegated
  // to the prefix form.
  constexpr vec operator++(int) {
    vec old = *this;
    ++*this;
    return old;
  }
  constexpr vec operator--(int) {
    vec old = *this;
    --*this;
    return old;
  }

  // ---- binary arithmetic: hidden friends, so scalars convert to T ----
#define HOSTSYCL_VEC_BINARY_OP(OP, CONSTRAINT)                                         \
  friend constexpr vec operator OP(const vec& l, const vec& r) CONSTRAINT {            \
    vec out;                                                                           \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = static_cast<T>(l[i] OP r[i]); \
    return out;                                                                        \
  }                                                                                    \
  friend constexpr vec operator OP(const vec& l, const T& r) CONSTRAINT {              \
    vec out;                                                                           \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = static_cast<T>(l[i] OP r);    \
    return out;                                                                        \
  }                                                                                    \
  friend constexpr vec operator OP(const T& l, const vec& r) CONSTRAINT {              \
    vec out;                                                                           \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = static_cast<T>(l OP r[i]);    \
    return out;                                                                        \
  }                                                                                    \
  friend constexpr vec& operator OP##=(vec& l, const vec& r) CONSTRAINT {              \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) l[i] = static_cast<T>(l[i] OP r[i]);   \
    return l;                                                                          \
  }                                                                                    \
  friend constexpr vec& operator OP##=(vec& l, const T& r) CONSTRAINT {                \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) l[i] = static_cast<T>(l[i] OP r);      \
    return l;                                                                          \
  }

  // An empty second argument admits floating-point elements; the operators from % on are limited
  // to integers. Results are cast back to T, so uint8_t 200 + 100 gives 44. The scalar rules hold
  // in each lane: integer division by zero and out-of-range shift counts are undefined. Compound
  // forms bind to an lvalue, so they reject a swizzle's temporary.
  HOSTSYCL_VEC_BINARY_OP(+, )
  HOSTSYCL_VEC_BINARY_OP(-, )
  HOSTSYCL_VEC_BINARY_OP(*, )
  HOSTSYCL_VEC_BINARY_OP(/, )
  HOSTSYCL_VEC_BINARY_OP(%, requires is_integral)
  HOSTSYCL_VEC_BINARY_OP(&, requires is_integral)
  HOSTSYCL_VEC_BINARY_OP(|, requires is_integral)
  HOSTSYCL_VEC_BINARY_OP(^, requires is_integral)
  HOSTSYCL_VEC_BINARY_OP(<<, requires is_integral)
  HOSTSYCL_VEC_BINARY_OP(>>, requires is_integral)
#undef HOSTSYCL_VEC_BINARY_OP

  // ---- comparisons and logic: -1 for true, 0 for false, per element ----
#define HOSTSYCL_VEC_LOGICAL_OP(OP)                                                                     \
  friend constexpr vec<logical_t, N> operator OP(const vec& l, const vec& r) {                          \
    vec<logical_t, N> out;                                                                              \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = (l[i] OP r[i]) ? logical_t(-1) : logical_t(0); \
    return out;                                                                                         \
  }                                                                                                     \
  friend constexpr vec<logical_t, N> operator OP(const vec& l, const T& r) {                            \
    vec<logical_t, N> out;                                                                              \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = (l[i] OP r) ? logical_t(-1) : logical_t(0);    \
    return out;                                                                                         \
  }                                                                                                     \
  friend constexpr vec<logical_t, N> operator OP(const T& l, const vec& r) {                            \
    vec<logical_t, N> out;                                                                              \
    HOSTSYCL_UNROLL for (int i = 0; i < N; ++i) out[i] = (l OP r[i]) ? logical_t(-1) : logical_t(0);    \
    return out;                                                                                         \
  }

  HOSTSYCL_VEC_LOGICAL_OP(==)
  HOSTSYCL_VEC_LOGICAL_OP(!=)
  HOSTSYCL_VEC_LOGICAL_OP(<)
  HOSTSYCL_VEC_LOGICAL_OP(>)
  HOSTSYCL_VEC_LOGICAL_OP(<=)
  HOSTSYCL_VEC_LOGICAL_OP(>=)
  HOSTSYCL_VEC_LOGICAL_OP(&&)
  HOSTSYCL_VEC_LOGICAL_OP(||)
#undef HOSTSYCL_VEC_LOGICAL_OP

 private:
  // Writes one constructor argument at pos and moves pos past it, so the next argument continues
  // from there.
  template <typename Arg>
  constexpr void append(int& pos, const Arg& arg) {
    if constexpr (::hostsycl::detail::is_vec_v<Arg>) {
      // Stops at size(), so the padding of a three-element argument is skipped: in float4(float3,
      // 1.f) the scalar lands in slot 3.
      for (std::size_t i = 0; i < Arg::size(); ++i) data_[pos++] = arg[static_cast<int>(i)];
    } else {
      // The explicit cast lets an int or a double be given for a float element without a narrowing
      // error.
      data_[pos++] = static_cast<T>(arg);
    }
  }

  // The sole data member. It makes copies plain byte copies, which std::bit_cast in as() requires;
  // a member with its own copy logic would break that.
  T data_[storage_count];
};

// Deduction from an element list of one scalar type: vec{1.f, 2.f, 3.f}.
template <typename T, typename... U>
  requires(::hostsycl::detail::is_vec_element_v<T> && (std::is_same_v<T, U> && ...))
vec(T, U...) -> vec<T, 1 + sizeof...(U)>;

using char2 = vec<std::int8_t, 2>;
using char3 = vec<std::int8_t, 3>;
using char4 = vec<std::int8_t, 4>;
using char8 = vec<std::int8_t, 8>;
using char16 = vec<std::int8_t, 16>;
using uchar2 = vec<std::uint8_t, 2>;
using uchar3 = vec<std::uint8_t, 3>;
using uchar4 = vec<std::uint8_t, 4>;
using uchar8 = vec<std::uint8_t, 8>;
using uchar16 = vec<std::uint8_t, 16>;
using short2 = vec<std::int16_t, 2>;
using short3 = vec<std::int16_t, 3>;
using short4 = vec<std::int16_t, 4>;
using short8 = vec<std::int16_t, 8>;
using short16 = vec<std::int16_t, 16>;
using ushort2 = vec<std::uint16_t, 2>;
using ushort3 = vec<std::uint16_t, 3>;
using ushort4 = vec<std::uint16_t, 4>;
using ushort8 = vec<std::uint16_t, 8>;
using ushort16 = vec<std::uint16_t, 16>;
using int2 = vec<std::int32_t, 2>;
using int3 = vec<std::int32_t, 3>;
using int4 = vec<std::int32_t, 4>;
using int8 = vec<std::int32_t, 8>;
using int16 = vec<std::int32_t, 16>;
using uint2 = vec<std::uint32_t, 2>;
using uint3 = vec<std::uint32_t, 3>;
using uint4 = vec<std::uint32_t, 4>;
using uint8 = vec<std::uint32_t, 8>;
using uint16 = vec<std::uint32_t, 16>;
using long2 = vec<std::int64_t, 2>;
using long3 = vec<std::int64_t, 3>;
using long4 = vec<std::int64_t, 4>;
using long8 = vec<std::int64_t, 8>;
using long16 = vec<std::int64_t, 16>;
using ulong2 = vec<std::uint64_t, 2>;
using ulong3 = vec<std::uint64_t, 3>;
using ulong4 = vec<std::uint64_t, 4>;
using ulong8 = vec<std::uint64_t, 8>;
using ulong16 = vec<std::uint64_t, 16>;
using float2 = vec<float, 2>;
using float3 = vec<float, 3>;
using float4 = vec<float, 4>;
using float8 = vec<float, 8>;
using float16 = vec<float, 16>;
using double2 = vec<double, 2>;
using double3 = vec<double, 3>;
using double4 = vec<double, 4>;
using double8 = vec<double, 8>;
using double16 = vec<double, 16>;

}  // namespace sycl
