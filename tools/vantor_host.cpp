// vantor_host: a command-line host for the engine. It loads the deliverable
// with dlopen, lists devices and runs nodes on heightfields from PNG or raw
// files (or on generated terrain), writing 16-bit PNGs.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "engine_library.h"
#include "heightfield_io.h"
#include "value_noise.h"
#include "vantor/vantor.h"

namespace {

using namespace vantor_host;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

enum CommandBit : unsigned {
  kDevices = 1u << 0,
  kThermal = 1u << 1,
  kErosion = 1u << 2,
  kMedian = 1u << 3,
  kNodes = kThermal | kErosion | kMedian,
  kAll = kDevices | kNodes,
};

struct CommandSpec {
  const char* name;
  CommandBit bit;
  const char* summary;
};

constexpr CommandSpec kCommands[] = {
    {"devices", kDevices, "list the devices the engine can run on, with their keys"},
    {"thermal", kThermal, "thermal erosion (ThermalSimulation)"},
    {"erosion", kErosion, "particle hydraulic erosion (ParallelErosionSimulation)"},
    {"median", kMedian, "median filter of a square heightfield (MedianFilter)"},
};

struct Settings {
  std::string library;
  std::string device_key = "cpu";
  std::string in_png;
  std::string in_raw;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::string out_png = "terrain.png";
  std::string out_raw;
  uint32_t seed = 1;
  std::optional<float> duration;
  float horizontal_size = 4000.0f;
  float vertical_scale = 1000.0f;
  float talus_angle = 35.0f;
  float weathering_rate = 1.0f;
  float curvature_bias = 0.25f;
  float strength = 0.5f;
  std::optional<float> feature_size;
  int32_t radius = 2;
  int32_t iterations = 1;
};

constexpr float kThermalDuration = 0.25f;
constexpr float kErosionDuration = 32.0f;
constexpr uint32_t kDefaultSide = 1024;

bool parse_float(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const float parsed = std::strtof(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

bool parse_int(const std::string& text, long min, long max, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  value = parsed;
  return true;
}

std::function<bool(Settings&, const std::string&)> float_setter(float Settings::*field,
                                                                float min, float max) {
  return [=](Settings& s, const std::string& text) {
    float value = 0;
    if (!parse_float(text, value) || value < min || value > max) return false;
    s.*field = value;
    return true;
  };
}

std::function<bool(Settings&, const std::string&)> optional_float_setter(
    std::optional<float> Settings::*field, float min, float max) {
  return [=](Settings& s, const std::string& text) {
    float value = 0;
    if (!parse_float(text, value) || value < min || value > max) return false;
    s.*field = value;
    return true;
  };
}

std::function<bool(Settings&, const std::string&)> int_setter(int32_t Settings::*field, long min,
                                                              long max) {
  return [=](Settings& s, const std::string& text) {
    long value = 0;
    if (!parse_int(text, min, max, value)) return false;
    s.*field = static_cast<int32_t>(value);
    return true;
  };
}

std::function<bool(Settings&, const std::string&)> text_setter(std::string Settings::*field) {
  return [=](Settings& s, const std::string& text) {
    if (text.empty()) return false;
    s.*field = text;
    return true;
  };
}

struct OptionSpec {
  const char* name;
  unsigned commands;
  const char* value_name;
  const char* help;
  std::function<bool(Settings&, const std::string&)> apply;
};

const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs = {
      {"--library", kAll, "PATH", "engine library (default: Vantor.oneAPI.so next to vantor_host)",
       text_setter(&Settings::library)},
      {"--device", kNodes, "KEY", "device key from 'vantor_host devices' (default: cpu)",
       text_setter(&Settings::device_key)},
      {"--in", kNodes, "FILE", "input heightfield: 16-bit grayscale PNG, heights 0..1",
       text_setter(&Settings::in_png)},
      {"--in-raw", kNodes, "FILE", "input heightfield: native float32 values, needs --size",
       text_setter(&Settings::in_raw)},
      {"--size", kNodes, "WxH",
       "size of the raw input, or of the generated terrain (default 1024x1024)",
       [](Settings& s, const std::string& text) {
         uint32_t width = 0, height = 0;
         if (!parse_size(text, width, height)) return false;
         s.size = std::make_pair(width, height);
         return true;
       }},
      {"--seed", kNodes, "N",
       "seed of the generated terrain and of the erosion particles (default 1)",
       [](Settings& s, const std::string& text) {
         long value = 0;
         if (!parse_int(text, 0, 4294967295L, value)) return false;
         s.seed = static_cast<uint32_t>(value);
         return true;
       }},
      {"--out", kNodes, "FILE", "result as 16-bit PNG, min..max mapped to 0..65535 (default terrain.png)",
       text_setter(&Settings::out_png)},
      {"--raw", kNodes, "FILE", "also write the result heights as native float32",
       text_setter(&Settings::out_raw)},
      {"--duration", kThermal | kErosion, "T",
       "iteration budget (default 0.25 for thermal, 32 for erosion)",
       optional_float_setter(&Settings::duration, 0.0f, 1000.0f)},
      {"--horizontal-size", kThermal | kErosion, "S", "world size across the width (default 4000)",
       float_setter(&Settings::horizontal_size, 1e-3f, 1e7f)},
      {"--vertical-scale", kThermal | kErosion, "S",
       "world height of one height unit (default 1000)",
       float_setter(&Settings::vertical_scale, 1e-3f, 1e7f)},
      {"--talus-angle", kThermal, "DEG", "talus angle in degrees (default 35)",
       float_setter(&Settings::talus_angle, 0.0f, 90.0f)},
      {"--weathering-rate", kThermal, "R", "material loosened per step (default 1)",
       float_setter(&Settings::weathering_rate, 0.0f, 1000.0f)},
      {"--curvature-bias", kThermal, "B",
       "0 uniform, 0.25 by slope, 1 convex cells only (default 0.25)",
       float_setter(&Settings::curvature_bias, 0.0f, 1.0f)},
      {"--strength", kErosion, "S", "erosion strength (default 0.5)",
       float_setter(&Settings::strength, 0.0f, 1000.0f)},
      {"--feature-size", kErosion, "S",
       "world size of the largest landforms (default: a fifth of the shorter side)",
       optional_float_setter(&Settings::feature_size, 1e-3f, 1e7f)},
      {"--radius", kMedian, "R", "filter radius in cells, 1..8 (default 2)",
       int_setter(&Settings::radius, 1, 8)},
      {"--iterations", kMedian, "N", "filter passes (default 1)",
       int_setter(&Settings::iterations, 0, 1000)},
  };
  return specs;
}

void print_usage(std::FILE* stream) {
  std::fprintf(stream,
               "usage: vantor_host COMMAND [options]\n"
               "\n"
               "commands:\n");
  for (const CommandSpec& command : kCommands)
    std::fprintf(stream, "  %-9s %s\n", command.name, command.summary);
  std::fprintf(stream, "\noptions (the commands they apply to in brackets):\n");
  for (const OptionSpec& option : option_specs()) {
    std::string applies;
    if (option.commands == kAll) {
      applies = "all";
    } else if (option.commands == kNodes) {
      applies = "nodes";
    } else {
      for (const CommandSpec& command : kCommands) {
        if (!(option.commands & command.bit)) continue;
        if (!applies.empty()) applies += ",";
        applies += command.name;
      }
    }
    const std::string flag = std::string(option.name) + " " + option.value_name;
    std::fprintf(stream, "  %-24s %s [%s]\n", flag.c_str(), option.help, applies.c_str());
  }
  std::fprintf(stream,
               "  %-24s this text\n"
               "\n"
               "Without --in or --in-raw the nodes run on generated value-noise terrain\n"
               "(heights 0..1, fixed seed). The result is written only when the node\n"
               "finishes; Ctrl-C asks a running node to stop.\n"
               "\n"
               "environment:\n"
               "  HOSTSYCL_DEVICES  replaces the host SYCL runtime's device list with emulated\n"
               "                    devices (their kernels still run on the CPU). Entries are\n"
               "                    separated by '|', fields by ';':\n"
               "                      type;backend;vendor;name;vendor_id;driver_version;global_mem[;key=value...]\n"
               "                    e.g. 'gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.3.26241;16G'\n"
               "                    (all keys: hostsycl/include/hostsycl/emulation.hpp). Without a\n"
               "                    cpu entry the key \"cpu\" finds no device. 'vantor_host devices'\n"
               "                    lists what the engine accepts, with the keys for --device.\n"
               "\n"
               "exit status: 0 success, 1 failure (a message says why), 2 usage error.\n",
               "--help");
}

void usage_error(const std::string& text) {
  console::message("error", text);
  console::message("usage", "vantor_host --help");
}

// ---------------------------------------------------------------------------
// Callbacks. They run inside engine calls, so none of them may throw.

volatile sig_atomic_t interrupt_requested = 0;
const char* current_task = "";

void on_interrupt(int) { interrupt_requested = 1; }

void report_progress(double percent) {
  try {
    console::progress(current_task, percent);
  } catch (...) {
  }
}
bool cancel_requested() { return interrupt_requested != 0; }
void log_info(const char* text) {
  try {
    console::message("info", text ? text : "");
  } catch (...) {
  }
}
void log_warning(const char* text) {
  try {
    console::message("warning", text ? text : "");
  } catch (...) {
  }
}
void log_error(const char* text) {
  try {
    console::message("engine error", text ? text : "");
  } catch (...) {
  }
}
void ignore_memory_announcement(uint64_t) {}
bool never_called() { return false; }

constexpr HostCallbacks kCallbacks = {
    report_progress,             // slot 0
    cancel_requested,            // slot 1
    log_info,                    // slot 2
    log_warning,                 // slot 3
    log_error,                   // slot 4
    ignore_memory_announcement,  // slot 5: reserve
    ignore_memory_announcement,  // slot 6: release
    never_called,                // slot 7
};

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the process the usual way.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
}

// ---------------------------------------------------------------------------
// Devices.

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

const char* text_or_empty(const char* text) { return text ? text : ""; }

std::string device_key(const DeviceInfo& device) {
  return std::string(type_word(device.type)) + "/" + text_or_empty(device.backend) + "/" +
         text_or_empty(device.vendor) + "/" + text_or_empty(device.name) + "/" +
         text_or_empty(device.vendor_id);
}

bool key_is_selectable(const DeviceInfo& device) {
  for (const char* field : {device.backend, device.vendor, device.name, device.vendor_id}) {
    if (std::strchr(text_or_empty(field), '/')) return false;
  }
  return true;
}

bool open_library(const Settings& settings, EngineLibrary& library) {
  std::string error;
  const std::string path = settings.library.empty() ? default_library_path() : settings.library;
  if (!library.open(path, error)) {
    console::message("error", error);
    return false;
  }
  return true;
}

template <class Function>
bool resolve(const EngineLibrary& library, const char* name, Function*& function) {
  std::string error;
  if (!library.resolve(name, function, error)) {
    console::message("error", error);
    return false;
  }
  return true;
}

int list_devices(const Settings& settings) {
  EngineLibrary library;
  decltype(&GetDevices) get_devices = nullptr;
  decltype(&FreeDevices) free_devices = nullptr;
  if (!open_library(settings, library) || !resolve(library, "GetDevices", get_devices) ||
      !resolve(library, "FreeDevices", free_devices)) {
    return kExitFailure;
  }

  // The scan writes nothing when it fails, which these values reveal.
  DeviceInfo* devices = nullptr;
  int32_t count = -1;
  get_devices(&devices, &count);
  if (!devices || count < 0) {
    console::message("error", "the device scan failed");
    return kExitFailure;
  }
  if (count == 0) std::printf("no usable device\n");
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
  std::fflush(stdout);
  free_devices(devices);
  return 0;
}

// ---------------------------------------------------------------------------
// Nodes.

bool load_input(const Settings& settings, Heightfield& field) {
  std::string error;
  if (!settings.in_png.empty()) {
    if (!read_png16(settings.in_png, field, error)) {
      console::message("error", error);
      return false;
    }
    return true;
  }
  if (!settings.in_raw.empty()) {
    if (!read_raw(settings.in_raw, settings.size->first, settings.size->second, field, error)) {
      console::message("error", error);
      return false;
    }
    return true;
  }
  const auto [width, height] = settings.size.value_or(std::make_pair(kDefaultSide, kDefaultSide));
  NoiseSettings noise;
  noise.seed = settings.seed;
  field = generate_value_noise(width, height, noise);
  return true;
}

bool write_outputs(const Settings& settings, const Heightfield& field) {
  std::string error;
  if (!write_png16(settings.out_png, field, error)) {
    console::message("error", error);
    return false;
  }
  std::printf("wrote %s (%ux%u, 16-bit grayscale)\n", settings.out_png.c_str(), field.width,
              field.height);
  if (!settings.out_raw.empty()) {
    if (!write_raw(settings.out_raw, field, error)) {
      console::message("error", error);
      return false;
    }
    std::printf("wrote %s (%ux%u float32)\n", settings.out_raw.c_str(), field.width,
                field.height);
  }
  return true;
}

using ThermalSimulationFn = decltype(&ThermalSimulation);
using ErosionSimulationFn = decltype(&ParallelErosionSimulation);
using MedianFilterFn = decltype(&MedianFilter);

const char* status_text(int status) {
  switch (status) {
    case VANTOR_STATUS_SUCCESS: return "finished";
    case VANTOR_STATUS_CANCELLED: return "cancelled";
    case VANTOR_STATUS_OUT_OF_MEMORY: return "not enough device memory";
    case VANTOR_STATUS_ERROR: return "failed (see the messages above)";
    default: return "unknown status";
  }
}

// The thermal pyramid has ceil(log2(width * level_scale / horizontal_size))
// levels. Aim for a coarsest level of about 64 cells on the shorter side: a
// narrow field never gets levels without rows, and the long threshold-free
// runs of the coarsest levels do not flatten the whole terrain.
float thermal_level_scale(const Heightfield& field, float horizontal_size) {
  const auto shorter_side = static_cast<float>(std::min(field.width, field.height));
  const float coarse_ratio = std::max(1.0f, shorter_side / 32.0f);
  return horizontal_size * coarse_ratio / static_cast<float>(field.width);
}

// The erosion pyramid follows log2(width / horizontal_size * feature_size / 2);
// a fifth of the shorter side gives a coarsest level of 10 to 20 cells and
// stays below the engine's soft limit.
float erosion_feature_size(const Heightfield& field, float horizontal_size) {
  return 0.2f * horizontal_size * static_cast<float>(std::min(field.width, field.height)) /
         static_cast<float>(field.width);
}

int run_thermal(ThermalSimulationFn simulate, void* queue, Heightfield& field,
                const Settings& settings) {
  ThermalParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.duration = settings.duration.value_or(kThermalDuration);
  parameters.weathering_rate = settings.weathering_rate;
  parameters.curvature_bias = settings.curvature_bias;
  parameters.talus_angle = settings.talus_angle;
  parameters.level_scale = thermal_level_scale(field, settings.horizontal_size);
  parameters.horizontal_size = settings.horizontal_size;
  parameters.vertical_scale = settings.vertical_scale;
  parameters.removal_strength = 0.0f;
  std::vector<float> loose(field.heights.size()), loosened(field.heights.size());
  return simulate(queue, field.heights.data(), loose.data(), loosened.data(), nullptr, nullptr,
                  &parameters, &kCallbacks);
}

int run_erosion(ErosionSimulationFn simulate, void* queue, Heightfield& field,
                const Settings& settings) {
  ParallelErosionParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.horizontal_size = settings.horizontal_size;
  parameters.vertical_scale = settings.vertical_scale;
  parameters.feature_size =
      settings.feature_size.value_or(erosion_feature_size(field, settings.horizontal_size));
  parameters.duration = settings.duration.value_or(kErosionDuration);
  parameters.seed = settings.seed;
  parameters.strength = settings.strength;
  parameters.shaping_strength = 0.5f;
  parameters.shaping_blend = 0.5f;
  parameters.shaping_scale = 0.1f;
  parameters.slope_factor = 1.0f;
  parameters.limit_angle = 40.0f;
  parameters.low_slope_rate = 0.5f;
  parameters.low_slope_angle = 5.0f;
  parameters.band_rate = 0.5f;
  parameters.band_angle = 25.0f;
  parameters.strength_blend = 0.1f;
  const size_t cells = field.heights.size();
  std::vector<float> flow(cells), sediment(cells), eroded(cells);
  return simulate(queue, field.heights.data(), nullptr, flow.data(), sediment.data(), nullptr,
                  eroded.data(), &parameters, &kCallbacks);
}

int run_median(MedianFilterFn filter, void* queue, Heightfield& field, const Settings& settings) {
  MedianFilterParameters parameters{};
  parameters.size = field.width;
  parameters.radius = settings.radius;
  parameters.iterations = settings.iterations;
  return filter(queue, field.heights.data(), parameters);
}

struct DeviceExports {
  decltype(&CreateSyclQueue) create_queue = nullptr;
  decltype(&DestroySyclQueue) destroy_queue = nullptr;
  decltype(&GetDeviceInfo) get_device_info = nullptr;
  decltype(&FreeDeviceInfo) free_device_info = nullptr;

