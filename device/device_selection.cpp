// The oneAPI build's device selection: every usable device, described with
// the Level Zero and Intel OpenCL driver rules.
#include "device/device_selection.hpp"

#include <string>
#include <vector>

#include "device/callbacks.hpp"
#include "device/device_info.hpp"

const char* const device_scan_started_message = "Device scan started (oneAPI)";

bool is_scan_candidate(const sycl::device&) { return true; }

bool is_architecture_supported(const sycl::device&) { return true; }

bool is_openable_key_type(DeviceType) { return true; }

bool counts_as_discrete_gpu(const sycl::device& device) {
  return is_gpu_type(device) && !reports_host_unified_memory(device);
}

bool is_driver_supported(const sycl::device& device) {
  const sycl::backend backend = device.get_platform().get_backend();
  if (backend == sycl::backend::ext_oneapi_level_zero) {
    const std::string version = device.get_info<sycl::info::device::driver_version>();
    if (version.empty()) return false;
    const std::vector<std::string> fields = split_string(version, '.');
    const int major = parse_decimal_int(fields[0]);
    if (fields.size() < 2) return false;
    const int minor = parse_decimal_int(fields[1]);
    return major > 1 || (major == 1 && minor >= 4);
  }
  if (backend == sycl::backend::opencl && !device.is_cpu() && !device.is_accelerator() &&
      (!is_gpu_type(device) || reports_host_unified_memory(device))) {
    const std::string vendor = device.get_info<sycl::info::device::vendor>();
    if (vendor.find("Intel") == std::string::npos) return true;
    const std::vector<std::string> fields =
        split_string(device.get_info<sycl::info::device::driver_version>(), '.');
    // A missing field converts like an empty one.
    const int a = parse_decimal_int(fields.size() > 2 ? fields[2] : std::string());
    const int b = parse_decimal_int(fields.size() > 3 ? fields[3] : std::string());
    return a > 101 || (a == 101 && b > 4312);
  }
  return true;
}

DeviceRecord make_device_info(const sycl::device& device) {
  const bool outdated = !is_driver_supported(device);
  std::string vendor = device.get_info<sycl::info::device::vendor>();
  std::string name = device.get_info<sycl::info::device::name>();
  const std::uint32_t vendor_id = static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>());
  const std::string vendor_id_text = std::to_string(vendor_id);
  if (name == "AdaptiveCpp OpenMP host device") name = cpu_brand_string();
  if (vendor == "the AdaptiveCpp project") vendor = cpu_vendor_string();
  const std::string backend = backend_name(device);

  DeviceType type = DeviceType::Unknown;
  if (device.is_cpu()) {
    type = !backend.empty() && type_word_hash(backend) == 0xF8D70BF0u ? DeviceType::Cpu : DeviceType::CpuAccelerated;
  } else if (device.is_gpu()) {
    type = is_gpu_type(device) && !reports_host_unified_memory(device) ? DeviceType::GpuDiscrete
                                                                       : DeviceType::GpuIntegrated;
  } else if (device.is_accelerator()) {
    type = DeviceType::Accelerator;
  }

  return record_of(type, backend, vendor, name, vendor_id_text, outdated);
}
