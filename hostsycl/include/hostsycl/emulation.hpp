#pragma once
// Test and command-line control over the device list and injected faults.
//
// Devices other than CPUs keep their own memory: USM device/shared
// allocations and the device side of buffers are separate allocations counted
// against the device's global memory size, so copies, write-backs and
// out-of-memory paths behave as on a discrete GPU. Kernels still run on the
// host CPU.
//
// The environment variable HOSTSYCL_DEVICES, read at first use, replaces the
// default device list. Entries are separated by '|', fields by ';':
//
//   type;backend;vendor;name;vendor_id;driver_version;global_mem[;key=value...]
//
//   type     cpu | gpu | accelerator
//   backend  opencl | level_zero | cuda | hip | native_cpu
//            (the ext_oneapi_ spellings are accepted too)
//   global_mem  bytes, with an optional K, M, G or T suffix (powers of 1024)
//   keys     arch=gfx1030   unified=0|1   available=0|1   exec_kernel=0|1
//            wg=<max work-group size>   sg=8,16,32   cu=<compute units>
//            local=<local memory bytes>   platform=<platform name>
//            aspects=fp16,fp64,atomic64,usm_device_allocations,...
//
// e.g. HOSTSYCL_DEVICES='gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.3.26241;16G'
// Malformed entries are reported on stderr and skipped; an empty value gives
// an empty device list.

#include <cstdint>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

namespace hostsycl {

// The description of the host CPU as the default list shows it.
HOSTSYCL_EXPORT device_description native_cpu_description();
// A GPU description with every field filled in, for tests to adjust.
HOSTSYCL_EXPORT device_description emulated_gpu_description(
    std::string name, sycl::backend backend = sycl::backend::ext_oneapi_level_zero,
    std::uint64_t global_mem_size = std::uint64_t{1} << 30);
// Parses the HOSTSYCL_DEVICES format; throws std::invalid_argument when an
// entry is malformed.
HOSTSYCL_EXPORT std::vector<device_description> parse_device_list(const std::string& text);

// Replaces the device list. Devices, platforms and queues from the earlier
// list stay usable.
HOSTSYCL_EXPORT void set_devices(const std::vector<device_description>& devices);
// Back to the list of the process start (HOSTSYCL_DEVICES or the host CPU).
HOSTSYCL_EXPORT void restore_default_devices();

// Device memory accounting.
HOSTSYCL_EXPORT std::uint64_t device_bytes_in_use(const sycl::device& dev);
HOSTSYCL_EXPORT bool has_separate_memory(const sycl::device& dev);

// --- instruction-set level of the item loops --------------------------------
// 0: x86-64 (SSE2), 1: x86-64-v3 (AVX2), 2: x86-64-v4 (AVX-512). At start the
// loops run at the best level the processor offers; every level gives the
// same results.
HOSTSYCL_EXPORT int processor_item_loop_level() noexcept;
// A level above the processor's runs at the processor's.
HOSTSYCL_EXPORT void set_item_loop_level(int level) noexcept;

// --- fault injection (per device) -----------------------------------------
inline constexpr int always = -1;

// Every get_info query (and is_cpu/is_gpu/is_accelerator/has) throws
// sycl::exception(errc::runtime).
HOSTSYCL_EXPORT void fail_info_queries(const sycl::device& dev);
HOSTSYCL_EXPORT void fail_info_query(const sycl::device& dev, detail::device_query query);
template <typename Param>
void fail_info_query(const sycl::device& dev) {
  fail_info_query(dev, Param::query);
}
// The next `times` queue constructions on the device throw (always: all).
HOSTSYCL_EXPORT void fail_queue_creation(const sycl::device& dev, int times = 1);
// Kernels submitted to the device's queues silently do nothing.
HOSTSYCL_EXPORT void break_kernels(const sycl::device& dev, bool broken = true);
// Allocations on the device (USM, buffer storage) fail: the next `times` ones
// (always: all of them).
HOSTSYCL_EXPORT void fail_allocations(const sycl::device& dev, int times = 1);
// The first `successes` allocations from now on succeed, every later one fails.
HOSTSYCL_EXPORT void fail_allocations_after(const sycl::device& dev, int successes);
// The next `times` kernel submissions on the device throw
// sycl::exception(code, message) synchronously.
HOSTSYCL_EXPORT void fail_next_kernel_submission(const sycl::device& dev, sycl::errc code,
                                                 const std::string& message = "injected kernel failure",
                                                 int times = 1);
// Clears every injected fault of the device.
HOSTSYCL_EXPORT void clear_faults(const sycl::device& dev);

// Queues an asynchronous error on the queue; the next wait_and_throw or
// throw_asynchronous hands it to the async handler.
HOSTSYCL_EXPORT void raise_async_error(const sycl::queue& q, const std::string& message,
                                       sycl::errc code = sycl::errc::runtime);

}  // namespace hostsycl
