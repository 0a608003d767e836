/*
 * Provides the handle types for devices, platforms and contexts. Each holds a shared_ptr to an
 * implementation object, so copies refer to the same object, and equality and hashing go by that
 * pointer. A selector is a callable that scores devices: the device constructor wraps it and hands
 * it to select, and the platform constructor goes through a device to reach its platform. Device
 * and platform queries read a description obtained from describe and pick the result at compile
 * time from Param, while context queries call the context's own getters. Among the get_info
 * templates, only the device one calls check_query first, which can throw.
 */
#pragma once
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "exception.hpp"
#include "info.hpp"
#include "properties.hpp"

namespace hostsycl::detail {
// Lets the inline query templates read plain data without needing the definition of device_impl.
// The result is a reference, and get_info reads it while its handle still holds the impl.
HOSTSYCL_EXPORT const device_description& describe(const device_impl&) noexcept;
// Throws the injected sycl::exception when a fault is set on this query.
HOSTSYCL_EXPORT void check_query(const device_impl&, device_query);
// Backs the name, vendor and version queries of platform::get_info; profile and extensions are
// constants there and do not come from this struct.
struct platform_info {
  std::string name, vendor, version;
  sycl::backend backend;
};
HOSTSYCL_EXPORT const platform_info& describe(const platform_impl&) noexcept;
}  // namespace hostsycl::detail

namespace sycl {

class HOSTSYCL_EXPORT device {
 public:
  device();
  // The constraint keeps this template out of overload resolution for arguments that cannot be
  // called with a device, such as another device or a shared_ptr to an impl.
  template <typename Selector>
    requires std::is_invocable_r_v<int, const Selector&, const device&>
  explicit device(const Selector& selector);

  bool is_cpu() const;
  bool is_gpu() const;
  bool is_accelerator() const;
  platform get_platform() const;
  backend get_backend() const noexcept;
  bool has(aspect asp) const;
  // Defined after platform, because one branch returns get_platform() by value and needs the
  // complete type.
  template <typename Param>
  typename Param::return_type get_info() const;

  static std::vector<device> get_devices(info::device_type type = info::device_type::all);

  // Compares identity, not description: two handles are equal only when they share one impl, even
  // if separate impls report the same name and vendor.
  friend bool operator==(const device& a, const device& b) { return a.impl_ == b.impl_; }

  // Wraps an existing impl without checking it. The pointer must be non-null before get_info is
  // called, which dereferences it; comparison and hashing use only the pointer value.
  explicit device(std::shared_ptr<hostsycl::detail::device_impl> impl) : impl_(std::move(impl)) {}
  // Returns a reference to the handle's own member, so copy the shared_ptr to keep the impl alive
  // beyond the handle.
  const std::shared_ptr<hostsycl::detail::device_impl>& impl() const noexcept { return impl_; }

 private:
  // Takes a std::function rather than a template parameter, so one non-template function can serve
  // every selector type.
  static device select(const std::function<int(const device&)>& selector);
  std::shared_ptr<hostsycl::detail::device_impl> impl_;
};

class HOSTSYCL_EXPORT platform {
 public:
  platform();
  // Scores devices, not platforms: a temporary device is built from the selector and its platform
  // is copied or moved into this handle. An exception from that device construction passes
  // through.
  template <typename Selector>
    requires std::is_invocable_r_v<int, const Selector&, const device&>
  explicit platform(const Selector& selector) : platform(device(selector).get_platform()) {}

  backend get_backend() const noexcept;
  std::vector<device> get_devices(info::device_type type = info::device_type::all) const;
  bool has(aspect asp) const;
  // Only the branch matching Param is compiled, so branches may return different types. The
  // static_assert depends on Param, so it stops the build only when an unlisted query is
  // instantiated.
  template <typename Param>
  typename Param::return_type get_info() const {
    const auto& p = hostsycl::detail::describe(*impl_);
    if constexpr (std::is_same_v<Param, info::platform::name>) return p.name;
    else if constexpr (std::is_same_v<Param, info::platform::vendor>) return p.vendor;
    else if constexpr (std::is_same_v<Param, info::platform::version>) return p.version;
    else if constexpr (std::is_same_v<Param, info::platform::profile>) return std::string("FULL_PROFILE");
    else if constexpr (std::is_same_v<Param, info::platform::extensions>) return std::vector<std::string>{};
    else static_assert(sizeof(Param) == 0, "unknown platform query");
  }

  static std::vector<platform> get_platforms();

