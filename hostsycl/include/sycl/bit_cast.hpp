/*
 * Reinterprets a value's bits as another trivially copyable type of equal size, by forwarding to
 * std::bit_cast.
 */
#pragma once
#include <bit>
#include <type_traits>

namespace sycl {
template <typename To, typename From>
  requires(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>)
constexpr To bit_cast(const From& from) noexcept {
  return std::bit_cast<To>(from);
}
}  // namespace sycl
