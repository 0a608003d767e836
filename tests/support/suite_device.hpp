// The device the node suites run on: the host CPU, opened by the "cpu" key.
// A build that defines VANTOR_SUITE_DEVICE_BACKEND (the backend text
// GetDevices lists, such as "OpenCL") runs the same suites on the one device
// listed with that text instead, opened by its listed key as a host would.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/callbacks.hpp"
#include "device/device_info.hpp"
#include "vantor/device.h"

#ifdef VANTOR_SUITE_DEVICE_BACKEND
namespace suite_device_detail {

// A missing device ends the process with this reason rather than failing
// every test on a null queue.
[[noreturn]] inline void no_device(const char* why) {
  std::fprintf(stderr, "suite device with backend \"%s\": %s (an OpenCL device needs OCL_ICD_VENDORS)\n",
               VANTOR_SUITE_DEVICE_BACKEND, why);
  std::abort();
}

inline std::string listed_key() {
  // The scan logs to the table of the latest queue a test opened, whose log
  // the test checks.
  const HostCallbacks saved = device_host_callbacks;
  device_host_callbacks = default_host_callbacks;
  DeviceInfo* devices = nullptr;
  std::int32_t count = 0;
  GetDevices(&devices, &count);
  device_host_callbacks = saved;
  std::string key;
  int matches = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (devices[i].backend != nullptr && std::string(devices[i].backend) == VANTOR_SUITE_DEVICE_BACKEND) {
      key = device_key(devices[i]);
      ++matches;
    }
  }
  FreeDevices(devices);
  if (matches != 1) no_device(matches == 0 ? "not listed" : "listed more than once");
  return key;
}

}  // namespace suite_device_detail
#endif

// The key CreateSyclQueue opens the suites' device by.
inline const char* suite_device_key() {
#ifdef VANTOR_SUITE_DEVICE_BACKEND
  static const std::string key = suite_device_detail::listed_key();
  return key.c_str();
#else
  return "cpu";
#endif
}

// The device itself, for tests that build their own queue. On the host it is
// looked up on every call: an emulation test may have replaced the devices.
inline sycl::device suite_device() {
#ifdef VANTOR_SUITE_DEVICE_BACKEND
  static const sycl::device device = [] {
    DeviceRecord key;
    if (!parse_device_key(suite_device_key(), key)) suite_device_detail::no_device("key unreadable");
    // Found as CreateSyclQueue finds it.
    for (const sycl::device& candidate : sycl::device::get_devices(sycl::info::device_type::all)) {
      try {
        if (device_record_matches(make_device_info(candidate).get(), key.get())) return candidate;
      } catch (...) {
      }
    }
    suite_device_detail::no_device("listed but not found again");
  }();
  return device;
#else
  return sycl::device(sycl::cpu_selector_v);
#endif
}