  friend bool operator==(const platform& a, const platform& b) { return a.impl_ == b.impl_; }

  explicit platform(std::shared_ptr<hostsycl::detail::platform_impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<hostsycl::detail::platform_impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<hostsycl::detail::platform_impl> impl_;
};

class HOSTSYCL_EXPORT context {
 public:
  // The one-argument constructors are explicit, so a device, platform or device list never turns
  // into a context silently at a call site.
  explicit context(const property_list& props = {});
  explicit context(async_handler handler, const property_list& props = {});
  explicit context(const device& dev, const property_list& props = {});
  context(const device& dev, async_handler handler, const property_list& props = {});
  explicit context(const platform& plt, const property_list& props = {});
  context(const platform& plt, async_handler handler, const property_list& props = {});
  explicit context(const std::vector<device>& devs, const property_list& props = {});
  context(const std::vector<device>& devs, async_handler handler, const property_list& props = {});

  platform get_platform() const;
  std::vector<device> get_devices() const;
  backend get_backend() const noexcept;
  // Each branch forwards to a member function, so a query and the direct getter give the same
  // answer.
  template <typename Param>
  typename Param::return_type get_info() const {
    if constexpr (std::is_same_v<Param, info::context::platform>) return get_platform();
    else if constexpr (std::is_same_v<Param, info::context::devices>) return get_devices();
    else static_assert(sizeof(Param) == 0, "unknown context query");
  }

  friend bool operator==(const context& a, const context& b) { return a.impl_ == b.impl_; }

