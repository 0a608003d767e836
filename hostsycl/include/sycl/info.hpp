/*
 * Supplies the vocabulary for asking about platforms, devices, queues and events. Each question is
 * an empty tag type whose return_type fixes the type of the answer, and device tags also carry a
 * device_query value so that code can tell queries apart at run time. device_description holds the
 * raw answers for one device, with defaults that a builder overrides.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "index.hpp"

namespace sycl {

// The second group of names are aliases with equal values: omp == ext_oneapi_native_cpu holds, and
// a switch listing both as cases does not compile.
enum class backend : int {
  host = 0,
  opencl,
  ext_oneapi_level_zero,
  ext_oneapi_cuda,
  ext_oneapi_hip,
  ext_oneapi_native_cpu,
  all,
  // AdaptiveCpp's names for the same backends (its host backend is OpenMP).
  ocl = opencl,
  level_zero = ext_oneapi_level_zero,
  cuda = ext_oneapi_cuda,
  hip = ext_oneapi_hip,
  omp = ext_oneapi_native_cpu,
};

enum class aspect : int {
  cpu,
  gpu,
  accelerator,
  custom,
  emulated,
  host_debuggable,
  fp16,
  fp64,
  atomic64,
  image,
  online_compiler,
  online_linker,
  queue_profiling,
  usm_device_allocations,
  usm_host_allocations,
  usm_atomic_host_allocations,
  usm_shared_allocations,
  usm_atomic_shared_allocations,
  usm_system_allocations,
};

namespace info {

enum class device_type : int { cpu, gpu, accelerator, custom, automatic, host, all };
enum class execution_capability : int { exec_kernel, exec_native_kernel };
enum class local_mem_type : int { none, local, global };
enum class global_mem_cache_type : int { none, read_only, read_write };

}  // namespace info
}  // namespace sycl

namespace hostsycl::detail {
// One value per device query, so that a fault can be injected into one of them.
enum class device_query : int {
  // Not a query of its own: no descriptor below maps to it, and the real queries start at 1.
  all = 0,
  device_type,
  vendor_id,
  max_compute_units,
  max_work_item_dimensions,
  max_work_item_sizes,
  max_work_group_size,
  max_num_sub_groups,
  sub_group_sizes,
  max_clock_frequency,
  address_bits,
  max_mem_alloc_size,
  global_mem_size,
  global_mem_cache_size,
  local_mem_type,
  local_mem_size,
  error_correction_support,
  host_unified_memory,
  is_available,
  execution_capabilities,
  name,
  vendor,
  driver_version,
  version,
  profile,
  backend_version,
  platform,
  aspects,
  mem_base_addr_align,
  opencl_c_version,
  partition_max_sub_devices,
  extensions,
  // Has to stay last, because its value is the number of enumerators before it, including all. Add
  // new queries above it.
  count_
};
}  // namespace hostsycl::detail

namespace sycl::info::device {
// The descriptor name is used twice, for the struct and for the device_query enumerator, so both
// must be spelled the same. For example, vendor_id gives a struct whose return_type is
// std::uint32_t and whose query is device_query::vendor_id. A descriptor without a matching
// enumerator fails to compile.
#define HOSTSYCL_DEVICE_INFO(descriptor, type)                              \
  struct descriptor {                                                       \
    using return_type = type;                                               \
    static constexpr auto query = hostsycl::detail::device_query::descriptor; \
  };
// The enum types are written with their full namespace because, inside this namespace, a bare
// device_type would name the descriptor being defined.
HOSTSYCL_DEVICE_INFO(device_type, sycl::info::device_type)
HOSTSYCL_DEVICE_INFO(vendor_id, std::uint32_t)
HOSTSYCL_DEVICE_INFO(max_compute_units, std::uint32_t)
HOSTSYCL_DEVICE_INFO(max_work_item_dimensions, std::uint32_t)
HOSTSYCL_DEVICE_INFO(max_work_group_size, std::size_t)
HOSTSYCL_DEVICE_INFO(max_num_sub_groups, std::uint32_t)
HOSTSYCL_DEVICE_INFO(sub_group_sizes, std::vector<std::size_t>)
HOSTSYCL_DEVICE_INFO(max_clock_frequency, std::uint32_t)
HOSTSYCL_DEVICE_INFO(address_bits, std::uint32_t)
HOSTSYCL_DEVICE_INFO(max_mem_alloc_size, std::uint64_t)
HOSTSYCL_DEVICE_INFO(global_mem_size, std::uint64_t)
HOSTSYCL_DEVICE_INFO(global_mem_cache_size, std::uint64_t)
HOSTSYCL_DEVICE_INFO(local_mem_type, sycl::info::local_mem_type)
HOSTSYCL_DEVICE_INFO(local_mem_size, std::uint64_t)
HOSTSYCL_DEVICE_INFO(error_correction_support, bool)
HOSTSYCL_DEVICE_INFO(host_unified_memory, bool)
HOSTSYCL_DEVICE_INFO(is_available, bool)
HOSTSYCL_DEVICE_INFO(execution_capabilities, std::vector<sycl::info::execution_capability>)
HOSTSYCL_DEVICE_INFO(name, std::string)
HOSTSYCL_DEVICE_INFO(vendor, std::string)
HOSTSYCL_DEVICE_INFO(driver_version, std::string)
HOSTSYCL_DEVICE_INFO(version, std::string)
HOSTSYCL_DEVICE_INFO(profile, std::string)
HOSTSYCL_DEVICE_INFO(backend_version, std::string)
HOSTSYCL_DEVICE_INFO(platform, sycl::platform)
HOSTSYCL_DEVICE_INFO(aspects, std::vector<sycl::aspect>)
HOSTSYCL_DEVICE_INFO(mem_base_addr_align, std::uint32_t)
HOSTSYCL_DEVICE_INFO(opencl_c_version, std::string)
HOSTSYCL_DEVICE_INFO(partition_max_sub_devices, std::uint32_t)
HOSTSYCL_DEVICE_INFO(extensions, std::vector<std::string>)
#undef HOSTSYCL_DEVICE_INFO

template <int Dimensions = 3>
struct max_work_item_sizes {
  using return_type = sycl::range<Dimensions>;
  // Written by hand because the macro cannot produce a template. Every value of Dimensions shares
  // this one query, and only the size of the returned range changes.
  static constexpr auto query = hostsycl::detail::device_query::max_work_item_sizes;
};
}  // namespace sycl::info::device

namespace sycl::info::platform {
// Unlike the device descriptors, these and the tags below have no query member, so generic code
// must not expect one outside info::device.
struct name { using return_type = std::string; };
struct vendor { using return_type = std::string; };
struct version { using return_type = std::string; };
struct profile { using return_type = std::string; };
struct extensions { using return_type = std::vector<std::string>; };
}  // namespace sycl::info::platform

namespace sycl::info::context {
struct platform { using return_type = sycl::platform; };
struct devices { using return_type = std::vector<sycl::device>; };
}  // namespace sycl::info::context

namespace sycl::info::queue {
struct context { using return_type = sycl::context; };
struct device { using return_type = sycl::device; };
}  // namespace sycl::info::queue

namespace sycl::info {
enum class event_command_status : int { submitted, running, complete };
namespace event {
struct command_execution_status { using return_type = sycl::info::event_command_status; };
}  // namespace event
namespace event_profiling {
// The three tags have the same return type but are distinct types, so a template can select the
// timestamp by tag alone.
struct command_submit { using return_type = std::uint64_t; };
struct command_start { using return_type = std::uint64_t; };
struct command_end { using return_type = std::uint64_t; };
}  // namespace event_profiling
}  // namespace sycl::info

namespace hostsycl {

// Everything a device answers; the emulation API builds devices from it.
struct device_description {
  // A plain aggregate, so callers may use designated initialisers, which must follow the
  // declaration order; moving a field can break them. The defaults describe an available CPU
  // without names, aspects or global memory.
  sycl::info::device_type type = sycl::info::device_type::cpu;
  sycl::backend backend = sycl::backend::ext_oneapi_native_cpu;
  std::string vendor;
  std::string name;
  std::uint32_t vendor_id = 0;
  std::string driver_version = "2026.1";
  std::uint64_t global_mem_size = 0;
  bool host_unified_memory = true;
  bool available = true;
  // Independent of type: choosing a GPU above does not add aspect::gpu here, so aspects have to be
  // listed explicitly.
  std::vector<sycl::aspect> aspects;
  // Braces give a list of five sizes, each double the one before; parentheses would not express
  // that list.
  std::vector<std::size_t> sub_group_sizes{4, 8, 16, 32, 64};
  std::size_t max_work_group_size = 8192;
  bool exec_kernel = true;
  // A GPU's architecture ("gfx1030"); the version query answers it, as
  // AdaptiveCpp's does. Empty: the version is "3.0".
  std::string architecture;
  std::uint32_t max_compute_units = 1;
  // The product is 65536, or 64 KiB.
  std::uint64_t local_mem_size = 64 * 1024;
  std::uint32_t max_clock_frequency = 0;
  // Empty: derived from the backend and vendor.
  std::string platform_name;
};

}  // namespace hostsycl
