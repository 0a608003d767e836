// What the probe library's targets share: its queues, device keys from its
// own scan, and quiet tables (the probe's GetDevices takes the table).
#pragma once

#include <string>

#include "common/fuzz_check.hpp"
#include "common/fuzz_devices.hpp"
#include "common/fuzz_input.hpp"
#include "support/guarded_array.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/probe.h"

namespace fuzz {

// Emulated devices for the compute exports: the CPU and a discrete GPU with
// memory of its own (arrays are copied in and back).
inline void* probe_queue(FuzzInput& in) {
  struct Queues {
    void* cpu;
    void* gpu;
    Queues() {
      hostsycl::set_devices(hostsycl::parse_device_list(
          "cpu;native_cpu;Vendor;Fuzz CPU;1;1.0;4G|gpu;level_zero;Vendor;Fuzz GPU;4098;1.5.0;1G"));
      cpu = CreateSyclQueue("cpu", nullptr);
      gpu = CreateSyclQueue("GpuDiscrete/Level Zero/Vendor/Fuzz GPU/4098", nullptr);
      FUZZ_CHECK(cpu != nullptr && gpu != nullptr);
    }
  };
  static const Queues queues;
  switch (in.byte() % 4) {
    case 0: return nullptr;
    case 1: return queues.gpu;
    default: return queues.cpu;
  }
}

// "cpu", the key of a device the probe lists, or any text.
inline std::string probe_device_key(FuzzInput& in) {
  switch (in.byte() % 4) {
    case 0: return "cpu";
    case 1: {
      DeviceInfo* devices = nullptr;
      std::int32_t count = 0;
      GetDevices(&devices, &count, &quiet_callbacks());
      std::string key = "cpu";
      if (devices != nullptr && count > 0) {
        const DeviceInfo& d = devices[in.in_range(0, count - 1)];
        static constexpr const char* kWords[] = {"Unknown", "Cpu", "CpuAccelerated", "GpuIntegrated",
                                                 "GpuDiscrete", "Accelerator"};
        const int type = static_cast<int>(d.type);
        key = std::string(type >= 0 && type <= 5 ? kWords[type] : "Unknown") + "/" + d.backend + "/" +
              d.vendor + "/" + d.name + "/" + d.vendor_id;
      }
      FreeDevices(devices);
      return key;
    }
    default: return in.text(64);
  }
}

// A size x size host array of floats, or null when the input says so.
struct ProbeArray {
  GuardedArray<float> array;
  bool passed;
  ProbeArray(FuzzInput& in, std::size_t cells) : array(cells), passed(in.byte() % 8 != 0) {
    in.fill(std::span<float>(array.data(), array.size()));
  }
  float* get() { return passed ? array.data() : nullptr; }
  void check() const { FUZZ_CHECK(array.guards_intact()); }
};

}  // namespace fuzz
