// The HIP build's device selection: only GPUs of the HIP backend with one of
// the architectures the build carries device code for; integrated GPUs are
// also told by "Graphics" in the name; outdated drivers by the HIP or CUDA
// driver version number.
#include "device/device_selection.hpp"

#include <array>
#include <string>
#include <string_view>

#include "device/callbacks.hpp"
#include "device/device_info.hpp"
#include "device/sycl_toolchain.hpp"

const char* const device_scan_started_message = "Device scan started (AdaptiveCpp)";

namespace {

constexpr std::array<std::string_view, 6> supported_architectures = {
    "gfx1030", "gfx1031", "gfx1032", "gfx1100", "gfx1101", "gfx1102"};

// Both minimums are compared with a strict less-than, so a CUDA driver of 12040 is current and
// 12039 is outdated.
constexpr int minimum_hip_driver = 60033231;
constexpr int minimum_cuda_driver = 12040;

bool has_graphics_in_name(const sycl::device& device) {
  return device.get_info<sycl::info::device::name>().find("Graphics") != std::string::npos;
}

}  // namespace

bool is_scan_candidate(const sycl::device& device) {
  return device.is_gpu() && toolchain::backend_of(device) == toolchain::hip_backend;
}

// The whole string has to match: "gfx1030" passes, while "gfx1033" or a listed name with anything
// appended does not.
bool is_architecture_supported(const sycl::device& device) {
  const std::string architecture = toolchain::architecture_of(device);
  for (std::string_view supported : supported_architectures)
    if (architecture == supported) return true;
  return false;
}

bool is_openable_key_type(DeviceType type) {
  return type == DeviceType::GpuIntegrated || type == DeviceType::GpuDiscrete;
}

// Either sign, unified memory or the name, rules a GPU out. make_device_info uses the same two
// signs to choose GpuIntegrated, so a change to one belongs in the other.
bool counts_as_discrete_gpu(const sycl::device& device) {
  return is_gpu_type(device) && !reports_host_unified_memory(device) && !has_graphics_in_name(device);
}

DeviceRecord make_device_info(const sycl::device& device) {
  const sycl::backend backend = toolchain::backend_of(device);
  // Read for every device, converted only where a minimum applies.
  const std::string driver = device.get_info<sycl::info::device::driver_version>();
  // Stays false for backends other than HIP and CUDA, whatever driver they report.
  bool outdated = false;
  if (backend == toolchain::hip_backend)
    outdated = parse_decimal_int(driver) < minimum_hip_driver;
  else if (backend == toolchain::cuda_backend)
    outdated = parse_decimal_int(driver) < minimum_cuda_driver;

  std::string vendor = device.get_info<sycl::info::device::vendor>();
  std::string name = device.get_info<sycl::info::device::name>();
  const std::string vendor_id =
      std::to_string(static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>()));
  // Taken from the name the runtime reports, before the next line can replace it with the
  // processor's brand string.
  const bool graphics = name.find("Graphics") != std::string::npos;
  // The runtime's generic host names give way to the processor's own. Both comparisons are exact,
  // and name and vendor are replaced independently of each other.
  if (name == "AdaptiveCpp OpenMP host device") name = cpu_brand_string();
  if (vendor == "the AdaptiveCpp project") vendor = cpu_vendor_string();
  const std::string backend_text = backend_name(device);

  // Accelerator remains for a device that is neither CPU nor GPU.
  DeviceType type = DeviceType::Accelerator;
  if (device.is_cpu()) {
    // The backend text is matched by its word hash: a CPU whose text hashes like "Native" becomes
    // Cpu, and a CPU under another backend becomes CpuAccelerated.
    type = type_word_hash(backend_text) == type_word_hash("Native") ? DeviceType::Cpu
                                                                    : DeviceType::CpuAccelerated;
  } else if (device.is_gpu()) {
    type = reports_host_unified_memory(device) || graphics ? DeviceType::GpuIntegrated
                                                           : DeviceType::GpuDiscrete;
  }
  return record_of(type, backend_text, vendor, name, vendor_id, outdated);
}
