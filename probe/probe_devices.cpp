// The probe's device scan, description, compute test and device query.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "device/callbacks.hpp"
#include "probe/probe.hpp"

namespace probe {

HostCallbacks host_callbacks = default_host_callbacks;

void report_info(std::string_view text) { ::report_info(host_callbacks, text); }

void report_warning(std::string_view text) {
  const std::string terminated(text);
  host_callbacks.log_warning(terminated.c_str());
}

void report_error(std::string_view text) { ::report_error(host_callbacks, text); }

DeviceRecord make_device_info(const sycl::device& device) {
  std::string vendor = device.get_info<sycl::info::device::vendor>();
  std::string name = device.get_info<sycl::info::device::name>();
  const std::string vendor_id =
      std::to_string(static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>()));
  if (name == "AdaptiveCpp OpenMP host device") name = cpu_brand_string();
  if (vendor == "the AdaptiveCpp project") vendor = cpu_vendor_string();
  const std::string backend = backend_name(device);

  DeviceType type = DeviceType::Unknown;
  if (device.is_cpu()) {
    type = type_word_hash(backend) == type_word_hash("Native") ? DeviceType::Cpu : DeviceType::CpuAccelerated;
  } else if (device.is_gpu()) {
    type = is_gpu_type(device) && !reports_host_unified_memory(device) ? DeviceType::GpuDiscrete
                                                                       : DeviceType::GpuIntegrated;
  } else if (device.is_accelerator()) {
    type = DeviceType::Accelerator;
  }
  return record_of(type, backend, vendor, name, vendor_id, false);
}

std::string device_summary(const DeviceInfo& info) {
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

// One attempt; throws what the device raises.
std::int32_t compute_one_plus_two(const sycl::device& device) {
  sycl::queue queue(device, test_queue_handler);
  std::int32_t a = 1, b = 2, c = 0;
  {
    sycl::buffer<std::int32_t, 1> buffer_a(&a, sycl::range<1>(1));
    sycl::buffer<std::int32_t, 1> buffer_b(&b, sycl::range<1>(1));
    sycl::buffer<std::int32_t, 1> buffer_c(&c, sycl::range<1>(1));
    queue.submit([&](sycl::handler& h) {
      sycl::accessor in_a(buffer_a, h, sycl::read_only);
      sycl::accessor in_b(buffer_b, h, sycl::read_only);
      sycl::accessor out_c(buffer_c, h, sycl::write_only);
      h.parallel_for(sycl::range<1>(1), [=](sycl::id<1> i) { out_c[i] = in_a[i] + in_b[i]; });
    });
  }
  queue.wait_and_throw();
  return c;
}

constexpr std::size_t device_array_header = sizeof(std::uint64_t);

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
  record.get().driver_outdated = !is_driver_supported(device);
  if (record.get().driver_outdated) {
    report_warning("Driver update required!");
    report_warning("Device is not suitable for computing!");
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
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (compute_one_plus_two(device) == 3) {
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
  if (callbacks == nullptr) return;
  probe::host_callbacks = *callbacks;
  try {
    probe::report_info("Device scan started (oneAPI)");
    std::vector<sycl::device> devices;
    try {
      devices = sycl::device::get_devices(sycl::info::device_type::all);
    } catch (...) {
      probe::report_caught_exception();
      probe::report_error("Failed to get devices!");
      return;
    }
    std::vector<DeviceRecord> listed;
    listed.reserve(20);
    std::unordered_set<std::string> failed;
    for (const sycl::device& device : devices) {
      try {
        probe::examine(device, listed, failed);
      } catch (...) {
        probe::report_caught_exception();
      }
    }
    const std::size_t count = listed.size();
    void* block = std::malloc(probe::device_array_header + count * sizeof(DeviceInfo));
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::uint64_t*>(block) = count;
    auto* records = reinterpret_cast<DeviceInfo*>(static_cast<char*>(block) + probe::device_array_header);
    for (std::size_t i = 0; i < count; ++i) listed[i].release_into(records[i]);
    if (out_count != nullptr) *out_count = static_cast<int32_t>(count);
    if (out_array != nullptr)
      *out_array = records;
    else
      std::free(block);  // nobody could free it
    probe::report_info("Device scan finished");
  } catch (...) {
    // Out of memory outside the guards: no list, and nothing reaches the host.
  }
}

VANTOR_API void FreeDevices(DeviceInfo* devices) {
  if (devices == nullptr) return;
  char* block = reinterpret_cast<char*>(devices) - probe::device_array_header;
  const std::uint64_t count = *reinterpret_cast<std::uint64_t*>(block);
  for (std::uint64_t i = 0; i < count; ++i) free_device_info_texts(devices[i]);
  std::free(block);
}

VANTOR_API DeviceInfo* GetDeviceInfo(void* queue) {
  if (queue == nullptr) return nullptr;
  try {
    try {
      auto* info = static_cast<DeviceInfo*>(std::calloc(1, sizeof(DeviceInfo)));
      if (info == nullptr) throw std::bad_alloc();
      try {
        probe::make_device_info(static_cast<sycl::queue*>(queue)->get_device()).release_into(*info);
      } catch (...) {
        std::free(info);
        throw;
      }
      return info;
    } catch (const std::exception& e) {
      probe::report_error("Exception caught while getting device info: ");
      probe::report_error(e.what());
    } catch (...) {
      probe::report_error("Unknown exception caught while getting device info");
    }
  } catch (...) {
  }
  return nullptr;
}

VANTOR_API void FreeDeviceInfo(DeviceInfo* info) {
  if (info == nullptr) return;
  free_device_info_texts(*info);
  std::free(info);
}
