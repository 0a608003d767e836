// What the fuzz targets share besides the input reader: queues to run nodes
// on, callback tables, the emulated device list and checks of what the engine
// hands back. A failed check aborts, which the fuzzer reports as a crash.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hostsycl/emulation.hpp>

#include "common/fuzz_check.hpp"
#include "common/fuzz_devices.hpp"
#include "common/fuzz_input.hpp"
#include "support/default_records.hpp"
#include "support/guarded_array.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/vantor.h"

namespace fuzz {

// Devices the node targets run on: the CPU, a discrete GPU with its own
// memory (host arrays are copied in and out) and one too small for most runs.
inline constexpr const char* kNodeDevices =
    "cpu;native_cpu;Vendor;Fuzz CPU;1;1.0;4G|"
    "gpu;level_zero;Vendor;Fuzz GPU;4098;1.5.0;1G|"
    "gpu;level_zero;Vendor;Small GPU;4098;1.5.0;48M";
inline constexpr const char* kNodeKeys[] = {
    "cpu",
    "GpuDiscrete/Level Zero/Vendor/Fuzz GPU/4098",
    "GpuDiscrete/Level Zero/Vendor/Small GPU/4098",
};

// The queues of kNodeKeys, opened once per process and closed at its end.
class NodeQueues {
 public:
  NodeQueues() {
    hostsycl::set_devices(hostsycl::parse_device_list(kNodeDevices));
    for (const char* key : kNodeKeys) {
      queues_.push_back(CreateSyclQueue(key, &quiet_callbacks()));
      FUZZ_CHECK(queues_.back() != nullptr);
    }
  }
  ~NodeQueues() {
    for (void* queue : queues_) DestroySyclQueue(queue);
  }
  void* operator[](std::size_t i) const { return queues_[i]; }

 private:
  std::vector<void*> queues_;
};

// The queue a node call runs on, or null.
inline void* node_queue(FuzzInput& in) {
  static const NodeQueues queues;
  const std::uint8_t choice = in.byte() % 8;
  if (choice == 7) return nullptr;
  return queues[choice < 5 ? 0 : choice - 4];
}

// Null, or a recording table whose cancellation query may answer yes.
using NodeTable = RecordingTable<7>;
inline const HostCallbacks* node_callbacks(FuzzInput& in) {
  static HostCallbacks table = NodeTable::table();
  NodeTable::log.clear();
  if (in.byte() % 4 == 0) return nullptr;
  NodeTable::log.cancel_after_queries = static_cast<int>(in.in_range(-1, 6));
  return &table;
}

// Every call a node makes back must be well formed: progress in 0..100 and
// never going back, every reservation released with the same amount. A
// refusal's one log_error line is one of them.
inline void check_node_log(int status) {
  const CallbackLog& log = NodeTable::log;
  for (std::size_t i = 0; i < log.progress.size(); ++i) {
    FUZZ_CHECK(log.progress[i] >= 0.0 && log.progress[i] <= 100.0);
    if (i > 0) FUZZ_CHECK(log.progress[i] >= log.progress[i - 1]);
  }
  FUZZ_CHECK(log.reserved == log.released);
  FUZZ_CHECK(status >= 0 && status <= 3);
}

// A call whose arguments must be refused: status 3 and, with a table, exactly
// one log_error line and no other call (but `info_lines` lines of log_info:
// ParallelErosionSimulation's "1").
inline void check_refused(int status, const HostCallbacks* callbacks,
                          std::size_t info_lines = 0) {
  FUZZ_CHECK(status == 3);
  if (callbacks != nullptr) FUZZ_CHECK(is_refusal_log(NodeTable::log, info_lines));
}

// The log of a refusal whose status the caller has checked.
inline void check_refusal_log(const HostCallbacks* callbacks) {
  if (callbacks != nullptr) FUZZ_CHECK(is_refusal_log(NodeTable::log, 0));
}

// For nodes whose argument refusals say why: a 3 that called nothing else
// back (no progress, no reservation) is a refusal and sends exactly one
// "Error: " line. Only a recording table sees it.
inline void check_refusal_log(int status, const HostCallbacks* callbacks) {
  const CallbackLog& log = NodeTable::log;
  if (callbacks == nullptr || status != 3 || !log.progress.empty() || !log.reserved.empty()) return;
  FUZZ_CHECK(log.errors.size() == 1 && log.errors[0].rfind("Error: ", 0) == 0);
  FUZZ_CHECK(log.total_calls() == 1);
}

// A host array of `cells` floats with guards, or null when the input says so
// (only for arrays that may legitimately be left out as well as for testing
// the null checks of required ones).
struct HostArray {
  GuardedArray<float> array;
  bool passed;

  HostArray(FuzzInput& in, std::size_t cells, bool null_allowed)
      : array(cells), passed(!null_allowed || in.byte() % 8 != 0) {
    in.fill(std::span<float>(array.data(), array.size()));
  }
  float* get() { return passed ? array.data() : nullptr; }
  void check() const { FUZZ_CHECK(array.guards_intact()); }
};

// A zero, denormal or non-finite world scale must be refused.
inline bool unusable_scales(float horizontal_size, float vertical_scale) {
  return !std::isnormal(horizontal_size) || !std::isnormal(vertical_scale);
}

// Cells of a w x h field, 0 for sizes no array can have.
inline std::size_t cells_of(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 ? static_cast<std::size_t>(width * height) : 0;
}

// Durations stay small: a long budget is a legitimately long run. A huge one
// is kept only when node_callbacks gave a table that cancels, which ends it
// at a query between reports (within a fraction of a second). An infinite one
// must be refused.
inline float small_duration(FuzzInput& in, float largest) {
  constexpr float kHuge = 1e30f;
  static constexpr float kOdd[] = {0.0f, -0.0f, -1.0f, 1e-30f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::infinity(), kHuge};
  if (in.flag()) {
    const float odd = in.pick(kOdd);
    return odd == kHuge && NodeTable::log.cancel_after_queries < 0 ? largest : odd;
  }
  return largest * static_cast<float>(in.byte()) / 255.0f;
}

// --- device exports -------------------------------------------------------

// "cpu", a key built from a listed device (so some keys match), or any text.
inline std::string fuzz_device_key(FuzzInput& in) {
  static constexpr const char* kTypeWords[] = {"Cpu", "CpuAccelerated", "GpuIntegrated",
                                               "GpuDiscrete", "Accelerator", "Unknown"};
  switch (in.byte() % 4) {
    case 0: return "cpu";
    case 1: {
      DeviceInfo* devices = nullptr;
      std::int32_t count = 0;
      GetDevices(&devices, &count);
      std::string key = "cpu";
      if (devices && count > 0) {
        const DeviceInfo& d = devices[in.in_range(0, count - 1)];
        const bool known = d.type >= DeviceType::Cpu && d.type <= DeviceType::Accelerator;
        std::string word = known ? kTypeWords[static_cast<int>(d.type) - 1] : "Unknown";
        if (in.flag()) word = in.pick(kTypeWords);
        key = word + "/" + d.backend + "/" + d.vendor + "/" + d.name + "/" + d.vendor_id;
      }
      FreeDevices(devices);
      return key;
    }
    default: return in.text(64);
  }
}

}  // namespace fuzz
