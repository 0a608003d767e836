#pragma once
// Stand-in for our host runtime's emulation header where the tests are built
// with another SYCL implementation: the same names, so the test sources
// compile unchanged, but every call throws. Tests that need emulated devices
// or injected faults are not registered in such a build (tests/CMakeLists.txt);
// one that slips through fails with this message.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

namespace hostsycl {

[[noreturn]] inline void needs_emulation() {
  throw std::logic_error("needs an emulated device: only our host runtime has them");
}

struct device_description {
  sycl::info::device_type type = sycl::info::device_type::cpu;
  sycl::backend backend = sycl::backend::omp;
  std::string vendor;
  std::string name;
  std::uint32_t vendor_id = 0;
  std::string driver_version;
  std::uint64_t global_mem_size = 0;
  bool host_unified_memory = true;
  bool available = true;
  std::vector<sycl::aspect> aspects;
  std::vector<std::size_t> sub_group_sizes;
  std::size_t max_work_group_size = 0;
  bool exec_kernel = true;
  std::string architecture;
  std::uint32_t max_compute_units = 1;
  std::uint64_t local_mem_size = 0;
  std::uint32_t max_clock_frequency = 0;
  std::string platform_name;
};

inline constexpr int always = -1;

inline device_description native_cpu_description() { needs_emulation(); }
inline device_description emulated_gpu_description(std::string, sycl::backend = sycl::backend::level_zero,
                                                   std::uint64_t = std::uint64_t{1} << 30) {
  needs_emulation();
}
inline std::vector<device_description> parse_device_list(const std::string&) { needs_emulation(); }
inline void set_devices(const std::vector<device_description>&) { needs_emulation(); }
inline void restore_default_devices() {}
inline std::uint64_t device_bytes_in_use(const sycl::device&) { needs_emulation(); }
inline bool has_separate_memory(const sycl::device&) { needs_emulation(); }
inline void fail_info_queries(const sycl::device&) { needs_emulation(); }
template <typename Param>
void fail_info_query(const sycl::device&) {
  needs_emulation();
}
inline void fail_queue_creation(const sycl::device&, int = 1) { needs_emulation(); }
inline void break_kernels(const sycl::device&, bool = true) { needs_emulation(); }
inline void fail_allocations(const sycl::device&, int = 1) { needs_emulation(); }
inline void fail_allocations_after(const sycl::device&, int) { needs_emulation(); }
inline void fail_next_kernel_submission(const sycl::device&, sycl::errc, const std::string& = {}, int = 1) {
  needs_emulation();
}
inline void clear_faults(const sycl::device&) {}
inline void raise_async_error(const sycl::queue&, const std::string&, sycl::errc = sycl::errc::runtime) {
  needs_emulation();
}

}  // namespace hostsycl