  bool resolve_all(const EngineLibrary& library) {
    return resolve(library, "CreateSyclQueue", create_queue) &&
           resolve(library, "DestroySyclQueue", destroy_queue) &&
           resolve(library, "GetDeviceInfo", get_device_info) &&
           resolve(library, "FreeDeviceInfo", free_device_info);
  }
};

// Closes the queue on every way out of a node run.
class OpenQueue {
 public:
  OpenQueue(const DeviceExports& exports, void* queue) : exports_(exports), queue_(queue) {}
  ~OpenQueue() { exports_.destroy_queue(queue_); }
  OpenQueue(const OpenQueue&) = delete;
  OpenQueue& operator=(const OpenQueue&) = delete;
  void* get() const { return queue_; }

  std::string device_description() const {
    DeviceInfo* info = exports_.get_device_info(queue_);
    if (!info) return "the selected device";
    std::string text = std::string(text_or_empty(info->name)) + " (" + text_or_empty(info->backend) + ")";
    exports_.free_device_info(info);
    return text;
  }

 private:
  const DeviceExports& exports_;
  void* queue_;
};

int run_node(CommandBit command, const Settings& settings) {
  Heightfield field;
  if (!load_input(settings, field)) return kExitFailure;
  if (command == kMedian && field.width != field.height) {
    console::message("error", "the median filter needs a square heightfield, got " +
                                  std::to_string(field.width) + "x" +
                                  std::to_string(field.height));
    return kExitFailure;
  }

  EngineLibrary library;
  DeviceExports device;
  ThermalSimulationFn thermal_simulation = nullptr;
  ErosionSimulationFn erosion_simulation = nullptr;
  MedianFilterFn median_filter = nullptr;
  if (!open_library(settings, library) || !device.resolve_all(library)) return kExitFailure;
  const bool node_found =
      command == kThermal   ? resolve(library, "ThermalSimulation", thermal_simulation)
      : command == kErosion ? resolve(library, "ParallelErosionSimulation", erosion_simulation)
                            : resolve(library, "MedianFilter", median_filter);
  if (!node_found) return kExitFailure;

  void* handle = device.create_queue(settings.device_key.c_str(), &kCallbacks);
  if (!handle) {
    console::message("error", "no queue for device key \"" + settings.device_key +
                                  "\" (no such device, or its driver is outdated; see "
                                  "'vantor_host devices')");
    return kExitFailure;
  }
  const OpenQueue queue(device, handle);
  const std::string device_name = queue.device_description();

  install_interrupt_handler();
  const auto started = std::chrono::steady_clock::now();
  int status = VANTOR_STATUS_ERROR;
  if (command == kThermal) {
    current_task = "thermal erosion";
    status = run_thermal(thermal_simulation, queue.get(), field, settings);
  } else if (command == kErosion) {
    current_task = "erosion";
    status = run_erosion(erosion_simulation, queue.get(), field, settings);
  } else {
    current_task = "median filter";
    status = run_median(median_filter, queue.get(), field, settings);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  console::end_progress();

  if (status != VANTOR_STATUS_SUCCESS) {
    console::message("error", std::string(current_task) + " " + status_text(status) +
                                  " (status " + std::to_string(status) + ")");
    return kExitFailure;
  }
  std::printf("%s: %ux%u on %s in %.2f s\n", current_task, field.width, field.height,
              device_name.c_str(), seconds);
  return write_outputs(settings, field) ? 0 : kExitFailure;
}

// ---------------------------------------------------------------------------

int run(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return kExitUsage;
  }
  const std::string_view command_name = argv[1];
  if (command_name == "help" || command_name == "--help" || command_name == "-h") {
    print_usage(stdout);
    return 0;
  }
  const CommandSpec* command = nullptr;
  for (const CommandSpec& candidate : kCommands) {
    if (command_name == candidate.name) command = &candidate;
  }
  if (!command) {
    usage_error("unknown command '" + std::string(command_name) + "'");
    return kExitUsage;
  }

  Settings settings;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      print_usage(stdout);
      return 0;
    }
    std::string value;
    bool has_value = false;
    if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      has_value = true;
    }
    const auto& specs = option_specs();
    const auto spec = std::find_if(specs.begin(), specs.end(),
                                   [&](const OptionSpec& s) { return argument == s.name; });
    if (spec == specs.end()) {
      usage_error("unknown option '" + argument + "'");
      return kExitUsage;
    }
    if (!(spec->commands & command->bit)) {
      usage_error(argument + " does not apply to '" + command->name + "'");
      return kExitUsage;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        usage_error(argument + " needs a value");
        return kExitUsage;
      }
      value = argv[++i];
    }
    if (!spec->apply(settings, value)) {
      usage_error("invalid value '" + value + "' for " + argument);
      return kExitUsage;
    }
  }

  if (command->bit == kDevices) return list_devices(settings);

  if (!settings.in_png.empty() && !settings.in_raw.empty()) {
    usage_error("--in and --in-raw exclude each other");
    return kExitUsage;
  }
  if (!settings.in_raw.empty() && !settings.size) {
    usage_error("--in-raw needs --size WxH");
    return kExitUsage;
  }
  if (!settings.in_png.empty() && settings.size) {
    usage_error("--size does not apply to a PNG input (the file has its own size)");
    return kExitUsage;
  }
  return run_node(command->bit, settings);
}

}  // namespace

int main(int argc, char** argv) {
  vantor_host::console::init();
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    vantor_host::console::message("error", error.what());
  } catch (...) {
    vantor_host::console::message("error", "unexpected failure");
  }
  return kExitFailure;
}
