// vantor_host devices: the devices the engine accepts, with their keys.
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"

namespace vantor_host {
namespace {

// Asks the engine library for its device array and prints each record with the key that names it
// for --device. list_devices drives it all: it opens the library, picks the scan signature that
// fits the library, prints the records and hands the array back to the engine. When no CPU is
// listed, it also tries to open a queue with the key "cpu" and reports the device behind it.
const char* type_word(DeviceType type) {
  switch (type) {
    case DeviceType::Cpu: return "Cpu";
    case DeviceType::CpuAccelerated: return "CpuAccelerated";
    case DeviceType::GpuIntegrated: return "GpuIntegrated";
    case DeviceType::GpuDiscrete: return "GpuDiscrete";
    case DeviceType::Accelerator: return "Accelerator";
    default: return "Unknown";
  }
}

// Joins five fields with slashes, as in type/backend/vendor/name/vendor id; the order and the
// separator are part of the key.
std::string device_key(const DeviceInfo& device) {
  return std::string(type_word(device.type)) + "/" + text_or_empty(device.backend) + "/" +
         text_or_empty(device.vendor) + "/" + text_or_empty(device.name) + "/" +
         text_or_empty(device.vendor_id);
}

// A slash inside a field would add a part to the key: the name "A/B" makes six parts out of five.
// The type is not tested because type_word returns no slash.
bool key_is_selectable(const DeviceInfo& device) {
  for (const char* field : {device.backend, device.vendor, device.name, device.vendor_id}) {
    if (std::strchr(text_or_empty(field), '/')) return false;
  }
  return true;
}

int list_devices(const CommonSettings& settings) {
  EngineLibrary library;
  decltype(&FreeDevices) free_devices = nullptr;
  // FreeDevices is resolved before the scan, so a library without it is refused before there is an
  // array to release.
  if (!open_library(settings, library) || !resolve(library, "FreeDevices", free_devices)) {
    return kExitFailure;
  }

  // The scan writes nothing when it fails, which these values reveal. The
  // probe library's scan logs its steps through the table.
  DeviceInfo* devices = nullptr;
  // Starts at -1 because 0 is a valid result: a scan that finds nothing but returns an array is
  // not a failure.
  int32_t count = -1;
  if (is_probe_library(library)) {
    ProbeGetDevices get_devices = nullptr;
    if (!resolve(library, "GetDevices", get_devices)) return kExitFailure;
    get_devices(&devices, &count, host_callbacks());
  } else {
    decltype(&GetDevices) get_devices = nullptr;
    if (!resolve(library, "GetDevices", get_devices)) return kExitFailure;
    get_devices(&devices, &count);
  }
  if (!devices || count < 0) {
    report_error("the device scan failed");
    return kExitFailure;
  }
  // Some libraries (the HIP build) never list a CPU, yet the key "cpu" opens a
  // queue on one there: say so, or the user sees no device to run on.
  bool cpu_listed = false;
  for (int32_t i = 0; i < count; ++i)
    cpu_listed |= devices[i].type == DeviceType::Cpu || devices[i].type == DeviceType::CpuAccelerated;
  // Doubles as a flag: it stays empty unless the "cpu" key opened a queue.
  std::string unlisted_cpu;
  if (!cpu_listed) {
    // Lives in this inner block so that the queue is destroyed before the library object; the
    // description is copied out first.
    DeviceQueue cpu_queue;
    if (cpu_queue.try_open(library, "cpu")) unlisted_cpu = cpu_queue.device_description();
  }

  // An empty list still ends in success; the wording depends on whether "cpu" opened a queue.
  if (count == 0) std::printf(unlisted_cpu.empty() ? "no usable device\n" : "no device listed\n");
  for (int32_t i = 0; i < count; ++i) {
    const DeviceInfo& device = devices[i];
    std::printf("device %d\n", i);
    std::printf("  type:      %s\n", type_word(device.type));
    std::printf("  backend:   %s\n", text_or_empty(device.backend));
    std::printf("  vendor:    %s\n", text_or_empty(device.vendor));
    std::printf("  name:      %s\n", text_or_empty(device.name));
    std::printf("  vendor id: %s\n", text_or_empty(device.vendor_id));
    std::printf("  key:       %s%s\n", device_key(device).c_str(),
                key_is_selectable(device) ? "" : "  (unusable: a field contains '/')");
    std::printf("  outdated:  %s\n",
                device.driver_outdated ? "yes (driver too old; no queue can be opened)" : "no");
  }
  if (!unlisted_cpu.empty()) {
    std::printf("the key \"cpu\" still opens a queue, on %s: --device cpu (the default)\n",
                unlisted_cpu.c_str());
  }
  std::fflush(stdout);
  // Comes after the last use of the records, whose text pointers are read while printing.
  free_devices(devices);
  return kExitSuccess;
}

// No option groups: nothing runs on a chosen device and no heightfield is read or written.
const CommandRegistrar registrar({
    .name = "devices",
    .summary = "list the devices the engine can run on, with their keys",
    .groups = 0,
    .options = {},
    .run = list_devices,
});

}  // namespace
}  // namespace vantor_host
