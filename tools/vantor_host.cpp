// vantor_host: a command-line host for the engine. It loads the deliverable
// with dlopen, lists devices and runs nodes on heightfields from PNG or raw
// files (or on generated terrain), writing PNGs. Each subcommand lives in
// tools/commands/ and registers itself (see command.h).

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "console.h"

namespace vantor_host {
namespace {

// --out as `command` writes it, and --raw beside heights; without a command
// (the overview, and telling a misplaced option from a misspelt one) both as
// any command may write them.
void add_output_options(std::vector<Option>& options, CommonSettings& s, const Command* command) {
  // Both out_help variants end inside an open parenthesis, which the "default terrain.png)" added
  // at the end closes.
  std::string out_help = "the result as PNG: heights as 16-bit grayscale, images as RGB\n"
                         "                           ('COMMAND --help' says which; ";
  std::string raw_help = "also write the result heights as native float32 (commands that\n"
                         "                           write heights)";
  bool raw = true;
  // With a command the help names what that command writes. An RGB result has no heights to store
  // as floats, so --raw is left out and apply_options() then reports it as not applying.
  if (command) {
    const std::string what = command->output;
    switch (command->output_image) {
      case OutputImage::kHeightfield:
        out_help = what + " as 16-bit grayscale PNG, min..max mapped to 0..65535 (";
        raw_help = "also write " + what + " as native float32";
        break;
      case OutputImage::kRgb8:
        out_help = what + " as 8-bit RGB PNG, 0..1 mapped to 0..255 (";
        raw = false;
        break;
      case OutputImage::kRgb16:
        out_help = what + " as 16-bit RGB PNG, 0..1 mapped to 0..65535 (";
        raw = false;
        break;
    }
  }
  options.push_back(text_option("--out", "FILE", out_help + "default terrain.png)", s.out_png));
  if (raw) options.push_back(text_option("--raw", "FILE", raw_help, s.out_raw));
}

// Builds the options for the given groups; with groups 0 only --library is left. The --size entry
// captures s by reference, so s must outlive the returned vector. Callers that only print or
// compare names pass a throwaway object.
std::vector<Option> common_options(CommonSettings& s, unsigned groups, const Command* command = nullptr) {
  std::vector<Option> options;
  options.push_back(text_option("--library", "PATH",
                                "library to load: a path, or a file name next to vantor_host\n"
                                "                           (default: Vantor.oneAPI.so)",
                                s.library));
  if (groups & kDeviceOptions) {
    options.push_back(text_option("--device", "KEY",
                                  "device key from 'vantor_host devices' (default: cpu)",
                                  s.device_key));
  }
  if (groups & kInputOptions) {
    options.push_back(text_option("--in", "FILE",
                                  "input heightfield: 16-bit grayscale PNG, heights 0..1",
                                  s.in_png));
    options.push_back(text_option("--in-raw", "FILE",
                                  "input heightfield: native float32 values, needs --size",
                                  s.in_raw));
    // The size is stored only when both sides parse. Until then it stays unset, which lets run()
    // tell a size given by the user from the default.
    options.push_back({"--size", "WxH",
                       "size of the raw input, or of the generated terrain (default 1024x1024)",
                       [&s](const std::string& text) {
                         uint32_t width = 0, height = 0;
                         if (!parse_size(text, width, height)) return false;
                         s.size = std::make_pair(width, height);
                         return true;
                       }});
    options.push_back(uint32_option(
        "--seed", "N", "seed of the generated terrain and of the node, if it has one (default 1)",
        s.seed));
  }
  // command may be null here, which selects the general wording and keeps --raw in the list.
  if (groups & kOutputOptions) add_output_options(options, s, command);
  return options;
}

// The flag is padded to 24 characters, so the help starts at column 27 (2 + 24 + 1). Longer help
// texts bring their own line breaks and the indent that matches this column.
void print_option(std::FILE* stream, const Option& option) {
  const std::string flag = option.name + " " + option.value_name;
  std::fprintf(stream, "  %-24s %s\n", flag.c_str(), option.help.c_str());
}

// Used for printing only. Its apply function is null, so it must stay out of the lists given to
// apply_options(), which recognises help through is_help() instead.
const Option kHelpOption{"--help", "", "this text", nullptr};

constexpr const char* kGeneratedTerrainNote =
    "Without --in or --in-raw the nodes run on generated gradient-noise terrain\n"
    "(heights 0..1, from --seed). The result is written only when the node\n"
    "finishes; Ctrl-C asks a running node to stop.\n";

// The overview: every command, the options they share, the environment. Each
// command's own options are in its own help, so this stays one screen.
void print_usage(std::FILE* stream) {
  std::fprintf(stream,
               "usage: vantor_host [--library PATH] COMMAND [options]\n"
               "\n"
               "commands:\n");
  for (const Command& command : registered_commands())
    std::fprintf(stream, "  %-15s %s\n", command.name, command.summary);

  // Nothing reads these settings; the options just need an object to refer to.
  CommonSettings unused;
  std::fprintf(stream, "\noptions of every node command (--library also for the others, and\n"
                       "also before the command):\n");
  for (const Option& option : common_options(unused, kHeightfieldNode)) print_option(stream, option);
  print_option(stream, kHelpOption);
  std::fprintf(stream,
               "\n"
               "'vantor_host COMMAND --help' lists the options of one command.\n"
               "\n"
               "%s"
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
               kGeneratedTerrainNote);
}

void print_command_usage(std::FILE* stream, const Command& command) {
  std::fprintf(stream, "usage: vantor_host %s [options]\n\n%s\n\noptions:\n", command.name,
               command.summary);
  // Passing the command here makes the text for --out and --raw specific to it. Shared options
  // come first, then the command's own, then --help.
  CommonSettings unused;
  for (const Option& option : common_options(unused, command.groups, &command))
    print_option(stream, option);
  for (const Option& option : command.options) print_option(stream, option);
  print_option(stream, kHelpOption);
  // The note concerns the terrain used when no input is given, so it appears only for commands
  // that take an input.
  if (command.groups & kInputOptions) std::fprintf(stream, "\n%s", kGeneratedTerrainNote);
  std::fprintf(stream, "\n'vantor_host --help' lists every command, the environment and the exit status.\n");
}

// Points to the help of the command being parsed, if any.
void usage_error(const std::string& text, const Command* command = nullptr) {
  // Prints two messages and nothing more; the caller still has to return its own error status.
  console::message("error", text);
  console::message("usage", command ? std::string("vantor_host ") + command->name + " --help"
                                    : std::string("vantor_host --help"));
}

// Whether any command at all knows the option: tells a misplaced option from
// a misspelt one.
bool known_elsewhere(const std::string& name) {
  // No command is passed, so the result does not depend on which command is being parsed, and
  // --raw is not filtered out by an image type.
  CommonSettings unused;
  for (const Option& option : common_options(unused, kHeightfieldNode))
    if (option.name == name) return true;
  // Checks the options that single commands define for themselves, since common_options() does not
  // include them.
  for (const Command& command : registered_commands())
    for (const Option& option : command.options)
      if (option.name == name) return true;
  return false;
}

bool is_help(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

// Returns a pointer to the registered command, or null if no name matches exactly; abbreviations
// are not accepted.
const Command* find_command(std::string_view name) {
  const auto& commands = registered_commands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&](const Command& c) { return name == c.name; });
  return command == commands.end() ? nullptr : &*command;
}

// Tells run() how to go on: kOptions means continue, kHelp means print the help and succeed,
// kUsageError means stop with the usage status, as the message has already been printed.
enum class Parsed { kOptions, kHelp, kUsageError };

// Applies the options from argv[next] on, as "--name value" or "--name=value".
// With `command` null these are the options before the command name: parsing
// stops at the first word that is not an option, which `next` then points to.
Parsed apply_options(int argc, char** argv, int& next, const std::vector<Option>& options,
                     const Command* command) {
  for (; next < argc; ++next) {
    std::string argument = argv[next];
    // Tested before anything else, so help wins over later mistakes on the line, while a mistake
    // before it is reported first.
    if (is_help(argument)) return Parsed::kHelp;
    // Before the command a word without a leading dash ends the options. After the command such a
    // word goes on to the lookup below and is reported as an unknown option.
    if (!command && argument.rfind("-", 0) != 0) return Parsed::kOptions;
    std::string value;
    bool has_value = false;
    if (const auto equals = argument.find('=');
        argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      // Split at the first '=', so "--in=a=b.png" gives the name "--in" and the value "a=b.png".
      // Arguments with a single dash are not split.
      value = argument.substr(equals + 1);
      argument.resize(equals);
      has_value = true;
    }
    const auto option = std::find_if(options.begin(), options.end(),
                                     [&](const Option& o) { return argument == o.name; });
    // Three cases: no command knows the name, the current command does not take it, or it was
    // given before a command that could take it.
    if (option == options.end()) {
      if (!known_elsewhere(argument))
        usage_error("unknown option '" + argument + "'", command);
      else if (command)
        usage_error(argument + " does not apply to '" + command->name + "'", command);
      else
        usage_error(argument + " goes after the command name");
      return Parsed::kUsageError;
    }
    // "--name=" counts as having a value, an empty one, and does not take the next argument.
    if (!has_value) {
      if (next + 1 >= argc) {
        usage_error(argument + " needs a value", command);
        return Parsed::kUsageError;
      }
      // The next argument is taken as it stands, even with a leading dash, and next moves on so
      // that the loop does not parse it as an option.
      value = argv[++next];
    }
    // Values take effect one by one as they are read. With --size given twice the later one stays,
    // and a bad value stops parsing with the earlier ones already stored.
    if (!option->apply(value)) {
      usage_error("invalid value '" + value + "' for " + argument, command);
      return Parsed::kUsageError;
    }
  }
  return Parsed::kOptions;
}

int run(int argc, char** argv) {
  // Without arguments the overview goes to stderr with a failing status; when asked for, it goes
  // to stdout and succeeds.
  if (argc < 2) {
    print_usage(stderr);
    return kExitUsage;
  }
  // Options every command takes (--library) may also come before the command.
  CommonSettings settings;
  // Index 0 is the program name. Both calls of apply_options() advance this one index, so the
  // second goes on where the first stopped.
  int next = 1;
  // Group 0 leaves only --library. The value lands in the same settings object that the second
  // pass fills, so it reaches the command either way.
  switch (apply_options(argc, argv, next, common_options(settings, 0), nullptr)) {
    case Parsed::kHelp: print_usage(stdout); return kExitSuccess;
    case Parsed::kUsageError: return kExitUsage;
    case Parsed::kOptions: break;
  }
  if (next >= argc) {
    usage_error("no command given");
    return kExitUsage;
  }
  // Moves next past the command name. The view stays valid because it refers to argv.
  const std::string_view command_name = argv[next++];
  if (command_name == "help") {
    // "help" alone is the overview, "help COMMAND" that command's help.
    const Command* topic = next < argc ? find_command(argv[next]) : nullptr;
    // A missing topic and an unknown one both leave topic null; the index tells them apart.
    if (next < argc && !topic) {
      usage_error("unknown command '" + std::string(argv[next]) + "'");
      return kExitUsage;
    }
    topic ? print_command_usage(stdout, *topic) : print_usage(stdout);
    return kExitSuccess;
  }
  const Command* command = find_command(command_name);
  if (!command) {
    usage_error("unknown command '" + std::string(command_name) + "'");
    return kExitUsage;
  }

  std::vector<Option> options = common_options(settings, command->groups, command);
  // Appended after the shared options, and the lookup takes the first match, so a shared option
  // would win if a command defined the same name.
  options.insert(options.end(), command->options.begin(), command->options.end());
  switch (apply_options(argc, argv, next, options, command)) {
    case Parsed::kHelp: print_command_usage(stdout, *command); return kExitSuccess;
    case Parsed::kUsageError: return kExitUsage;
    case Parsed::kOptions: break;
  }

  // Conflicts are checked after all options have been read, so the order on the command line does
  // not matter.
  if (!settings.in_png.empty() && !settings.in_raw.empty()) {
    usage_error("--in and --in-raw exclude each other", command);
    return kExitUsage;
  }
  // A raw file holds nothing but floats, so its dimensions have to come from the user.
  if (!settings.in_raw.empty() && !settings.size) {
    usage_error("--in-raw needs --size WxH", command);
    return kExitUsage;
  }
  // Without an input file --size is accepted and sets the size of the generated terrain.
  if (!settings.in_png.empty() && settings.size) {
    usage_error("--size does not apply to a PNG input (the file has its own size)", command);
    return kExitUsage;
  }
  // The command's return value becomes the exit status of the process.
  return command->run(settings);
}

}  // namespace
}  // namespace vantor_host

// Turns an exception from any command into a message and the failure status instead of an abrupt
// termination. The return at the end is reached only after one of the handlers has run, because
// the try block itself returns.
int main(int argc, char** argv) {
  vantor_host::console::init();
  try {
    return vantor_host::run(argc, argv);
  } catch (const std::exception& error) {
    vantor_host::console::message("error", error.what());
  } catch (...) {
    vantor_host::console::message("error", "unexpected failure");
  }
  return vantor_host::kExitFailure;
}
