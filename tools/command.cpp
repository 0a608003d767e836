/*
 * Carries a command from its option texts to a finished output file. Command and option objects
 * built here turn text into settings; run_heightfield_node then loads or generates a field, opens
 * the engine library and a device queue, runs the node on the field and writes the result. The
 * engine talks back through one constant callback table, whose functions share three globals with
 * the rest: the interrupt flag, the current task name and the message count. The task name and
 * count have to be set before a node starts, and the library has to stay open for as long as a
 * queue made from it.
 */
#include "command.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "gradient_noise.h"

namespace vantor_host {
namespace {

constexpr uint32_t kDefaultSide = 1024;

// Accepts the text only if strtof uses all of it: "1.5" passes, "1.5x" stops at the x and fails.
// errno is cleared first because strtof sets it on a range error but does not reset it on success.
// The isfinite test is needed since "nan" and "inf" parse without an error. On failure value keeps
// its old content.
bool parse_float(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const float parsed = std::strtof(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// Bounds are inclusive and the base is fixed at 10, so "010" reads as ten, not as octal. As in
// parse_float, value is written only on success.
bool parse_int(const std::string& text, long min, long max, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  value = parsed;
  return true;
}

// A function-local static is built on first use, so a registrar constructed during static
// initialisation of another source file still finds a live table.
std::vector<Command>& command_table() {
  static std::vector<Command> commands;
  return commands;
}

// Callbacks. They run inside engine calls, so none of them may throw.

volatile sig_atomic_t interrupt_requested = 0;
// Only the pointer is kept, so the text has to outlive every progress report that may print it.
const char* current_task = "";
// Warnings and errors the engine sent since the node started (callbacks may
// come from the engine's threads).
std::atomic<int> engine_messages{0};

// write may take only part of the text, so the loop advances by what was taken. An error or a zero
// return ends it, which keeps the signal handler from spinning on a closed stream.
void write_to_stderr(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Only async-signal-safe calls here. The node notices the first Ctrl-C at its
// next progress report, which can be far off: the second one ends the tool.
void on_interrupt(int) {
  // The flag is still set from the first Ctrl-C. _exit runs no destructors or atexit handlers, so
  // the removal call has to come before it. The exit status 130 is the shell convention of 128
  // plus the signal number, 2 for SIGINT.
  if (interrupt_requested) {
    remove_temporary_output();
    static const char kText[] = "\nerror: interrupted\n";
    write_to_stderr(kText, sizeof kText - 1);
    ::_exit(130);
  }
  interrupt_requested = 1;
  static const char kText[] =
      "\ninfo: stopping at the node's next progress report; Ctrl-C again ends at once\n";
  write_to_stderr(kText, sizeof kText - 1);
}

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
// The count goes up before the printing is tried, so a message counts even if the console throws.
// log_info leaves the count alone, because status_text uses it to tell whether the engine gave a
// reason for a failure.
void log_warning(const char* text) {
  ++engine_messages;
  try {
    console::message("warning", text ? text : "");
  } catch (...) {
  }
}
void log_error(const char* text) {
  ++engine_messages;
  try {
    console::message("engine error", text ? text : "");
  } catch (...) {
  }
}
void ignore_memory_announcement(uint64_t) {}
bool never_called() { return false; }

// Filled by position. The three log functions have the same signature, as do the two memory slots,
// so the compiler would not notice entries swapped among them.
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

}  // namespace

// The returned option holds a reference to target, so target has to outlive it; this goes for the
// other option builders too. Both bounds are allowed: with 0 and 1, "1" is stored and "1.5" is
// refused.
Option float_option(std::string name, std::string value_name, std::string help, float& target,
                    float min, float max) {
  return {std::move(name), std::move(value_name), std::move(help),
          [&target, min, max](const std::string& text) {
            float value = 0;
            // NaN would pass both comparisons, as each is false for it; parse_float has already
            // refused it.
            if (!parse_float(text, value) || value < min || value > max) return false;
            target = value;
            return true;
          }};
}

// Works as float_option, but a target that starts empty stays empty until a valid value arrives,
// so the caller can tell an option not given from any number.
Option optional_float_option(std::string name, std::string value_name, std::string help,
                             std::optional<float>& target, float min, float max) {
  return {std::move(name), std::move(value_name), std::move(help),
          [&target, min, max](const std::string& text) {
            float value = 0;
            if (!parse_float(text, value) || value < min || value > max) return false;
            target = value;
            return true;
          }};
}

Option int_option(std::string name, std::string value_name, std::string help, int32_t& target,
                  int32_t min, int32_t max) {
  return {std::move(name), std::move(value_name), std::move(help),
          [&target, min, max](const std::string& text) {
            long value = 0;
            // The range is checked on the long, before the narrowing. With bounds 1 and 10,
            // "4294967297" is refused here, whereas a cast made first would turn it into 1.
            if (!parse_int(text, min, max, value)) return false;
            target = static_cast<int32_t>(value);
            return true;
          }};
}

Option uint32_option(std::string name, std::string value_name, std::string help,
                     uint32_t& target) {
  return {std::move(name), std::move(value_name), std::move(help),
          [&target](const std::string& text) {
            long value = 0;
            // The upper bound is the largest uint32_t, so the cast below loses nothing. This
            // relies on a 64-bit long.
            if (!parse_int(text, 0, 4294967295L, value)) return false;
            target = static_cast<uint32_t>(value);
            return true;
          }};
}

Option text_option(std::string name, std::string value_name, std::string help,
                   std::string& target) {
  return {std::move(name), std::move(value_name), std::move(help),
          [&target](const std::string& text) {
            // Refusing empty text means that a target which starts empty is empty only while the
            // option has not been given.
            if (text.empty()) return false;
            target = text;
            return true;
          }};
}

const std::vector<Command>& registered_commands() { return command_table(); }

// Inserts before the first command with a greater name, so the table stays sorted whatever order
// the registrars run in. With "blur" and "thermal" present, "erosion" lands between them; a name
// greater than all goes to the end, and equal names keep their order of arrival.
CommandRegistrar::CommandRegistrar(Command command) {
  auto& commands = command_table();
  const auto place = std::find_if(commands.begin(), commands.end(), [&](const Command& c) {
    return std::strcmp(c.name, command.name) > 0;
  });
  commands.insert(place, std::move(command));
}

void report_error(const std::string& text) { console::message("error", text); }

const HostCallbacks* host_callbacks() { return &kCallbacks; }

void set_current_task(const char* task) { current_task = task; }

// With no flags set, the handler stays installed after the first signal, which the second Ctrl-C
// depends on, and SIGINT is blocked while it runs, so it does not interrupt itself.
void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// For an error the answer depends on the messages counted since the last reset, so ask before
// another node starts.
const char* status_text(int status) {
  switch (status) {
    case VANTOR_STATUS_SUCCESS: return "finished";
    case VANTOR_STATUS_CANCELLED: return "cancelled";
    case VANTOR_STATUS_OUT_OF_MEMORY: return "not enough device memory";
    case VANTOR_STATUS_ERROR:
      return engine_messages > 0 ? "failed (see the messages above)"
                                 : "failed (the engine sent no message saying why)";
    default: return "unknown status";
  }
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// A path with a slash is used as given, so "./name.so" picks the file in the working directory
// while "name.so" does not.
bool open_library(const CommonSettings& settings, EngineLibrary& library) {
  std::string error;
  // A bare file name means the deliverables installed next to vantor_host.
  const std::string path = settings.library.empty()                          ? default_library_path()
                           : settings.library.find('/') == std::string::npos ? library_next_to_host(settings.library)
                                                                             : settings.library;
  if (!library.open(path, error)) {
    report_error(error);
    return false;
  }
  return true;
}

bool is_probe_library(const EngineLibrary& library) { return library.exports("BlurBenchmark"); }

// Calls into the library, which therefore has to be still loaded. queue_ is set only after
// destroy_queue_ has been resolved.
DeviceQueue::~DeviceQueue() {
  if (queue_) destroy_queue_(queue_);
}

// All four functions are resolved before the queue is created, so no queue can exist without the
// means to destroy it.
bool DeviceQueue::try_open(const EngineLibrary& library, const std::string& device_key) {
  if (!resolve(library, "CreateSyclQueue", create_queue_) ||
      !resolve(library, "DestroySyclQueue", destroy_queue_) ||
      !resolve(library, "GetDeviceInfo", get_device_info_) ||
      !resolve(library, "FreeDeviceInfo", free_device_info_)) {
    return false;
  }
  queue_ = create_queue_(device_key.c_str(), &kCallbacks);
  return queue_ != nullptr;
}

bool DeviceQueue::open(const EngineLibrary& library, const std::string& device_key) {
  if (try_open(library, device_key)) return true;
  // A failed resolve has said why already.
  if (create_queue_ && destroy_queue_ && get_device_info_ && free_device_info_) {
    report_error("no queue for device key \"" + device_key +
                 "\" (no such device, or its driver is outdated; see 'vantor_host devices')");
  }
  return false;
}

std::string DeviceQueue::device_description() const {
  DeviceInfo* info = queue_ ? get_device_info_(queue_) : nullptr;
  if (!info) return "the selected device";
  std::string text =
      std::string(text_or_empty(info->name)) + " (" + text_or_empty(info->backend) + ")";
  // The record goes back to the library that made it, and only after its strings have been copied
  // into text.
  free_device_info_(info);
  return text;
}

void report_non_finite(const char* what, const Heightfield& field) {
  const auto count = std::count_if(field.heights.begin(), field.heights.end(),
                                   [](float h) { return !std::isfinite(h); });
  if (count == 0) return;
  console::message("warning", std::to_string(count) + " of " +
                                  std::to_string(field.heights.size()) + " " + what +
                                  " cells are not finite (NaN or infinite)");
}

// A PNG wins over a raw file, and noise is generated when neither is named. A raw input needs
// settings.size to be set, since it is dereferenced here. Only raw floats are checked for
// non-finite cells; the integer samples of a PNG cannot hold any.
bool load_input(const CommonSettings& settings, Heightfield& field) {
  std::string error;
  if (!settings.in_png.empty()) {
    if (!read_png16(settings.in_png, field, error)) {
      report_error(error);
      return false;
    }
    return true;
  }
  if (!settings.in_raw.empty()) {
    if (!read_raw(settings.in_raw, settings.size->first, settings.size->second, field, error)) {
      report_error(error);
      return false;
    }
    report_non_finite("input", field);
    return true;
  }
  const auto [width, height] = settings.size.value_or(std::make_pair(kDefaultSide, kDefaultSide));
  NoiseSettings noise;
  noise.seed = settings.seed;
  field = generate_gradient_noise(width, height, noise);
  return true;
}

// The check comes first because 16-bit samples cannot show a NaN; it only warns, and writing goes
// on. If the raw file fails, the PNG is already written and stays.
bool write_heightfield_outputs(const CommonSettings& settings, const Heightfield& field) {
  report_non_finite("result", field);
  std::string error;
  if (!write_png16(settings.out_png, field, error)) {
    report_error(error);
    return false;
  }
  std::printf("wrote %s (%ux%u, 16-bit grayscale)\n", settings.out_png.c_str(), field.width,
              field.height);
  if (!settings.out_raw.empty()) {
    if (!write_raw(settings.out_raw, field, error)) {
      report_error(error);
      return false;
    }
    std::printf("wrote %s (%ux%u float32)\n", settings.out_raw.c_str(), field.width,
                field.height);
  }
  return true;
}

bool write_rgb_output(const std::string& path, uint32_t width, uint32_t height,
                      std::span<const float> rgb, int bits_per_sample) {
  std::string error;
  if (!write_png_rgb(path, width, height, rgb, bits_per_sample, error)) {
    report_error(error);
    return false;
  }
  std::printf("wrote %s (%ux%u, %d-bit RGB)\n", path.c_str(), width, height, bits_per_sample);
  return true;
}

int run_heightfield_node(const CommonSettings& settings, const HeightfieldNode& node) {
  install_interrupt_handler();
  Heightfield field;
  if (!load_input(settings, field)) return kExitFailure;
  // An optional hook that can refuse the field before any library or device is opened.
  if (node.accept_input && !node.accept_input(field)) return kExitFailure;

  EngineLibrary library;
  if (!open_library(settings, library) || !node.resolve(library)) return kExitFailure;
  // Declared after library so that it is destroyed first, while the library's destroy function can
  // still be called.
  DeviceQueue queue;
  if (!queue.open(library, settings.device_key)) return kExitFailure;
  const std::string device_name = queue.device_description();

  set_current_task(node.task);
  // Reset after the queue is open, so that messages from opening it do not count as the node's
  // reason for failing.
  engine_messages = 0;
  const auto started = std::chrono::steady_clock::now();
  const int status = node.run(queue.get(), field);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  console::end_progress();

  // Whatever a failed or cancelled run left in the field is not written out.
  if (status != VANTOR_STATUS_SUCCESS) {
    report_error(std::string(node.task) + " " + status_text(status) + " (status " +
                 std::to_string(status) + ")");
    return kExitFailure;
  }
  std::printf("%s: %ux%u on %s in %.2f s\n", node.task, field.width, field.height,
              device_name.c_str(), seconds);
  // A node's own writer replaces the default one entirely, including its warning about non-finite
  // cells.
  const bool written =
      node.write_outputs ? node.write_outputs(field) : write_heightfield_outputs(settings, field);
  return written ? kExitSuccess : kExitFailure;
}

}  // namespace vantor_host
