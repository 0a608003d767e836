// Emulated device lists read from the input, and checks of the device records
// a library hands back; shared by the engine's and the probe's targets.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <hostsycl/emulation.hpp>

#include "common/fuzz_check.hpp"
#include "common/fuzz_input.hpp"
#include "vantor/device_types.h"

namespace fuzz {

// Replaces the emulated device list with one read from the input: a few
// entries of the HOSTSYCL_DEVICES format, some of them malformed on purpose.
inline void fuzz_device_list(FuzzInput& in) {
  static constexpr const char* kTypes[] = {"cpu", "gpu", "accelerator", "fpga", ""};
  static constexpr const char* kBackends[] = {"opencl", "level_zero", "cuda", "hip",
                                              "native_cpu", "ext_oneapi_level_zero", "x"};
  static constexpr const char* kVersions[] = {"1.3.26241", "99999999999.0", "1.0", "",
                                              "2.0.1.1", "0.0", "1.2.3.4.5", "-1", "1.x"};
  static constexpr const char* kMemory[] = {"1G", "64M", "0", "16T", "1", "x"};
  std::vector<hostsycl::device_description> devices;
  for (int n = static_cast<int>(in.in_range(0, 4)); n > 0; --n) {
    std::string entry = std::string(in.pick(kTypes)) + ";" + in.pick(kBackends) + ";" +
                        in.text(12) + ";" + in.text(12) + ";" +
                        std::to_string(in.in_range(0, 70000)) + ";" +
                        (in.flag() ? in.text(16) : std::string(in.pick(kVersions))) + ";" +
                        in.pick(kMemory);
    if (in.flag()) entry += ";" + in.text(24);
    try {
      for (auto& device : hostsycl::parse_device_list(entry)) devices.push_back(device);
    } catch (const std::exception&) {
      // The runtime refuses it, as it would at start-up.
    }
  }
  hostsycl::set_devices(devices);
}

inline void check_device_record(const DeviceInfo& device) {
  for (const char* text : {device.reserved0, device.backend, device.vendor, device.name,
                           device.vendor_id}) {
    FUZZ_CHECK(text != nullptr);
    (void)std::strlen(text);  // reads every byte up to the end: the sanitizer checks them
  }
  FUZZ_CHECK(device.type >= DeviceType::Unknown && device.type <= DeviceType::Accelerator);
}

}  // namespace fuzz
