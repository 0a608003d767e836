// The device and queue exports of the engine library.
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <sycl/sycl.hpp>

#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "device/device_info.hpp"
#include "device/memory_pool.hpp"
#include "device/refusal.hpp"
#include "device/standard_error.hpp"
#include "vantor/device.h"

namespace {

void silence_standard_error() {
  static StandardErrorSilencer silencer;  // created once, thread-safe
  silencer.silence();
}

// The host holds the queue as an opaque pointer, so it lives on the heap until DestroySyclQueue
// deletes it. In-order means commands run in submission order.
sycl::queue* open_queue(const sycl::device& device) {
  return new sycl::queue(device, queue_async_handler, sycl::property_list{sycl::property::queue::in_order()});
}

// Model key for the scan's rejection set. It holds no backend, so two identical cards, or one card
// seen through two backends under the same name and vendor id, share a key.
std::string scan_key(const sycl::device& device) {
  return device.get_info<sycl::info::device::name>() + "/" +
         std::to_string(static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>()));
}

}  // namespace

// Both outputs are written together at the end, so a refused argument, a failed enumeration or a
// failed allocation leaves them as the caller set them. Finding no device still succeeds, with a
// count of 0 and a non-null array.
VANTOR_API void GetDevices(DeviceInfo** out_array, int32_t* out_count) {
  if (out_array == nullptr) {
    refuse(device_host_callbacks, "Error: out_array must not be null");
    return;
  }
  if (out_count == nullptr) {
    refuse(device_host_callbacks, "Error: out_count must not be null");
    return;
  }
  try {
    report_info(device_host_callbacks, device_scan_started_message);
    std::vector<sycl::device> devices;
    try {
      devices = sycl::device::get_devices(sycl::info::device_type::all);
    } catch (...) {
      return;
    }

    std::vector<DeviceRecord> listed;
    listed.reserve(20);
    std::unordered_set<std::string> rejected_keys;
    rejected_keys.reserve(20);
    for (const sycl::device& device : devices) {
      try {
        if (!is_scan_candidate(device)) continue;
        const std::string key = scan_key(device);
        // Once a device is rejected, later ones with the same key are skipped without being
        // queried or tested; devices already listed stay.
        if (rejected_keys.count(key) != 0) continue;
        if (!is_device_usable(device)) {
          rejected_keys.insert(key);
          continue;
        }
        // A driver version that does not parse throws here, so the device is neither listed nor
        // rejected.
        DeviceRecord record = make_device_info(device);
        // An outdated driver is listed, flagged and untested.
        if (record.get().driver_outdated ||
            (is_architecture_supported(device) && test_device(device))) {
          listed.push_back(std::move(record));
        } else {
          rejected_keys.insert(key);
        }
      } catch (...) {
        // An examination error drops this device only; its model stays eligible.
      }
    }

    const auto count = static_cast<int32_t>(listed.size());
    *out_array = hand_out_device_array(listed);
    *out_count = count;
    report_info(device_host_callbacks, "Device scan finished");
  } catch (...) {
    // No exception may reach the host.
  }
}

VANTOR_API void FreeDevices(DeviceInfo* devices) { free_device_array(devices); }

// Returns null on every failure. Callbacks passed in replace the table the other exports report
// to, even if the call then fails; null keeps the current table.
VANTOR_API void* CreateSyclQueue(const char* device_key, const HostCallbacks* callbacks) {
  if (callbacks != nullptr) device_host_callbacks = *callbacks;
  try {
    silence_standard_error();
    if (device_key == nullptr) {
      refuse(device_host_callbacks, "Error: device_key must not be null");
      return nullptr;
    }
    // This exact word skips key parsing, matching and the driver check. Without a CPU device the
    // selector throws, which ends as null.
    if (std::strcmp(device_key, "cpu") == 0) return open_queue(sycl::device(sycl::cpu_selector_v));

    DeviceRecord key_record;
    if (!parse_device_key(device_key, key_record)) return nullptr;
    if (!is_openable_key_type(key_record.get().type)) return nullptr;
    for (const sycl::device& device : sycl::device::get_devices(sycl::info::device_type::all)) {
      // A device that cannot be described is not the one the key names, and
      // must not hide the devices listed after it.
      DeviceRecord record;
      try {
        record = make_device_info(device);
      } catch (...) {
        continue;
      }
      if (!device_record_matches(record.get(), key_record.get())) continue;
      // Matching ignores the driver flag, so an outdated device is turned away here. The first
      // match decides; a later identical device is not tried.
      if (record.get().driver_outdated) return nullptr;
      return open_queue(device);
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

VANTOR_API void DestroySyclQueue(void* queue) {
  if (queue == nullptr) return;
  auto* sycl_queue = static_cast<sycl::queue*>(queue);
  try {
    try {
      // Pools are released while their queue still exists, and the delete below runs only if that
      // succeeded.
      release_memory_pools(*sycl_queue);
    } catch (const std::exception& e) {
      report_error(device_host_callbacks, "Exception caught while deactivating device: ");
      report_error(device_host_callbacks, e.what());
      return;
    } catch (...) {
      report_error(device_host_callbacks, "Unknown exception caught while deactivating device");
      return;
    }
    delete sycl_queue;
  } catch (...) {
  }
}

VANTOR_API DeviceInfo* GetDeviceInfo(void* queue) {
  return describe_queue_device(queue, device_host_callbacks, make_device_info);
}

VANTOR_API void FreeDeviceInfo(DeviceInfo* info) { free_device_info(info); }
