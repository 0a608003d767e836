// The devices of AdaptiveCpp's runtime on this machine, as the deliverables
// list them: its OpenMP host device ("Native") and an OpenCL CPU device
// (pocl, found through OCL_ICD_VENDORS, which ctest sets for these suites).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_info.hpp"
#include "vantor/device.h"

namespace runtime_devices {

inline std::string text(const char* s) { return s != nullptr ? s : ""; }

// What a host keeps of a listed record.
struct Listed {
  DeviceType type = DeviceType::Unknown;
  std::string backend, vendor, name, vendor_id;
  bool driver_outdated = false;

  std::string key() const {
    return std::string(device_type_word(type)) + "/" + backend + "/" + vendor + "/" + name + "/" + vendor_id;
  }
};

inline Listed copy_of(const DeviceInfo& info) {
  return Listed{info.type, text(info.backend), text(info.vendor), text(info.name), text(info.vendor_id),
                info.driver_outdated};
}

// The one record with this backend text; fails the test when there is none
// or more than one.
inline Listed only_one_with_backend(const std::vector<Listed>& listed, const std::string& backend) {
  const Listed* found = nullptr;
  int count = 0;
  for (const Listed& record : listed)
    if (record.backend == backend) {
      found = &record;
      ++count;
    }
  EXPECT_EQ(count, 1) << "records with backend \"" << backend
                      << "\" (an OpenCL device needs OCL_ICD_VENDORS pointing at pocl)";
  return found != nullptr ? *found : Listed{};
}

}  // namespace runtime_devices
