// The probe's queue creation and destruction.
#include <cstring>
#include <string>
#include <vector>

#include "device/callbacks.hpp"
#include "device/refusal.hpp"
#include "probe/probe.hpp"

// Turns a device key into a new SYCL queue that the host owns and must give back to
// DestroySyclQueue. The key is either "cpu" or five fields split by slashes: type, backend,
// vendor, name and vendor id. Such a key becomes a record, and the first device whose description
// matches it gets the queue. Null is returned for a bad key, no match or an exception.
VANTOR_API void* CreateSyclQueue(const char* device_key, const HostCallbacks* callbacks) {
  const HostCallbacks table = callbacks != nullptr ? *callbacks : default_host_callbacks;
  std::string label;
  try {
    try {
      if (device_key == nullptr) {
        refuse(table, "Error: device_key must not be null");
        return nullptr;
      }
      const std::string_view key(device_key);
      if (!key.empty() && type_word_hash(key) == type_word_hash("cpu")) {
        label = "[Native]CPU";
        // Not the runtime's default handler: an asynchronous error must not
        // end the host process.
        return new sycl::queue(sycl::device(sycl::cpu_selector_v), probe::device_queue_handler);
      }
      const std::vector<std::string> fields = split_string(key, '/');
      // Too few fields return null without a log line; fields after the fifth are ignored.
      if (fields.size() < 5) return nullptr;
      label = "[" + fields[1] + "]" + fields[3];
      const DeviceRecord wanted = record_of(parse_device_type(fields[0]), fields[1], fields[2], fields[3], fields[4], false);
      for (const sycl::device& device : sycl::device::get_devices(sycl::info::device_type::all)) {
        if (device_record_matches(probe::make_device_info(device).get(), wanted.get()))
          return new sycl::queue(device, probe::device_queue_handler);
      }
      return nullptr;
    } catch (const std::exception& e) {
      // SYCL errors as the probe reports them; other errors (memory) alike
      // rather than crossing the interface.
      report_error(table, label.empty() ? std::string("Exception caught while activating device: ")
                                        : "Exception caught while activating device " + label + ":");
      // The label is declared outside the try so that it can be used here; it is empty if the
      // failure came before the key was parsed.
      report_error(table, e.what());
    }
  } catch (...) {
  }
  return nullptr;
}

// Deleting null does nothing. Any other pointer must come from CreateSyclQueue and be passed only
// once.
VANTOR_API void DestroySyclQueue(void* queue) {
  try {
    delete static_cast<sycl::queue*>(queue);
  } catch (...) {
  }
}
