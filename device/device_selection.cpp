// The oneAPI build's device selection: every usable device, described with
// the Level Zero and Intel OpenCL driver rules.
#include "device/device_selection.hpp"

#include <string>

#include "device/callbacks.hpp"
#include "device/device_info.hpp"

const char* const device_scan_started_message = "Device scan started (oneAPI)";

// This build filters nothing by candidate, architecture or key type, so the shared scan relies on
// is_device_usable, the driver rule and test_device.
bool is_scan_candidate(const sycl::device&) { return true; }

bool is_architecture_supported(const sycl::device&) { return true; }

bool is_openable_key_type(DeviceType) { return true; }

bool counts_as_discrete_gpu(const sycl::device& device) {
  return is_gpu_type(device) && !reports_host_unified_memory(device);
}

DeviceRecord make_device_info(const sycl::device& device) {
  const bool outdated = !is_driver_supported(device);
  std::string vendor = device.get_info<sycl::info::device::vendor>();
  std::string name = device.get_info<sycl::info::device::name>();
  const std::uint32_t vendor_id = static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>());
  // The id is written in decimal, so 0x8086 becomes "32902", and a key must spell it the same way
  // to match.
  const std::string vendor_id_text = std::to_string(vendor_id);
  // The AdaptiveCpp host device reports generic texts, so the processor's own are used instead.
  // Keys are compared with these replaced texts, not with what SYCL reports.
  if (name == "AdaptiveCpp OpenMP host device") name = cpu_brand_string();
  if (vendor == "the AdaptiveCpp project") vendor = cpu_vendor_string();
  const std::string backend = backend_name(device);

  DeviceType type = DeviceType::Unknown;
  if (device.is_cpu()) {
    type = !backend.empty() && type_word_hash(backend) == 0xF8D70BF0u ? DeviceType::Cpu : DeviceType::CpuAccelerated;
  } else if (device.is_gpu()) {
    // A GPU that shares memory with the host counts as integrated, otherwise as discrete. A device
    // that is no CPU, GPU or accelerator stays Unknown.
    type = is_gpu_type(device) && !reports_host_unified_memory(device) ? DeviceType::GpuDiscrete
                                                                       : DeviceType::GpuIntegrated;
  } else if (device.is_accelerator()) {
    type = DeviceType::Accelerator;
  }

  return record_of(type, backend, vendor, name, vendor_id_text, outdated);
}
