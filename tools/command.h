// What every vantor_host subcommand shares: registration, options, the
// callbacks handed to the engine, input and output files, and the queue.
//
// Adding a subcommand: put one file in tools/commands/ (CMake picks up every
// .cpp there) that fills a `Command` and registers it with a static
// `CommandRegistrar`; nothing else changes. commands/median.cpp is the
// smallest heightfield node, commands/devices.cpp a command without a queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine_library.h"
#include "heightfield_io.h"
#include "vantor/vantor.h"

namespace vantor_host {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------
// Options

struct Option {
  std::string name;        // "--radius"
  std::string value_name;  // "R"
  std::string help;
  // False: the text is not a valid value.
  std::function<bool(const std::string& text)> apply;
};

// Setters for a command's own settings; the value must lie in min..max.
Option float_option(std::string name, std::string value_name, std::string help, float& target,
                    float min, float max);
Option optional_float_option(std::string name, std::string value_name, std::string help,
                             std::optional<float>& target, float min, float max);
Option int_option(std::string name, std::string value_name, std::string help, int32_t& target,
                  int32_t min, int32_t max);
// Any value 0..4294967295.
Option uint32_option(std::string name, std::string value_name, std::string help,
                     uint32_t& target);
Option text_option(std::string name, std::string value_name, std::string help,
                   std::string& target);

// The option groups every command of a kind shares; --library is always there.
enum OptionGroup : unsigned {
  kDeviceOptions = 1u << 0,  // --device
  kInputOptions = 1u << 1,   // --in, --in-raw, --size, --seed
  kOutputOptions = 1u << 2,  // --out, and --raw where --out holds heights
  kHeightfieldNode = kDeviceOptions | kInputOptions | kOutputOptions,
};

struct CommonSettings {
  std::string library;  // empty: Vantor.oneAPI.so next to vantor_host
  std::string device_key = "cpu";
  std::string in_png;
  std::string in_raw;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  uint32_t seed = 1;  // of the generated terrain; nodes with a seed take it too
  std::string out_png = "terrain.png";
  std::string out_raw;
};

// ---------------------------------------------------------------------------
// Registration

// How a command writes --out; its help says so.
enum class OutputImage {
  kHeightfield,  // write_heightfield_outputs: 16-bit grayscale, min..max; --raw too
  kRgb8,         // write_rgb_output with 8 bits; no --raw
  kRgb16,        // write_rgb_output with 16 bits; no --raw
};

struct Command {
  const char* name;
  const char* summary;
  unsigned groups = 0;  // OptionGroup bits
  std::vector<Option> options;
  std::function<int(const CommonSettings&)> run;  // returns the exit status
  // With kOutputOptions: what --out holds and how it is written.
  const char* output = "the result heights";
  OutputImage output_image = OutputImage::kHeightfield;
};

// Commands by name.
const std::vector<Command>& registered_commands();

struct CommandRegistrar {
  explicit CommandRegistrar(Command command);
};

// ---------------------------------------------------------------------------
// Messages and callbacks

void report_error(const std::string& text);

// The callback table handed to every export. Progress is drawn as a bar
// labelled with the current task; cancellation follows Ctrl-C.
const HostCallbacks* host_callbacks();
void set_current_task(const char* task);
// The first Ctrl-C asks the running node to stop, the second ends the tool
// at once (exit status 130) and removes a half-written output file.
void install_interrupt_handler();

// Says how many cells of a heightfield are NaN or infinite, if any.
void report_non_finite(const char* what, const Heightfield& field);

// "finished", "cancelled", ...; a failure points to the engine's messages
// only when it sent any.
const char* status_text(int status);

const char* text_or_empty(const char* text);

// ---------------------------------------------------------------------------
// Library and queue

// Opens the library named by --library (or the default) and reports a failure.
bool open_library(const CommonSettings& settings, EngineLibrary& library);

template <class Function>
bool resolve(const EngineLibrary& library, const char* name, Function*& function) {
  std::string error;
  if (!library.resolve(name, function, error)) {
    report_error(error);
    return false;
  }
  return true;
}

// The probe library (VantorProbe.oneAPI.so) has the engine's device exports,
// but its GetDevices takes the callback table as a third argument; a call
// with the engine's two would leave that argument undefined.
using ProbeGetDevices = void (*)(DeviceInfo**, int32_t*, const HostCallbacks*);
// Told by BlurBenchmark, which only the probe library exports.
bool is_probe_library(const EngineLibrary& library);

// A queue on the device named by --device, destroyed on every way out.
class DeviceQueue {
 public:
  DeviceQueue() = default;
  ~DeviceQueue();
  DeviceQueue(const DeviceQueue&) = delete;
  DeviceQueue& operator=(const DeviceQueue&) = delete;

  // Resolves the device exports and opens the queue; reports a failure.
  bool open(const EngineLibrary& library, const std::string& device_key);
  // The same, but a key that opens no queue is no error: says nothing then.
  bool try_open(const EngineLibrary& library, const std::string& device_key);
  void* get() const { return queue_; }
  // "<name> (<backend>)" of the queue's device.
  std::string device_description() const;

 private:
  decltype(&CreateSyclQueue) create_queue_ = nullptr;
  decltype(&DestroySyclQueue) destroy_queue_ = nullptr;
  decltype(&GetDeviceInfo) get_device_info_ = nullptr;
  decltype(&FreeDeviceInfo) free_device_info_ = nullptr;
  void* queue_ = nullptr;
};

// ---------------------------------------------------------------------------
// Input and output

// The heightfield of --in / --in-raw, or the generated default terrain.
bool load_input(const CommonSettings& settings, Heightfield& field);

// --out as a 16-bit grayscale PNG and, with --raw, the float32 heights.
bool write_heightfield_outputs(const CommonSettings& settings, const Heightfield& field);

// width * height * 3 interleaved values, 0..1 (clamped; NaN becomes 0), as an
// 8- or 16-bit RGB PNG: colour and normal maps.
bool write_rgb_output(const std::string& path, uint32_t width, uint32_t height,
                      std::span<const float> rgb, int bits_per_sample);

// ---------------------------------------------------------------------------
// The usual heightfield node: input, library, queue, timed run, heights out.

struct HeightfieldNode {
  const char* task;  // "thermal erosion": progress label and messages
  // Resolves the node's exports from the open library (reporting failures).
  std::function<bool(const EngineLibrary&)> resolve;
  // Optional: refuses an input the node cannot take, with a message.
  std::function<bool(const Heightfield&)> accept_input;
  // Runs the node on the queue; returns its status.
  std::function<int(void* queue, Heightfield& field)> run;
  // Optional: replaces writing the heights (--out, --raw) after a success.
  std::function<bool(const Heightfield&)> write_outputs;
};

int run_heightfield_node(const CommonSettings& settings, const HeightfieldNode& node);

}  // namespace vantor_host
