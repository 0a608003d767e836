/*
 * Supplies binary function objects and a compile-time lookup of their identity values, the
 * starting values that leave the other operand unchanged. Each operator has a typed form and a
 * void form that deduces its operands. The traits first map an operator type to a family number,
 * then choose by that number and the accumulator type, so plus<> and plus<int> are treated alike.
 */
#pragma once
#include <cstdint>
#include <limits>
#include <type_traits>

namespace sycl {

template <typename T = void>
struct plus {
  // The result is converted back to T: with std::uint8_t, 200 + 100 gives 44, whereas plus<> on
  // the same operands gives the int 300.
  constexpr T operator()(const T& x, const T& y) const { return x + y; }
};
template <>
struct plus<void> {
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return x + y;
  }
};
template <typename T = void>
struct multiplies {
  constexpr T operator()(const T& x, const T& y) const { return x * y; }
};
template <>
struct multiplies<void> {
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return x * y;
  }
};
template <typename T = void>
struct bit_and {
  constexpr T operator()(const T& x, const T& y) const { return x & y; }
};
template <>
struct bit_and<void> {
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return x & y;
  }
};
template <typename T = void>
struct bit_or {
  constexpr T operator()(const T& x, const T& y) const { return x | y; }
};
template <>
struct bit_or<void> {
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return x | y;
  }
};
template <typename T = void>
struct bit_xor {
  constexpr T operator()(const T& x, const T& y) const { return x ^ y; }
};
template <>
struct bit_xor<void> {
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return x ^ y;
  }
};
template <typename T = void>
struct logical_and {
  // Both operands are evaluated before the call, so the built-in short circuit does not skip work
  // at the call site.
  constexpr bool operator()(const T& x, const T& y) const { return x && y; }
};
template <>
struct logical_and<void> {
  template <typename T, typename U>
  constexpr bool operator()(T&& x, U&& y) const {
    return x && y;
  }
};
template <typename T = void>
struct logical_or {
  constexpr bool operator()(const T& x, const T& y) const { return x || y; }
};
template <>
struct logical_or<void> {
  template <typename T, typename U>
  constexpr bool operator()(T&& x, U&& y) const {
    return x || y;
  }
};
template <typename T = void>
struct minimum {
  // Returns x on a tie, and also when either operand is NaN, because the comparison is then false.
  constexpr T operator()(const T& x, const T& y) const { return y < x ? y : x; }
};
template <>
struct minimum<void> {
  // Mixed operand types meet in their common type: 1 and 2.5 give the double 1.0. The auto return
  // type yields a value, so no reference to a temporary escapes.
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return y < x ? y : x;
  }
};
template <typename T = void>
struct maximum {
  constexpr T operator()(const T& x, const T& y) const { return x < y ? y : x; }
};
template <>
struct maximum<void> {
  template <typename T, typename U>
  constexpr auto operator()(T&& x, U&& y) const {
    return x < y ? y : x;
  }
};

namespace detail_identity {
// Left without an id on purpose of detection: family() tests whether the member exists.
template <typename Op>
struct op_family {};
// Numbers are tied to the tests in the traits below; 3 to 5 must remain the bitwise operators,
// which are checked as a range.
template <typename T> struct op_family<plus<T>> { static constexpr int id = 1; };
template <typename T> struct op_family<multiplies<T>> { static constexpr int id = 2; };
template <typename T> struct op_family<bit_and<T>> { static constexpr int id = 3; };
template <typename T> struct op_family<bit_or<T>> { static constexpr int id = 4; };
template <typename T> struct op_family<bit_xor<T>> { static constexpr int id = 5; };
template <typename T> struct op_family<logical_and<T>> { static constexpr int id = 6; };
template <typename T> struct op_family<logical_or<T>> { static constexpr int id = 7; };
template <typename T> struct op_family<minimum<T>> { static constexpr int id = 8; };
template <typename T> struct op_family<maximum<T>> { static constexpr int id = 9; };

// Gives 0 for any other callable, such as a lambda, and also for a const-qualified operator type,
// which the specializations do not match.
template <typename Op, typename T>
constexpr int family() {
  if constexpr (requires { op_family<Op>::id; }) return op_family<Op>::id;
  else return 0;
}
}  // namespace detail_identity

template <typename BinaryOperation, typename AccumulatorT>
struct has_known_identity
    : std::bool_constant<[] {
        constexpr int f = detail_identity::family<BinaryOperation, AccumulatorT>();
        // The accumulator type decides too: bit_and with float has no known identity, and
        // logical_and has one only for exactly bool, not int.
        if constexpr (f == 1 || f == 2) return std::is_arithmetic_v<AccumulatorT>;
        else if constexpr (f >= 3 && f <= 5) return std::is_integral_v<AccumulatorT>;
        else if constexpr (f == 6 || f == 7) return std::is_same_v<AccumulatorT, bool>;
        else if constexpr (f == 8 || f == 9) return std::is_arithmetic_v<AccumulatorT>;
        else return false;
      }()> {};
template <typename BinaryOperation, typename AccumulatorT>
inline constexpr bool has_known_identity_v = has_known_identity<BinaryOperation, AccumulatorT>::value;

// Check has_known_identity first: an unknown operator still yields AccumulatorT{} here, which need
// not be an identity.
template <typename BinaryOperation, typename AccumulatorT>
struct known_identity {
  static constexpr AccumulatorT value = [] {
    constexpr int f = detail_identity::family<BinaryOperation, AccumulatorT>();
    using L = std::numeric_limits<AccumulatorT>;
    // The outer cast for bit_and undoes integer promotion: for std::uint8_t, ~0 is the int -1 and
    // becomes 255. Minimum starts from infinity, or from max() where there is none, such as
    // 2147483647 for a 32-bit int. Maximum uses lowest(), since min() of a floating type is a
    // small positive number.
    if constexpr (f == 1 || f == 4 || f == 5) return AccumulatorT(0);
    else if constexpr (f == 2) return AccumulatorT(1);
    else if constexpr (f == 3) return AccumulatorT(~AccumulatorT(0));
    else if constexpr (f == 6) return true;
    else if constexpr (f == 7) return false;
    else if constexpr (f == 8) return L::has_infinity ? L::infinity() : L::max();
    else if constexpr (f == 9) return L::has_infinity ? -L::infinity() : L::lowest();
    else return AccumulatorT{};
  }();
};
template <typename BinaryOperation, typename AccumulatorT>
inline constexpr AccumulatorT known_identity_v = known_identity<BinaryOperation, AccumulatorT>::value;

}  // namespace sycl