  explicit context(std::shared_ptr<hostsycl::detail::context_impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<hostsycl::detail::context_impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<hostsycl::detail::context_impl> impl_;
};

// Selectors: a device scores >= 0 to be eligible; the highest score wins.
inline int default_selector_v(const device& dev) {
  // The order of tests sets the class when more than one would match: GPU, then accelerator, then
  // CPU. Every result is non-negative, so this selector rules out no device; one matching no class
  // still scores 100.
  if (dev.is_gpu()) return 500;
  if (dev.is_accelerator()) return 400;
  if (dev.is_cpu()) return 300;
  return 100;
}
// Returns -1 for other devices to make them ineligible, so there is no fallback to another class.
// All GPUs tie at 1000.
inline int gpu_selector_v(const device& dev) { return dev.is_gpu() ? 1000 : -1; }
inline int cpu_selector_v(const device& dev) { return dev.is_cpu() ? 1000 : -1; }
inline int accelerator_selector_v(const device& dev) { return dev.is_accelerator() ? 1000 : -1; }

// Builds a selector that owns its aspect list, so it can outlive the caller's vector. With an
// empty list, no device is rejected and the result equals default_selector_v.
inline auto aspect_selector(std::vector<aspect> required) {
  return [required = std::move(required)](const device& dev) {
    for (aspect a : required)
      if (!dev.has(a)) return -1;
    // Ranks the devices that have every required aspect. If a GPU and a CPU both qualify they
    // score 500 and 300, but a GPU lacking one aspect scores -1 and the CPU wins.
    return default_selector_v(dev);
  };
}

// The wrapper converts the selector's result to int and captures the selector by reference,
// avoiding a copy. The reference is valid only during this constructor call, so select must not
// keep the function.
template <typename Selector>
  requires std::is_invocable_r_v<int, const Selector&, const device&>
device::device(const Selector& selector)
    : device(select([&selector](const device& d) { return static_cast<int>(selector(d)); })) {}

template <typename Param>
typename Param::return_type device::get_info() const {
  using hostsycl::detail::device_query;
  // Must come before the description is read, so that an injected fault also reaches queries
  // answered by constants, such as address_bits.
  hostsycl::detail::check_query(*impl_, Param::query);
  const hostsycl::device_description& d = hostsycl::detail::describe(*impl_);
  if constexpr (std::is_same_v<Param, info::device::device_type>) return d.type;
  else if constexpr (std::is_same_v<Param, info::device::vendor_id>) return d.vendor_id;
  else if constexpr (std::is_same_v<Param, info::device::max_compute_units>) return d.max_compute_units;
  else if constexpr (std::is_same_v<Param, info::device::max_work_item_dimensions>) return 3u;
  else if constexpr (Param::query == device_query::max_work_item_sizes) {
    // Matched by query value instead of by exact type, so one branch covers each dimension count
    // of this query.
    typename Param::return_type r;
    // Every dimension gets the full group limit: with max_work_group_size 1024 and three
    // dimensions the result is 1024 in each. The limits are per dimension; their product may
    // exceed the total group limit.
    for (int i = 0; i < Param::return_type::dimensions; ++i) r[i] = d.max_work_group_size;
    return r;
  } else if constexpr (std::is_same_v<Param, info::device::max_work_group_size>) return d.max_work_group_size;
  else if constexpr (std::is_same_v<Param, info::device::max_num_sub_groups>) {
    // The smallest sub-group size gives the largest number of sub-groups. An empty list counts as
    // size 1, so the answer is then max_work_group_size itself.
    std::size_t smallest = d.sub_group_sizes.empty() ? 1 : d.sub_group_sizes.front();
    for (std::size_t s : d.sub_group_sizes) smallest = s < smallest ? s : smallest;
    // With a group size of 1024 and sub-group sizes 16, 8 and 32, the smallest is 8 and the result
    // is 128. A listed size of 0 would become the smallest, so it is replaced by 1 to avoid
    // dividing by zero.
    return static_cast<std::uint32_t>(d.max_work_group_size / (smallest ? smallest : 1));
  } else if constexpr (std::is_same_v<Param, info::device::sub_group_sizes>) return d.sub_group_sizes;
  else if constexpr (std::is_same_v<Param, info::device::max_clock_frequency>) return d.max_clock_frequency;
  else if constexpr (std::is_same_v<Param, info::device::address_bits>) return 64u;
  else if constexpr (std::is_same_v<Param, info::device::max_mem_alloc_size>) return d.global_mem_size;
  else if constexpr (std::is_same_v<Param, info::device::global_mem_size>) return d.global_mem_size;
  else if constexpr (std::is_same_v<Param, info::device::global_mem_cache_size>) return std::uint64_t{1} << 20;
  else if constexpr (std::is_same_v<Param, info::device::local_mem_type>) return info::local_mem_type::local;
  else if constexpr (std::is_same_v<Param, info::device::local_mem_size>) return d.local_mem_size;
  else if constexpr (std::is_same_v<Param, info::device::error_correction_support>) return false;
  else if constexpr (std::is_same_v<Param, info::device::host_unified_memory>) return d.host_unified_memory;
  else if constexpr (std::is_same_v<Param, info::device::is_available>) return d.available;
  else if constexpr (std::is_same_v<Param, info::device::execution_capabilities>) {
    // Stays empty when exec_kernel is false, so callers must not assume an entry.
    std::vector<info::execution_capability> caps;
    if (d.exec_kernel) caps.push_back(info::execution_capability::exec_kernel);
    return caps;
  } else if constexpr (std::is_same_v<Param, info::device::name>) return d.name;
  else if constexpr (std::is_same_v<Param, info::device::vendor>) return d.vendor;
  else if constexpr (std::is_same_v<Param, info::device::driver_version>) return d.driver_version;
  else if constexpr (std::is_same_v<Param, info::device::version>)
    return d.architecture.empty() ? std::string("3.0") : d.architecture;
  else if constexpr (std::is_same_v<Param, info::device::profile>) return std::string("FULL_PROFILE");
  else if constexpr (std::is_same_v<Param, info::device::backend_version>) return d.driver_version;
  else if constexpr (std::is_same_v<Param, info::device::platform>) return get_platform();
  else if constexpr (std::is_same_v<Param, info::device::aspects>) return d.aspects;
  else if constexpr (std::is_same_v<Param, info::device::mem_base_addr_align>) return 1024u;
  else if constexpr (std::is_same_v<Param, info::device::opencl_c_version>) return std::string("3.0");
  else if constexpr (std::is_same_v<Param, info::device::partition_max_sub_devices>) return 0u;
  else if constexpr (std::is_same_v<Param, info::device::extensions>) return std::vector<std::string>{};
  else static_assert(sizeof(Param) == 0, "unknown device query");
}

}  // namespace sycl

template <>
struct std::hash<sycl::device> {
  // Hashes the same pointer that operator== compares, so equal handles hash alike, as unordered
  // containers require. Change both together.
  std::size_t operator()(const sycl::device& d) const noexcept {
    return std::hash<const void*>()(d.impl().get());
  }
};
template <>
struct std::hash<sycl::platform> {
  std::size_t operator()(const sycl::platform& p) const noexcept {
    return std::hash<const void*>()(p.impl().get());
  }
};
template <>
struct std::hash<sycl::context> {
  std::size_t operator()(const sycl::context& c) const noexcept {
    return std::hash<const void*>()(c.impl().get());
  }
};
