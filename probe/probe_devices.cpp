// The probe's device scan, description, compute test and device query.
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "device/callbacks.hpp"
#include "device/refusal.hpp"
#include "probe/probe.hpp"

namespace probe {

// Lists the host's SYCL devices, describes them and tests whether they can compute, logging
// through this one table. GetDevices stores the caller's table here, and later reports that are
// given no table of their own go to it, including those of device_queue_handler. For each device
// the scan builds a record, checks the driver, then runs a basic and a compute test. Devices that
// pass, or that only need a newer driver, go into the array handed to the host; failed ones are
// remembered by key and skipped if they turn up again.
HostCallbacks host_callbacks = default_host_callbacks;

void report_info(std::string_view text) { ::report_info(host_callbacks, text); }

void report_warning(std::string_view text) {
  // The callback takes a C string, and a string_view need not end in a null character, so the text
  // is copied first.
  const std::string terminated(text);
  host_callbacks.log_warning(terminated.c_str());
}

void report_error(std::string_view text) { ::report_error(host_callbacks, text); }

DeviceRecord make_device_info(const sycl::device& device) {
  std::string vendor = device.get_info<sycl::info::device::vendor>();
  std::string name = device.get_info<sycl::info::device::name>();
  const std::string vendor_id =
      std::to_string(static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>()));
  // The runtime's own CPU device reports these fixed texts, so the processor's name and vendor are
  // put in their place.
  if (name == "AdaptiveCpp OpenMP host device") name = cpu_brand_string();
  if (vendor == "the AdaptiveCpp project") vendor = cpu_vendor_string();
  const std::string backend = backend_name(device);

  DeviceType type = DeviceType::Unknown;
  if (device.is_cpu()) {
    // A CPU reached through the "Native" backend is a plain Cpu; through another backend it counts
    // as CpuAccelerated.
    type = type_word_hash(backend) == type_word_hash("Native") ? DeviceType::Cpu : DeviceType::CpuAccelerated;
  } else if (device.is_gpu()) {
    // The same test as in create_buffer, so a GPU listed as discrete is one whose buffers are
    // device copies. Keep the two in step.
    type = is_gpu_type(device) && !reports_host_unified_memory(device) ? DeviceType::GpuDiscrete
                                                                       : DeviceType::GpuIntegrated;
  } else if (device.is_accelerator()) {
    type = DeviceType::Accelerator;
  }
  return record_of(type, backend, vendor, name, vendor_id, false);
}

std::string device_summary(const DeviceInfo& info) {
  // A null field becomes an empty string, since building a std::string from null is undefined. The
  // slashes stay, so the field positions do not shift.
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  return "oneAPI/" + text(info.backend) + "/" + device_type_word(info.type) + "/" + text(info.vendor) + "/" +
         text(info.name) + "/" + text(info.vendor_id);
}

namespace {

// The compute test's queue: every call is logged, nothing escapes.
void test_queue_handler(sycl::exception_list errors) {
  report_error("Queue exception handler called!");
  for (const std::exception_ptr& error : errors) {
    report_error("Asynchronous exception caught!");
    try {
      std::rethrow_exception(error);
    } catch (const sycl::exception& e) {
      report_error(std::string("Sycl exception caught: ") + e.what());
    } catch (const std::exception& e) {
      report_error(std::string("Standard exception caught: ") + e.what());
    } catch (...) {
      report_error("Unknown exception caught!");
    }
  }
}

// The scan's guard messages for the exception being handled.
void report_caught_exception() {
  try {
    throw;
  } catch (const sycl::exception& e) {
    report_error(std::string("Sycl exception caught: ") + e.what());
  } catch (const std::exception& e) {
    report_error(std::string("Standard exception caught: ") + e.what());
  } catch (...) {
    report_error("Unknown exception caught");
  }
}

// One device of the scan: appends it to `listed` or its key to `failed`.
void examine(const sycl::device& device, std::vector<DeviceRecord>& listed,
             std::unordered_set<std::string>& failed) {
  std::string name = device.get_info<sycl::info::device::name>();
  // Built before the name is replaced below, and without the backend, so a device that failed once
  // is also skipped when it appears again under another backend.
  const std::string key =
      name + "/" + std::to_string(static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>()));
  if (failed.count(key) != 0) {
    report_warning("Skipping device as it failed the previous test");
    return;
  }
  if (name == "AdaptiveCpp OpenMP host device") name = cpu_brand_string();
  report_info("Found device: " + name);
  report_info("Obtaining device info...");
  DeviceRecord record = make_device_info(device);
  report_info("Device info obtained; current device info: " + device_summary(record.get()));

