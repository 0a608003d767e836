// vantor_host probe: the probe library's logged device scan and its three
// benchmarks on one device.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// The probe library's own exports (ProbeGetDevices in command.h).
using ProbeFreeDevices = void (*)(DeviceInfo*);
using ProbeCreateQueue = void* (*)(const char*, const HostCallbacks*);
using ProbeDestroyQueue = void (*)(void*);
using BlurBenchmarkFn = double (*)(void*, const float*, float*, int32_t, int32_t, int32_t,
                                   const HostCallbacks*);
using ThermalBenchmarkFn = double (*)(void*, const float*, float*, uint32_t, int32_t, int32_t,
                                      const HostCallbacks*);

// size is used for both width and height of the test field; passes counts blur passes in one
// benchmark and thermal steps in the other two.
struct ProbeSettings {
  int32_t size = 1024;
  int32_t runs = 5;
  int32_t passes = 10;
} settings;

void print_line(const char* kind, const char* text) { std::printf("  [%s] %s\n", kind, text); }
// The log callbacks take only a text and no context argument, so each severity needs a function of
// its own to add its label.
void scan_info(const char* text) { print_line("info", text); }
void scan_warning(const char* text) { print_line("warning", text); }
void scan_error(const char* text) { print_line("error", text); }

// Resolves every export before calling one, so a library that lacks any of them fails before the
// scan prints anything. The scan and the benchmarks then share one callback table, and the
// benchmarks share one queue.
int run_probe(const CommonSettings& common) {
  // Works on a copy because common is const. A library given by the user wins over the probe's
  // default name.
  CommonSettings with_library = common;
  if (with_library.library.empty()) with_library.library = "VantorProbe.oneAPI.so";
  EngineLibrary library;
  ProbeGetDevices get_devices = nullptr;
  ProbeFreeDevices free_devices = nullptr;
  ProbeCreateQueue create_queue = nullptr;
  ProbeDestroyQueue destroy_queue = nullptr;
  BlurBenchmarkFn blur_benchmark = nullptr;
  ThermalBenchmarkFn thermal_benchmark = nullptr, thermal_with_transfer = nullptr;
  // The order matters: open_library runs first, and || stops at the first failure, so nothing is
  // looked up in a library that did not open.
  if (!open_library(with_library, library) || !resolve(library, "GetDevices", get_devices) ||
      !resolve(library, "FreeDevices", free_devices) ||
      !resolve(library, "CreateSyclQueue", create_queue) ||
      !resolve(library, "DestroySyclQueue", destroy_queue) ||
      !resolve(library, "BlurBenchmark", blur_benchmark) ||
      !resolve(library, "ThermalBenchmark", thermal_benchmark) ||
      !resolve(library, "ThermalBenchmarkWithTransfer", thermal_with_transfer))
    return kExitFailure;

  // Copies the host's table and replaces just the three log entries, leaving the other callbacks
  // as they were. The copy lives until the function returns, so its address stays valid past
  // destroy_queue.
  HostCallbacks log = *host_callbacks();
  log.log_info = scan_info;
  log.log_warning = scan_warning;
  log.log_error = scan_error;
  std::printf("device scan:\n");
  DeviceInfo* devices = nullptr;
  // Starts at -1 so that a scan which never writes the count can be told apart; the summary then
  // prints 0.
  int32_t count = -1;
  get_devices(&devices, &count, &log);
  // The list comes from the probe library and goes back through that library's own release
  // function. Its entries are not read here.
  if (devices != nullptr) free_devices(devices);
  std::printf("%d device(s) listed\n\n", count < 0 ? 0 : count);

  void* queue = create_queue(common.device_key.c_str(), &log);
  if (queue == nullptr) {
    report_error("no queue on device '" + common.device_key + "'");
    return kExitFailure;
  }
  // Widened before multiplying. The largest size, 16384, gives 268435456 cells, or 1 GiB for each
  // of the two float buffers.
  const auto side = static_cast<std::size_t>(settings.size);
  // The loop fills field with a fixed pattern from 0 to 96/97, so repeated runs time the same
  // input. Cell x = 1, y = 2 gives 65 / 97, about 0.67.
  std::vector<float> field(side * side), out(side * side);
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side; ++x)
      field[y * side + x] = static_cast<float>((x * 31 + y * 17) % 97) / 97.0f;

  std::printf("benchmarks on %s, %dx%d, %d runs:\n", common.device_key.c_str(), settings.size,
              settings.size, settings.runs);
  set_current_task("blur benchmark");
  // All three benchmarks read the same field and write to the same out buffer. The contents of out
  // are not examined; only the returned times matter.
  const double blur = blur_benchmark(queue, field.data(), out.data(), settings.size, settings.passes,
                                     settings.runs, &log);
  set_current_task("thermal benchmark");
  const double thermal = thermal_benchmark(queue, field.data(), out.data(),
                                           static_cast<uint32_t>(settings.size), settings.passes,
                                           settings.runs, &log);
  set_current_task("thermal benchmark with transfers");
  const double transfer = thermal_with_transfer(queue, field.data(), out.data(),
                                                static_cast<uint32_t>(settings.size),
                                                settings.passes, settings.runs, &log);
  // Released before the results are judged, so success and failure both pass through here.
  destroy_queue(queue);
  std::printf("  blur:                        %.4f ms per pass (fastest run)\n", blur);
  std::printf("  thermal step:                %.4f ms per step (median run)\n", thermal);
  std::printf("  thermal step with transfers: %.4f ms per step (median run)\n", transfer);
  // The failure signs differ: a negative time for blur, a time of 1e12 or more for the thermal
  // runs. A NaN fails any of these comparisons and so also gives the failure code. The times are
  // printed either way.
  return blur >= 0.0 && thermal < 1e12 && transfer < 1e12 ? kExitSuccess : kExitFailure;
}

// Uses the device options rather than the heightfield group, since the benchmarks generate their
// own input.
const CommandRegistrar registrar({
    .name = "probe",
    .summary = "logged device scan and benchmarks of the probe library (VantorProbe.oneAPI.so)",
    .groups = kDeviceOptions,
    .options =
        {
            int_option("--size", "N", "side of the benchmark fields (default 1024)", settings.size, 1,
                       16384),
            int_option("--runs", "N", "timed runs per benchmark (default 5)", settings.runs, 1, 10000),
            int_option("--passes", "N", "blur passes / thermal steps per run (default 10)",
                       settings.passes, 1, 100000),
        },
    .run = run_probe,
});

}  // namespace
}  // namespace vantor_host
