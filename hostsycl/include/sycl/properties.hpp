/*
 * Turns SYCL property objects into bits. The property types are empty tags whose static kind gives
 * a bit position; property_list folds the kinds it is constructed with into one 32-bit word.
 * Queries test that word and, where a property object is wanted, build a fresh tag, so argument
 * order and repeats leave no trace.
 */
#pragma once
#include <cstdint>
#include <type_traits>

#include "exception.hpp"

namespace hostsycl::detail {
// Every property the runtime knows carries no data, so a list is a bit set.
enum class property_kind : std::uint32_t {
  // The values are shift counts in property_list::bit, so they must stay distinct and below 32.
  queue_in_order = 0,
  queue_enable_profiling,
  buffer_use_host_ptr,
  buffer_use_mutex,
  buffer_context_bound,
  no_init,
  reduction_initialize_to_identity,
};
}  // namespace hostsycl::detail

namespace sycl {

namespace property {
namespace queue {
struct in_order {
  static constexpr auto kind = hostsycl::detail::property_kind::queue_in_order;
};
struct enable_profiling {
  static constexpr auto kind = hostsycl::detail::property_kind::queue_enable_profiling;
};
}  // namespace queue
namespace buffer {
struct use_host_ptr {
  static constexpr auto kind = hostsycl::detail::property_kind::buffer_use_host_ptr;
};
}  // namespace buffer
struct no_init {
  static constexpr auto kind = hostsycl::detail::property_kind::no_init;
};
namespace reduction {
struct initialize_to_identity {
  static constexpr auto kind = hostsycl::detail::property_kind::reduction_initialize_to_identity;
};
}  // namespace reduction
}  // namespace property

inline constexpr property::no_init no_init{};

template <typename T>
struct is_property : std::bool_constant<requires { T::kind; }> {};
template <typename T>
inline constexpr bool is_property_v = is_property<T>::value;

class property_list {
 public:
  property_list() = default;
  // The fold starts from 0u, so an empty pack still compiles; in_order with enable_profiling gives
  // 1 | 2 = 3.
  template <typename... Props>
    requires(is_property_v<std::remove_cvref_t<Props>> && ...)
  property_list(Props&&...) : bits_((0u | ... | bit(std::remove_cvref_t<Props>::kind))) {}

  template <typename Prop>
  bool has_property() const noexcept {
    return (bits_ & bit(Prop::kind)) != 0;
  }
  template <typename Prop>
  Prop get_property() const {
    // An absent property throws errc::invalid, so callers test has_property first when it is
    // optional.
    if (!has_property<Prop>()) throw exception(make_error_code(errc::invalid), "property not in list");
    return Prop{};
  }

 private:
  static constexpr std::uint32_t bit(hostsycl::detail::property_kind k) {
    return 1u << static_cast<std::uint32_t>(k);
  }
  std::uint32_t bits_ = 0;
};

}  // namespace sycl