  report_info("Driver version: " + device.get_info<sycl::info::device::driver_version>());
  // make_device_info leaves this flag false; it must be set before the record is moved into the
  // list.
  record.get().driver_outdated = !is_driver_supported(device);
  if (record.get().driver_outdated) {
    report_warning("Driver update required!");
    report_warning("Device is not suitable for computing!");
    // An outdated driver keeps the device in the list, flagged and untested, so the host can tell
    // its user. Its key is not marked as failed.
    listed.push_back(std::move(record));
    return;
  }
  report_info("Basic test started");
  if (!is_device_usable(device)) {
    report_warning("Basic test failed!");
    report_warning("Device is not suitable for computing!");
    failed.insert(key);
    return;
  }
  report_info("Basic test passed");
  if (test_device(device))
    listed.push_back(std::move(record));
  else
    failed.insert(key);
}

}  // namespace

bool test_device(const sycl::device& device) {
  report_info("Compute test started");
  // Only an exception leads to the second attempt; a completed run decides the result at once,
  // whether right or wrong.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (compute_one_plus_two(device, test_queue_handler) == 3) {
        report_info("Compute test passed; device is suitable for computing");
        return true;
      }
      report_warning("Compute test failed!");
      return false;  // a wrong sum is not retried
    } catch (...) {
      if (attempt == 0) report_info("First attempt failed; retrying");
    }
  }
  report_warning("Compute test failed!");
  return false;
}

// A plain function without state, so it cannot see the table given to CreateSyclQueue and reports
// through the library's table instead.
void device_queue_handler(sycl::exception_list errors) {
  for (const std::exception_ptr& error : errors) {
    try {
      std::rethrow_exception(error);
    } catch (const sycl::exception& e) {
      report_error(std::string("Caught asynchronous SYCL exception: ") + e.what());
    } catch (...) {
      // Only SYCL errors are expected here; nothing may end the host.
    }
  }
}

}  // namespace probe

VANTOR_API void GetDevices(DeviceInfo** out_array, int32_t* out_count, const HostCallbacks* callbacks) {
  // Without a table of the host's the refusal goes to the one in force.
  if (callbacks == nullptr) {
    refuse(probe::host_callbacks, "Error: callbacks must not be null");
    return;
  }
  // Stored before the output checks, so their refusals already reach this host. It stays in force
  // after the call.
  probe::host_callbacks = *callbacks;
  // Both outputs or neither: a list the host cannot count or free is no answer.
  if (out_array == nullptr) {
    refuse(probe::host_callbacks, "Error: out_array must not be null");
    return;
  }
  if (out_count == nullptr) {
    refuse(probe::host_callbacks, "Error: out_count must not be null");
    return;
  }
  try {
    probe::report_info("Device scan started (oneAPI)");
    std::vector<sycl::device> devices;
    try {
      devices = sycl::device::get_devices(sycl::info::device_type::all);
    } catch (...) {
      probe::report_caught_exception();
      probe::report_error("Failed to get devices!");
      // On this path neither output has been written, so the caller's values stay as they were.
      return;
    }
    std::vector<DeviceRecord> listed;
    listed.reserve(20);
    std::unordered_set<std::string> failed;
    for (const sycl::device& device : devices) {
      try {
        probe::examine(device, listed, failed);
      } catch (...) {
        // An exception costs only this device its place; the scan goes on with the next one.
        probe::report_caught_exception();
      }
    }
    // Read before the list is handed over, so the count does not depend on what that does to the
    // vector.
    const auto count = static_cast<int32_t>(listed.size());
    *out_array = hand_out_device_array(listed);
    *out_count = count;
    probe::report_info("Device scan finished");
  } catch (...) {
    // Out of memory outside the guards: no list, and nothing reaches the host.
  }
}

// For the array from GetDevices; a single description from GetDeviceInfo goes to FreeDeviceInfo.
VANTOR_API void FreeDevices(DeviceInfo* devices) { free_device_array(devices); }

// Passes make_device_info along, so a queue's device is described as in the scan but without the
// driver check.
VANTOR_API DeviceInfo* GetDeviceInfo(void* queue) {
  return describe_queue_device(queue, probe::host_callbacks, probe::make_device_info);
}

VANTOR_API void FreeDeviceInfo(DeviceInfo* info) { free_device_info(info); }
