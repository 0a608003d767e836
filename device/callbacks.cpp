/*
 * Turns device and processor facts into text and passes messages to the host through callback
 * tables whose defaults do nothing. Both refusal overloads and the two report functions end in a
 * table's log callback. Processor text is assembled from CPUID registers, and every such read goes
 * through one replaceable function pointer, so a substitute affects the brand, the vendor and raw
 * reads alike.
 */
#include "device/callbacks.hpp"
#include "device/refusal.hpp"
#include "device/sycl_toolchain.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

void noop_callback(double) {}
void noop_callback(const char*) {}
void noop_callback(std::uint64_t) {}
bool return_false_callback() { return false; }

HostCallbacks device_host_callbacks = default_host_callbacks;

// The view may lack a terminating zero, so a copy supplies one. That copy dies on return, so the
// pointer is valid only during the callback.
void report_error(const HostCallbacks& table, std::string_view text) {
  const std::string terminated(text);
  table.log_error(terminated.c_str());
}

// Building the text or the callback itself may throw; swallowing that keeps noexcept from ending
// the process, and the caller still gets the error status.
int refuse(const HostCallbacks& table, std::string_view message) noexcept {
  try {
    report_error(table, message);
  } catch (...) {
  }
  return VANTOR_STATUS_ERROR;
}

int refuse(const HostCallbacks* callbacks, std::string_view message) noexcept {
  return refuse(callbacks != nullptr ? *callbacks : default_host_callbacks, message);
}

void report_info(const HostCallbacks& table, std::string_view text) {
  const std::string terminated(text);
  table.log_info(terminated.c_str());
}

std::string backend_name(const sycl::device& device) {
  switch (toolchain::backend_of(device)) {
    case toolchain::opencl_backend: return "OpenCL";
    case toolchain::level_zero_backend: return "Level Zero";
    case toolchain::cuda_backend: return "CUDA";
    case toolchain::hip_backend: return "HIP";
    case toolchain::host_cpu_backend: return "Native";
    default: return "Unknown";
  }
}

std::string backend_name(const sycl::queue& queue) { return backend_name(queue.get_device()); }

std::string device_name(const sycl::queue& queue) {
  std::string name = queue.get_device().get_info<sycl::info::device::name>();
  if (name == "hipSYCL OpenMP host device") return cpu_brand_string();
  return name;
}

namespace {

void processor_cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  (void)leaf;
  (void)subleaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

CpuidFunction current_cpuid = &processor_cpuid;

void append_register(std::string& out, std::uint32_t value) {
  // Lowest byte first, the order CPUID packs text in: 0x64636261 appends "abcd".
  for (int byte = 0; byte < 4; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
}

}  // namespace

CpuidFunction set_cpuid_function(CpuidFunction function) {
  CpuidFunction previous = current_cpuid;
  current_cpuid = function != nullptr ? function : &processor_cpuid;
  return previous;
}

void read_cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t regs[4]) {
  current_cpuid(leaf, subleaf, regs);
}

std::string cpu_brand_string() {
  std::uint32_t regs[4] = {};
  current_cpuid(0x80000000u, 0, regs);
  const std::uint32_t highest = regs[0];
  std::string bytes;
  if (highest >= 0x80000000u) {
    // Only the three brand leaves matter; a processor with fewer gives the
    // leaves it has (possibly none, i.e. the empty text).
    const std::uint32_t last = highest < 0x80000004u ? highest : 0x80000004u;
    // Each leaf yields 16 bytes, so a highest leaf of 0x80000004 gives 48 and 0x80000003 gives 32.
    for (std::uint32_t leaf = 0x80000002u; leaf <= last; ++leaf) {
      current_cpuid(leaf, 0, regs);
      for (std::uint32_t value : regs) append_register(bytes, value);
    }
  }
  // Cuts the zero padding, which std::string would otherwise keep as part of its length.
  const std::size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  return bytes;
}

std::string cpu_vendor_string() {
  std::uint32_t regs[4] = {};
  current_cpuid(0, 0, regs);
  std::string vendor;
  // The vendor text runs EBX, EDX, ECX, hence indices 1, 3, 2; register order would swap its last
  // two groups of four characters.
  append_register(vendor, regs[1]);
  append_register(vendor, regs[3]);
  append_register(vendor, regs[2]);
  return vendor;
}
