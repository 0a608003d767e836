// Runs the vantor_host executable end to end against the built engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gradient_noise.h"
#include "heightfield_io.h"

namespace fs = std::filesystem;
using vantor_host::Heightfield;

namespace {

// Starts the built host as a child process and judges it by exit code, printed text and the files
// it leaves. run_host goes through a shell and collects the output from a pipe; run_interrupted
// forks and executes the tool directly so that signals reach it. HostTest gives each test its own
// directory, and the HOSTSYCL_DEVICES variable describes the devices a run is to see. The tests
// hold the tool to fixed exit codes: 0 for success, 1 for a failed run, 2 for wrong usage and 130
// after a second Ctrl-C. Raw results are compared with terrain generated here from the same
// default settings.
struct RunResult {
  int exit_code = -1;  // -1: ended by a signal
  std::string output;  // stdout and stderr together
};

// `environment`: shell assignments put before the command.
RunResult run_host(const std::string& arguments, const std::string& environment = "") {
  // The shell splits `arguments`, so callers put file names and device keys in single quotes. The
  // prefix may also hold whole shell commands ending in a semicolon, as the file-size limit test
  // uses.
  const std::string command =
      environment + " '" + VANTOR_HOST_PATH + "' " + arguments + " 2>&1";
  RunResult result;
  std::FILE* pipe = popen(command.c_str(), "r");
  // Without a pipe the exit code stays -1, which none of the expected codes equals.
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  size_t count = 0;
  // The output is drained to its end before pclose waits; a child blocked on a full pipe would
  // otherwise never finish. fread returns 0 at the end of the stream.
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), count);
  }
  const int status = pclose(pipe);
  // pclose returns a wait status, not the exit code itself, so the code has to be unpacked.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string file_text(const std::string& path) {
  // A missing file reads as an empty text, which the comparisons in the tests then report.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cells of a raw result that differ from the generated input (seed 1); every
// value must be finite.
size_t cells_changed_from_default_terrain(const std::string& raw_path, uint32_t width,
                                          uint32_t height) {
  Heightfield raw;
  std::string error;
  // EXPECT is used because ASSERT cannot return from a function with a result. When the read fails
  // and leaves no heights, the count is 0 and the callers' check for more than 0 fails too.
  EXPECT_TRUE(vantor_host::read_raw(raw_path, width, height, raw, error)) << error;
  // Default settings are used here, so the count means something only for runs that keep the
  // tool's default terrain.
  const Heightfield input = vantor_host::generate_gradient_noise(width, height, {});
  size_t changed = 0;
  for (size_t i = 0; i < raw.heights.size(); ++i) {
    EXPECT_TRUE(std::isfinite(raw.heights[i])) << "cell " << i;
    // Exact comparison is intended: raw files store the floats unchanged, so an untouched cell
    // matches its input bit for bit.
    if (raw.heights[i] != input.heights[i]) ++changed;
  }
  return changed;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantor_host_e2e_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier process with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // GoogleTest calls this after a failed assertion as well, so no files pile up.
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Node runs need the node in the library; one still being written is skipped.
  static void skip_if_missing(const RunResult& result) {
    if (result.output.find("does not export") != std::string::npos) {
      GTEST_SKIP() << result.output;
    }
  }

  fs::path dir_;
};

TEST_F(HostTest, UsageErrorsExitWithTwo) {
  const char* cases[] = {
      "",
      "bogus",
      "thermal --no-such-option 1",
      "thermal --size 0x4",
      "thermal --size",
      "thermal --duration -1",
      "thermal --radius 2",
      "median --iterations many",
      "devices --out x.png",
      "thermal --in-raw x.raw",
      "thermal --in a.png --in-raw b.raw --size 4x4",
      "thermal --in a.png --size 4x4",
  };
  for (const char* arguments : cases) {
    // The named input files need not exist: code 2 instead of 1 shows that the arguments are
    // judged before a file is opened. The cases include an option of another command, a raw input
    // without a size, and a PNG input with a size, which the PNG already carries.
    const RunResult result = run_host(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments << "\n" << result.output;
  }
  const RunResult help = run_host("--help");
  // Asking for help is not a usage error.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("HOSTSYCL_DEVICES"), std::string::npos);
}

TEST_F(HostTest, CommandHelpShowsOnlyThatCommandsOptions) {
  struct Case {
    const char* arguments;
    const char* own_option;    // must be listed
    const char* other_option;  // another command's: must not be
  } cases[] = {
      {"thermal --help", "--duration", "--rocks"},
      {"debris -h", "--rocks", "--duration"},
      {"help median", "--radius", "--rocks"},
      {"--library Vantor.oneAPI.so thermal --size 8x8 --help", "--duration", "--sand"},
      {"devices --help", "--library", "--device"},
  };
  for (const Case& c : cases) {
    // Help is asked for in each accepted form: after the command, as -h, through the help command,
    // and behind other options that are complete and valid.
    const RunResult result = run_host(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << c.arguments << "\n" << result.output;
    EXPECT_NE(result.output.find(c.own_option), std::string::npos) << c.arguments << "\n" << result.output;
    // This is a plain substring search, so the other option may not appear inside a longer name or
    // in running text either.
    EXPECT_EQ(result.output.find(c.other_option), std::string::npos) << c.arguments << "\n" << result.output;
    // The line limit catches a command help that prints the whole overview.
    EXPECT_LT(std::count(result.output.begin(), result.output.end(), '\n'), 40) << c.arguments;
  }
  // The overview still names every command and the environment.
  for (const char* arguments : {"--help", "help", "--library Vantor.oneAPI.so --help"}) {
    // A library option without a command must still lead to the general help rather than to an
    // error about the missing command.
    const RunResult overview = run_host(arguments);
    EXPECT_EQ(overview.exit_code, 0) << arguments;
    for (const char* part : {"tangent-normals", "debris", "--library", "HOSTSYCL_DEVICES", "COMMAND --help"})
      EXPECT_NE(overview.output.find(part), std::string::npos) << arguments << ": " << part;
  }
  // Help on an unknown command is a usage error, although help itself succeeds.
  EXPECT_EQ(run_host("help bogus").exit_code, 2);
}

TEST_F(HostTest, LibraryOptionMayComeBeforeTheCommand) {
  const RunResult missing = run_host("--library '" + file("none.so") + "' devices");
  // The arguments are well formed and only loading fails, hence 1 and not 2.
  EXPECT_EQ(missing.exit_code, 1) << missing.output;
  EXPECT_NE(missing.output.find("cannot load the engine library"), std::string::npos) << missing.output;

  // The form with an equals sign must work as well as the one with a separate value.
  const RunResult hip = run_host("--library=Vantor.AdaptiveCpp.HIP.so devices");
  EXPECT_EQ(hip.exit_code, 0) << hip.output;
  EXPECT_NE(hip.output.find("the key \"cpu\""), std::string::npos) << hip.output;

  struct Case {
    const char* arguments;
    const char* message;
  } refused[] = {
      {"--device cpu thermal", "--device goes after the command name"},
      {"--library", "--library needs a value"},
      {"--library Vantor.oneAPI.so", "no command given"},
      {"--no-such-option devices", "unknown option '--no-such-option'"},
      {"--library Vantor.oneAPI.so bogus", "unknown command 'bogus'"},
  };
  for (const Case& c : refused) {
    // These are usage errors found from the order of the words: --library is accepted ahead of the
    // command, while --device belongs behind it.
    const RunResult result = run_host(c.arguments);
    EXPECT_EQ(result.exit_code, 2) << c.arguments << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.arguments << "\n" << result.output;
  }
}

TEST_F(HostTest, MissingLibraryIsReported) {
  // Here the option follows the command; the outcome must be the same as when it comes first.
  const RunResult result = run_host("devices --library '" + file("none.so") + "'");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("cannot load the engine library"), std::string::npos)
      << result.output;
}

TEST_F(HostTest, BadInputFilesFailCleanly) {
  std::ofstream(file("junk.png"), std::ios::binary) << "not a png";
  // A 4x4 raw input needs 4 * 4 * 4 = 64 bytes, so 60 falls one float short. The expected message
  // part is the needed size.
  std::ofstream(file("short.raw"), std::ios::binary) << std::string(60, '\0');
  struct Case {
    std::string arguments;
    std::string message_part;
  } cases[] = {
      {"--in '" + file("junk.png") + "'", "not a PNG"},
      {"--in '" + file("missing.png") + "'", "cannot open"},
      {"--in-raw '" + file("short.raw") + "' --size 4x4", "64"},
      {"--size 32x16", "square"},
  };
  for (const Case& c : cases) {
    // Every case uses the median filter because it accepts only square fields, which the 32x16
    // case relies on.
    const RunResult result =
        run_host("median " + c.arguments + " --out '" + file("out.png") + "'");
    EXPECT_EQ(result.exit_code, 1) << c.arguments << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message_part), std::string::npos) << result.output;
    // A run that fails on its input must not leave an output file, not even an empty one.
    EXPECT_FALSE(fs::exists(file("out.png"))) << c.arguments;
  }
}

TEST_F(HostTest, UnknownDeviceKeyOpensNoQueue) {
  // The key has the usual five parts but names no existing device, so opening the queue is what
  // fails, not the parsing of options.
  const RunResult result =
      run_host("median --size 16x16 --device 'Cpu/x/y/z/0' --out '" + file("out.png") + "'");
  skip_if_missing(result);
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("no queue"), std::string::npos) << result.output;
}

TEST_F(HostTest, NodeFailureStatusIsAFailureWithoutOutput) {
  // A GPU too small for the node's memory probe; the key still opens a queue
  // on it, but thermal erosion answers "not enough device memory".
  const std::string devices =
      "HOSTSYCL_DEVICES='gpu;level_zero;Vendor;Small GPU;4098;1.5.0;300M'";
  // The key is built from the device description above: type and backend appear under other names,
  // while vendor, device name and the number are taken over unchanged.
  const RunResult result =
      run_host("thermal --size 1024x1024 --device 'GpuDiscrete/Level Zero/Vendor/Small GPU/4098' "
               "--out '" + file("none.png") + "'",
               devices);
  skip_if_missing(result);
  EXPECT_EQ(result.exit_code, 1) << result.output;
  // The node's own status, 2 here, appears only in the text; the tool's exit code is 1 for any
  // failing node.
  EXPECT_NE(result.output.find("not enough device memory (status 2)"), std::string::npos)
      << result.output;
  EXPECT_FALSE(fs::exists(file("none.png")));
}

TEST_F(HostTest, EveryListedKeyOpensAQueue) {
  // One emulated device per type word, and one whose vendor holds a '/'.
  const std::string devices =
      "HOSTSYCL_DEVICES='"
      "gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.4.26241;2G|"
      "gpu;opencl;Acme;Graphics X;4098;2.0.1.1;2G;unified=1|"
      "accelerator;opencl;Acme;Booster;4098;1.0;2G|"
      "cpu;opencl;Acme;Slow CPU;4098;1.0;2G|"
      "gpu;hip;A/B Corp;Card;4098;1.0;2G|"
      "cpu;native_cpu;Vendor;Test CPU;1;1.0;2G'";
  // The same device list goes to the listing and to each run below, because a key is valid only
  // for the devices it was listed from.
  const RunResult listing = run_host("devices", devices);
  ASSERT_EQ(listing.exit_code, 0) << listing.output;

  const std::string expected_keys[] = {
      "GpuDiscrete/Level Zero/Intel(R) Corporation/Arc A770/32902",
      "GpuIntegrated/OpenCL/Acme/Graphics X/4098",
      "Accelerator/OpenCL/Acme/Booster/4098",
      "CpuAccelerated/OpenCL/Acme/Slow CPU/4098",
      "Cpu/Native/Vendor/Test CPU/1",
  };
  for (const std::string& key : expected_keys) {
    // The line end belongs to the search: it proves that the key is complete and that no remark
    // such as "(unusable" follows it.
    EXPECT_NE(listing.output.find("key:       " + key + "\n"), std::string::npos)
        << key << "\n" << listing.output;
    // The key is passed exactly as listed, in single quotes since it holds blanks and parentheses.
    const RunResult result = run_host("median --size 32x32 --device '" + key + "' --out '" +
                                          file("median.png") + "'",
                                      devices);
    skip_if_missing(result);
    EXPECT_EQ(result.exit_code, 0) << key << "\n" << result.output;
    EXPECT_TRUE(fs::exists(file("median.png"))) << key;
    // Removed so that the next round's existence check cannot be met by this round's file.
    fs::remove(file("median.png"));
  }
  // The slash in the vendor splits this key into six parts instead of five; the listing must still
  // show it but mark it as unusable.
  EXPECT_NE(listing.output.find("GpuDiscrete/HIP/A/B Corp/Card/4098  (unusable"),
            std::string::npos)
      << listing.output;
}

TEST_F(HostTest, ThermalWritesPngAndRawOfTheInputSize) {
  const RunResult result = run_host("thermal --size 64x48 --duration 0.05 --out '" +
                                    file("thermal.png") + "' --raw '" + file("thermal.raw") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;

  Heightfield png;
  std::string error;
  ASSERT_TRUE(vantor_host::read_png16(file("thermal.png"), png, error)) << error;
  // The two sides differ so that swapped width and height would be noticed.
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);

  // The raw file is used because its floats can be compared directly with the generated input.
  EXPECT_GT(cells_changed_from_default_terrain(file("thermal.raw"), 64, 48), 0u)
      << "thermal erosion left the terrain untouched";
}

TEST_F(HostTest, PngAndRawInputsReachTheNode) {
  // A raw single raised cell: the median filter must flatten it, and the
  // resulting PNG must be usable as the next input.
  std::vector<float> heights(16 * 16, 0.25f);
  // Row 8, column 8 of the row-major field, index 136, away from the borders so that its whole
  // neighbourhood is inside the field.
  heights[8 * 16 + 8] = 1.0f;
  // Gives the input a range of exactly 0 to 1 together with the raised cell.
  heights[0] = 0.0f;
  Heightfield field{16, 16, heights};
  std::string error;
  ASSERT_TRUE(vantor_host::write_raw(file("spike.raw"), field, error)) << error;

  RunResult result = run_host("median --in-raw '" + file("spike.raw") + "' --size 16x16 --radius 1 --out '" +
                              file("filtered.png") + "' --raw '" + file("filtered.raw") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Heightfield filtered;
  ASSERT_TRUE(vantor_host::read_raw(file("filtered.raw"), 16, 16, filtered, error)) << error;
  // With radius 1 the spike is one value of 1 among eight of 0.25 in its 3x3 window, so the median
  // is 0.25; 0.3 leaves some room.
  EXPECT_LT(filtered.heights[8 * 16 + 8], 0.3f);

  // No --size this time: the PNG brings its own, and the result must keep it.
  result = run_host("median --in '" + file("filtered.png") + "' --out '" + file("again.png") + "'");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Heightfield again;
  ASSERT_TRUE(vantor_host::read_png16(file("again.png"), again, error)) << error;
  EXPECT_EQ(again.width, 16u);
  EXPECT_EQ(again.height, 16u);
}

TEST_F(HostTest, ErosionRunsOnASmallTerrain) {
  const RunResult result = run_host("erosion --size 64x64 --duration 2 --out '" +
                                    file("erosion.png") + "' --raw '" + file("erosion.raw") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(fs::exists(file("erosion.png")));
  // Only a change is required, not a particular shape, so the test does not depend on the exact
  // result of the simulation.
  EXPECT_GT(cells_changed_from_default_terrain(file("erosion.raw"), 64, 64), 0u)
      << "erosion left the terrain untouched";
}

TEST_F(HostTest, FlowWritesTheFlowMap) {
  const RunResult result = run_host("flow --size 64x48 --length 0.5 --out '" + file("flow.png") +
                                    "' --raw '" + file("flow.raw") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Heightfield map;
  std::string error;
  ASSERT_TRUE(vantor_host::read_png16(file("flow.png"), map, error)) << error;
  EXPECT_EQ(map.width, 64u);
  EXPECT_EQ(map.height, 48u);
  // The range has to be checked on the raw floats: read_png16 divides by 65535, so its values lie
  // within 0 and 1 whatever was written.
  ASSERT_TRUE(vantor_host::read_raw(file("flow.raw"), 64, 48, map, error)) << error;
  float largest = 0.0f;
  for (float f : map.heights) {
    // Written as one condition so that NaN fails too, since every comparison with it is false.
    ASSERT_TRUE(f >= 0.0f && f < 1.0f) << f;
    largest = std::max(largest, f);
  }
  // A map of zeros would pass the range check, so at least one cell must show flow.
  EXPECT_GT(largest, 0.0f);
}

TEST_F(HostTest, ColorTransportWritesAnRgbPng) {
  const RunResult result =
      run_host("color-transport --size 48x40 --tile 8 --out '" + file("colors.png") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The tool's own report of the format must agree with the header bytes checked below.
  EXPECT_NE(result.output.find("8-bit RGB"), std::string::npos) << result.output;
  // Signature, IHDR with 48 x 40, bit depth 8, colour type 2 (RGB).
  std::ifstream png(file("colors.png"), std::ios::binary);
  // 26 bytes reach just far enough: 8 of signature, 8 of chunk length and name, 4 each for width
  // and height, then bit depth and colour type.
  std::array<unsigned char, 26> header{};
  png.read(reinterpret_cast<char*>(header.data()), header.size());
  // A file shorter than 26 bytes sets the fail bit and stops the test before the bytes are judged.
  ASSERT_TRUE(png.good());
  EXPECT_EQ(header[1], 'P');
  // The numbers are big-endian and smaller than 65536, so the lower two of the four bytes are
  // enough.
  EXPECT_EQ((header[18] << 8) | header[19], 48);
  EXPECT_EQ((header[22] << 8) | header[23], 40);
  EXPECT_EQ(header[24], 8);
  EXPECT_EQ(header[25], 2);
}

TEST_F(HostTest, DunesWritesSurfaceSandAndTrails) {
  const RunResult result =
      run_host("dunes --size 64x48 --duration 0.002 --sand 0.05 --out '" + file("dunes.png") + "' --raw '" +
               file("dunes.raw") + "' --sand-out '" + file("sand.png") + "' --trails-out '" +
               file("trails.png") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The surface, the sand and the trails are separate images but must all have the size of the
  // terrain.
  for (const char* name : {"dunes.png", "sand.png", "trails.png"}) {
    Heightfield png;
    std::string error;
    ASSERT_TRUE(vantor_host::read_png16(file(name), png, error)) << error;
    EXPECT_EQ(png.width, 64u) << name;
    EXPECT_EQ(png.height, 48u) << name;
  }
  // The raw file holds the surface including the sand, so it must differ from the bare input.
  EXPECT_GT(cells_changed_from_default_terrain(file("dunes.raw"), 64, 48), 0u)
      << "the surface holds no sand";
}

// An RGB PNG's size and colour type from its header (IHDR follows the
// 8-byte signature and the chunk's length and name).
struct PngHeader {
  // The defaults stand for "not read": no valid PNG has a width of 0 or a colour type of -1.
  uint32_t width = 0, height = 0;
  int colour_type = -1;
};
PngHeader png_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[26] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  const auto be32 = [&](int at) {
    // Each byte is widened to 32 bits before the shift; as a signed int, a byte of 128 or more
    // shifted by 24 would not fit.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  // `in` is false when fewer than 26 bytes came, and the colour type then stays -1.
  return PngHeader{be32(16), be32(20), in ? b[25] : -1};
}

TEST_F(HostTest, ShadeWritesAnRgbImageOfTheLitTerrain) {
  const RunResult result =
      run_host("shade --size 48x32 --hybrid-levels 2 --out '" + file("light.png") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // read_png16 accepts only 16-bit grayscale, so an RGB result is judged by its header.
  const PngHeader header = png_header(file("light.png"));
  EXPECT_EQ(header.width, 48u);
  EXPECT_EQ(header.height, 32u);
  EXPECT_EQ(header.colour_type, 2);  // truecolour
}

// The --out line of a command's help names what the command writes: its
// bit depth and colour type must be those of the PNG it writes, and --raw is
// offered exactly where a raw file of the result follows.
TEST_F(HostTest, EveryCommandWritesWhatItsHelpSays) {
  // Small runs of every command that writes --out.
  const std::map<std::string, std::string> runs = {
      {"cellular", "--size 24x16"},
      {"color-transport", "--size 24x16 --tile 4"},
      {"debris", "--size 32x32 --rocks 40"},
      {"dunes", "--size 24x16 --duration 0.002 --sand-out '" + file("sand.png") + "' --trails-out '" +
                    file("trails.png") + "'"},
      {"erosion", "--size 24x16 --duration 0.5"},
      {"flow", "--size 24x16 --length 0.5"},
      {"median", "--size 16x16"},
      {"mesh", "--size 24x16 --supersample 0"},
      {"pointcloud", "--size 24x16 --points 50"},
      {"shade", "--size 24x16"},
      {"shaper", "--size 24x16"},
      {"stamp", "--size 24x16 --count 20"},
      {"sunlight", "--size 24x16 --first-day 150 --last-day 152"},
      {"tangent-normals", "--size 24x16 --resolution 8"},
      {"thermal", "--size 24x16 --duration 0.01"},
      {"triplanar", "--size 24x16 --resolution 8"},
  };
  // The list of commands comes from the tool itself, so a command added later is picked up without
  // touching the loop.
  const RunResult overview = run_host("--help");
  ASSERT_EQ(overview.exit_code, 0);
  const size_t list = overview.output.find("commands:\n");
  ASSERT_NE(list, std::string::npos) << overview.output;
  // The list starts behind the 10 characters of its heading and ends at the first blank line.
  std::istringstream lines(overview.output.substr(list + 10, overview.output.find("\n\n", list) - list - 10));
  int checked = 0;
  for (std::string line, name; std::getline(lines, line);) {
    // Extraction skips the indentation and takes the first word of the line, the command name.
    std::istringstream(line) >> name;
    const RunResult help = run_host(name + " --help");
    ASSERT_EQ(help.exit_code, 0) << name;
    const size_t out = help.output.find("  --out FILE");
    // Commands that write no image, such as devices, are left out and not counted.
    if (out == std::string::npos) continue;
    // Only this one line is searched, so a format named under another option cannot match by
    // mistake.
    const std::string out_help = help.output.substr(out, help.output.find('\n', out) - out);
    const bool raw_offered = help.output.find("  --raw FILE") != std::string::npos;
    std::smatch format;
    // The first group is the bit depth, the second the kind of colour; both are compared with the
    // header below.
    ASSERT_TRUE(std::regex_search(out_help, format, std::regex("(8|16)-bit (grayscale|RGB) PNG")))
        << name << ": " << out_help;
    // A command that offers --out but has no entry in `runs` stops the test here, so a new one
    // needs an entry. Debris and median need square sizes there.
    ASSERT_TRUE(runs.count(name)) << "no run of '" << name << "' in this test";

    const std::string png = file(name + ".png"), raw = file(name + ".raw");
    const RunResult result = run_host(name + " " + runs.at(name) + " --out '" + png + "'" +
                                      (raw_offered ? " --raw '" + raw + "'" : ""));
    skip_if_missing(result);
    ASSERT_EQ(result.exit_code, 0) << name << "\n" << result.output;
    std::ifstream in(png, std::ios::binary);
    unsigned char header[26] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), sizeof header)) << name;
    // In the header, byte 24 is the bit depth and byte 25 the colour type, 2 for RGB and 0 for
    // grayscale.
    EXPECT_EQ(header[24], std::stoi(format[1])) << name << ": " << out_help;  // bit depth
    EXPECT_EQ(header[25], format[2] == "RGB" ? 2 : 0) << name << ": " << out_help;  // colour type
    if (raw_offered) {
      const uint32_t width = (uint32_t{header[18]} << 8) | header[19];
      const uint32_t height = (uint32_t{header[22]} << 8) | header[23];
      // A raw file is bare floats with one value per pixel: 24x16 must give exactly 24 * 16 * 4 =
      // 1536 bytes.
      EXPECT_EQ(fs::file_size(raw), size_t{width} * height * sizeof(float)) << name;
    } else {
      // If the help does not offer --raw, the option must be refused as wrong usage and not
      // silently ignored.
      EXPECT_EQ(run_host(name + " --raw '" + raw + "'").exit_code, 2) << name;
    }
    ++checked;
  }
  // Catches the opposite gap: an entry in `runs` whose command is no longer listed or no longer
  // offers --out.
  EXPECT_EQ(checked, static_cast<int>(runs.size()));
}

TEST_F(HostTest, SunlightWritesTheIntegral) {
  const RunResult result = run_host("sunlight --size 33x20 --first-day 150 --last-day 160 --out '" +
                                    file("sun.png") + "' --raw '" + file("sun.raw") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Heightfield raw;
  std::string error;
  // An odd width of 33 and unequal sides make padded rows or swapped sides visible as a wrong file
  // size or wrong values.
  ASSERT_TRUE(vantor_host::read_raw(file("sun.raw"), 33, 20, raw, error)) << error;
  float largest = 0.0f;
  for (float v : raw.heights) {
    EXPECT_TRUE(std::isfinite(v));
    // A sum over days cannot be negative, though a cell may get nothing, so 0 is allowed here and
    // only the maximum must be above it.
    EXPECT_GE(v, 0.0f);
    largest = std::max(largest, v);
  }
  EXPECT_GT(largest, 0.0f);
  EXPECT_TRUE(fs::exists(file("sun.png")));
}

TEST_F(HostTest, DebrisRaisesTheTerrainAndWritesItsImages) {
  const RunResult result =
      run_host("debris --size 64x64 --rocks 400 --world-size 64 --height-scale 20 --max-size 6 --out '" +
               file("debris.png") + "' --raw '" + file("debris.raw") + "' --ids '" + file("ids.png") +
               "' --mask '" + file("mask.png") + "' --trail '" + file("trail.png") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_GT(cells_changed_from_default_terrain(file("debris.raw"), 64, 64), 0u);
  Heightfield raw, mask;
  std::string error;
  ASSERT_TRUE(vantor_host::read_raw(file("debris.raw"), 64, 64, raw, error)) << error;
  const Heightfield input = vantor_host::generate_gradient_noise(64, 64, {});
  // Rocks only add height, so no cell may lie below the terrain it started from. The input is
  // generated with the same defaults as the tool uses.
  for (size_t i = 0; i < raw.heights.size(); ++i) EXPECT_GE(raw.heights[i], input.heights[i]) << "cell " << i;
  ASSERT_TRUE(vantor_host::read_png16(file("mask.png"), mask, error)) << error;
  EXPECT_EQ(mask.width, 64u);
  EXPECT_TRUE(fs::exists(file("ids.png")));
  EXPECT_TRUE(fs::exists(file("trail.png")));

  // Debris accepts square fields only; this checks that an oblong one is refused with a reason.
  const RunResult oblong = run_host("debris --size 64x32 --rocks 10 --out '" + file("oblong.png") + "'");
  EXPECT_NE(oblong.exit_code, 0);
  EXPECT_NE(oblong.output.find("square"), std::string::npos) << oblong.output;
}

TEST_F(HostTest, DebrisDefaultsMakeRocksThatShowInTheHeights) {
  // Visible in the 16-bit PNG means a rise of a few hundredths of the 0..1
  // terrain over a good part of the field, not thousandths.
  const RunResult result = run_host("debris --out '" + file("debris.png") + "' --raw '" + file("debris.raw") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Heightfield raw;
  std::string error;
  // No size was given to the tool, so this read also fixes the default at 1024x1024: any other
  // size would fail on the byte count.
  ASSERT_TRUE(vantor_host::read_raw(file("debris.raw"), 1024, 1024, raw, error)) << error;
  const Heightfield input = vantor_host::generate_gradient_noise(1024, 1024, {});
  size_t clearly_raised = 0;
  // Each comparison adds 0 or 1. On a 0 to 1 range, 0.02 is about 1310 of the 65535 steps of a
  // 16-bit image.
  for (size_t i = 0; i < raw.heights.size(); ++i) clearly_raised += raw.heights[i] > input.heights[i] + 0.02f;
  // More than one percent of the cells must be raised: over 10485 of 1048576.
  EXPECT_GT(clearly_raised, raw.heights.size() / 100);
}

TEST_F(HostTest, FailedWritesKeepWhatWasThere) {
  // A flat field compresses to a tiny PNG; the noise terrain's PNG and every
  // raw file of 64x64 are larger than the file-size limit set below.
  Heightfield flat{64, 64, std::vector<float>(64 * 64, 0.5f)};
  std::string error;
  ASSERT_TRUE(vantor_host::write_raw(file("flat.raw"), flat, error)) << error;
  // Every write to /dev/full fails with "no space left", which stands for a full disk without
  // needing one.
  ASSERT_EQ(symlink("/dev/full", file("full.png").c_str()), 0);
  struct Case {
    const char* what;
    std::string arguments;
    std::string kept;  // must hold "precious" afterwards
  } cases[] = {
      {"png over a file", "--size 64x64 --out '" + file("kept.png") + "'", "kept.png"},
      {"raw over a file",
       "--in-raw '" + file("flat.raw") + "' --size 64x64 --out '" + file("new.png") +
           "' --raw '" + file("kept.raw") + "'",
       "kept.raw"},
      {"png through a link to a full device", "--size 64x64 --out '" + file("full.png") + "'",
       ""},
  };
  for (const Case& c : cases) {
    // The old content is set up anew for each case; the device case has no file to keep.
    if (!c.kept.empty()) std::ofstream(file(c.kept)) << "precious";
    // Writes past 4 blocks fail with EFBIG instead of ending the process.
    const RunResult result =
        run_host("median " + c.arguments, "trap '' XFSZ; ulimit -f 4;");
    skip_if_missing(result);
    EXPECT_EQ(result.exit_code, 1) << c.what << "\n" << result.output;
    if (!c.kept.empty()) {
      // Finding the old text whole means the new data never went into the target itself before it
      // was complete.
      EXPECT_EQ(file_text(file(c.kept)), "precious") << c.what;
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // Temporary files are recognised by their leading dot; none may remain after a failed write.
      EXPECT_NE(entry.path().filename().string().front(), '.')
          << c.what << ": temporary file left: " << entry.path();
    }
  }
  struct stat link {};
  // lstat looks at the link itself. Had the tool renamed a finished file over it, this would now
  // be a regular file.
  EXPECT_EQ(lstat(file("full.png").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  struct stat device {};
  ASSERT_EQ(stat("/dev/full", &device), 0);
  // stat on the target shows that the device node was not replaced by a file either.
  EXPECT_TRUE(S_ISCHR(device.st_mode));
}

TEST_F(HostTest, SuccessfulWriteReplacesTheFile) {
  // The old content is not a PNG, so a successful read below proves that it was replaced.
  std::ofstream(file("out.png")) << "old";
  const RunResult result = run_host("median --size 16x16 --out '" + file("out.png") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Heightfield png;
  std::string error;
  EXPECT_TRUE(vantor_host::read_png16(file("out.png"), png, error)) << error;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Stricter than looking for leading dots: after success the directory may hold nothing but the
    // result.
    EXPECT_EQ(entry.path().filename(), "out.png");
  }
}

TEST_F(HostTest, NonFiniteInputCellsAreCounted) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> heights;
    std::string message;  // empty: none expected
  } cases[] = {
      {{0.5f, std::nanf(""), inf, -inf}, "3 of 4 input cells are not finite"},
      {{std::nanf(""), std::nanf(""), std::nanf(""), std::nanf("")},
       "4 of 4 input cells are not finite"},
      {{0.0f, 1.0f, 2.0f, 3.0f}, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    // The input is overwritten in each round, and raw is the format that can carry NaN and
    // infinities.
    ASSERT_TRUE(vantor_host::write_raw(file("in.raw"), Heightfield{2, 2, c.heights}, error));
    const RunResult result = run_host("median --in-raw '" + file("in.raw") +
                                      "' --size 2x2 --radius 1 --out '" + file("out.png") + "'");
    skip_if_missing(result);
    if (c.message.empty()) {
      // For finite input the tool must say nothing about it, so a warning printed every time would
      // fail here.
      EXPECT_EQ(result.output.find("not finite"), std::string::npos) << result.output;
    } else {
      // Only the message is judged, not the exit code, so what the filter makes of such cells is
      // left open.
      EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
  }
}

TEST_F(HostTest, SilentNodeFailureDoesNotPointToMessages) {
  // The median filter cannot allocate on a 64 KiB device and answers 3
  // without a message.
  const RunResult result = run_host(
      "median --size 256x256 --device 'GpuDiscrete/Level Zero/Vendor/Tiny GPU/4098' --out '" +
          file("m.png") + "'",
      "HOSTSYCL_DEVICES='gpu;level_zero;Vendor;Tiny GPU;4098;1.5.0;64K'");
  skip_if_missing(result);
  // Exit code 1 again stands for the failing node, whose own status 3 is in the text. One 256x256
  // field of floats is 256 KiB, four times the device's memory.
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("median filter failed (the engine sent no message saying why) "
                               "(status 3)"),
            std::string::npos)
      << result.output;
  // A hint to earlier messages would mislead when the engine sent none.
  EXPECT_EQ(result.output.find("see the messages above"), std::string::npos) << result.output;
}

// Whether the tool (not the shell that starts it, which may catch SIGINT
// too) has a handler for SIGINT: its name and SigCgt mask in /proc.
bool catches_sigint(pid_t pid) {
  // If the process is gone, the file cannot be opened, the loop does not run and the answer is
  // false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool tool = false;
  while (std::getline(status, line)) {
    // The name line comes before the signal masks in this file, so `tool` is settled by the time
    // the mask is reached.
    if (line.rfind("Name:", 0) == 0) tool = line.find("vantor_host") != std::string::npos;
    if (!tool) continue;
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // The mask is hexadecimal text behind the 7 characters of its label; stoull skips the tab in
    // between.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n - 1. SIGINT is 2, so a mask of 2 means that exactly this signal has a
    // handler.
    return (mask >> (SIGINT - 1)) & 1u;
  }
  return false;
}

// Starts the host, sends `interrupts` SIGINTs 100 ms apart once it catches
// them, and waits for its end (at most 60 s).
RunResult run_interrupted(std::vector<std::string> arguments, const std::string& output,
                          int interrupts) {
  RunResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    // Straight into the tool, without a shell that could catch the signals.
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // By convention the first argument is the program itself. It must be inserted before the
    // pointers are collected, since inserting moves the strings.
    arguments.insert(arguments.begin(), VANTOR_HOST_PATH);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    execv(VANTOR_HOST_PATH, argv.data());
    // Reached only when execv fails. _exit leaves at once, so the copied test process does not run
    // the parent's exit handlers or flush its buffers a second time.
    _exit(127);
  }
  // Interrupt only once the tool catches SIGINT: before that the signal
  // would end it like any program (slow starts under load or sanitizers).
  const auto handler_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // After 30 s the signals are sent all the same, so a tool that never installs a handler fails
  // the test instead of hanging it.
  while (!catches_sigint(pid) && std::chrono::steady_clock::now() < handler_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < interrupts; ++i) {
    kill(pid, SIGINT);
    // Pending signals of one kind are not queued: two sent back to back can arrive as one, and the
    // second would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG the call returns 0 while the child is running, and its process id once it has
  // ended.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the blocking wait after it returns soon and reaps the child.
      // The status then says "signalled" and the exit code becomes -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after the child has ended, so the log is complete.
  result.output = file_text(output);
  return result;
}

TEST_F(HostTest, CtrlCCancelsTheNodeAndASecondOneEndsTheTool) {
  struct Case {
    int interrupts;
    std::vector<std::string> arguments;
    // 130 is the shell convention for an end by SIGINT, 128 + 2; a cancelled node counts as an
    // ordinary failure with 1.
    int exit_code;
    const char* message;
  } cases[] = {
      // 5 % of this run passes within a second: the node notices the request.
      {1, {"thermal", "--size", "64x64", "--duration", "10"}, 1,
       "thermal erosion cancelled (status 1)"},
      // Here the next report is minutes away: only the second Ctrl-C ends it.
      {2, {"thermal", "--size", "1024x1024", "--duration", "1000"}, 130, "error: interrupted"},
  };
  for (const Case& c : cases) {
    // The third argument is the size, which tells the two cases apart in failure messages.
    const std::string what = c.arguments[2];
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--out", file("out.png")});
    // The arguments go to execv unsplit, so the path needs no quotes here, unlike with run_host.
    const RunResult result = run_interrupted(arguments, file("log.txt"), c.interrupts);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    skip_if_missing(result);
    EXPECT_EQ(result.exit_code, c.exit_code) << what << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // The limit is half of the 60 s after which run_interrupted kills the tool, so a run that
    // merely got killed cannot pass.
    EXPECT_LT(seconds, 30.0) << what;
    // Neither way of stopping may leave an image of an unfinished result.
    EXPECT_FALSE(fs::exists(file("out.png"))) << what;
  }
}

}  // namespace

namespace {

TEST_F(HostTest, MeshCommandsWriteWhatTheyPromise) {
  {
    // The inner block closes the stream, so the file is complete before the tool opens it.
    std::ofstream obj(file("quad.obj"));
    // One face with four corners, counted from 1 as OBJ does. All corners have z = 5, so the mesh
    // is flat and its fitted height does not depend on the position.
    obj << "# a raised quad\nv 0 0 5\nv 1 0 5\nv 1 1 5\nv 0 1 5\nf 1 2 3 4\n";
  }
  struct Case {
    std::string arguments;
    // Names within the test directory that must exist after the run.
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"mesh --size 48x32 --scale 1 --obj '" + file("quad.obj") + "' --values '" + file("values.png") + "' --out '" +
           file("mesh.png") + "' --raw '" + file("mesh.raw") + "'",
       {"mesh.png", "values.png", "mesh.raw"}},
      {"mesh --size 48x32 --supersample 0 --out '" + file("dome.png") + "'", {"dome.png"}},
      {"triplanar --size 48x32 --resolution 16 --out '" + file("triplanar.png") + "'", {"triplanar.png"}},
      {"pointcloud --size 48x32 --points 200 --colour '" + file("colour.png") + "' --out '" + file("cloud.png") + "'",
       {"cloud.png", "colour.png"}},
      {"tangent-normals --size 48x32 --resolution 8 --out '" + file("normals.png") + "'", {"normals.png"}},
  };
  for (const Case& c : cases) {
    const RunResult result = run_host(c.arguments);
    skip_if_missing(result);
    ASSERT_EQ(result.exit_code, 0) << c.arguments << "\n" << result.output;
    for (const std::string& name : c.outputs) EXPECT_TRUE(fs::exists(file(name))) << name;
  }
  // The unit quad, fitted to the 32 rows, spans columns 8 to 40 at one
  // height (align_bottom puts it at 0.5) over the generated terrain.
  Heightfield raw;
  std::string error;
  // The file comes from the first case; the later ones write under other names and leave it alone.
  ASSERT_TRUE(vantor_host::read_raw(file("mesh.raw"), 48, 32, raw, error)) << error;
  // The scan stays inside the edges at 8 and 40, which follow from (48 - 32) / 2 = 8, because
  // cells on the border may be covered only in part.
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 9; x < 39; ++x) EXPECT_GE(raw.heights[y * 48 + x], 0.5f - 1e-6f) << x << "," << y;
}

TEST_F(HostTest, BadObjFilesFailCleanly) {
  // The three texts fail in different ways: a face that refers to vertices 2 and 3 when only one
  // exists, a vertex with two coordinates, and a vertex without any face.
  for (const char* text : {"v 0 0 0\nf 1 2 3\n", "v 0 0\n", "v 0 0 0\n"}) {
    {
      std::ofstream obj(file("bad.obj"));
      obj << text;
    }
    const RunResult result = run_host("mesh --size 16x16 --obj '" + file("bad.obj") + "' --out '" + file("o.png") + "'");
    skip_if_missing(result);
    // A bad mesh is a failed run and not wrong usage, hence 1.
    EXPECT_EQ(result.exit_code, 1) << text << result.output;
    EXPECT_FALSE(fs::exists(file("o.png")));
  }
}

TEST_F(HostTest, HipListingWithoutHipGpusPointsToTheCpuKey) {
  // The HIP build lists HIP GPUs only; its key "cpu" still opens a queue,
  // which the listing must say, and that queue must run a node.
  const std::string cpu_only = "HOSTSYCL_DEVICES='cpu;native_cpu;Vendor;Test CPU;1;1.0;2G'";
  const RunResult listing = run_host("devices --library Vantor.AdaptiveCpp.HIP.so", cpu_only);
  // An empty listing still counts as success; the text has to explain it.
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  // No numbered entry may appear, because the CPU is reachable in this build but not part of its
  // list.
  EXPECT_EQ(listing.output.find("device 0"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("no device listed"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("the key \"cpu\" still opens a queue, on Test CPU"), std::string::npos)
      << listing.output;
  const RunResult run = run_host("median --library Vantor.AdaptiveCpp.HIP.so --size 16x16 --device cpu --out '" +
                                     file("median.png") + "'",
                                 cpu_only);
  // Running a node proves that the hint is true and that the short key opens a working queue.
  EXPECT_EQ(run.exit_code, 0) << run.output;

  // The oneAPI build lists the CPU itself; without any CPU nothing opens.
  const RunResult one_api = run_host("devices", cpu_only);
  ASSERT_EQ(one_api.exit_code, 0) << one_api.output;
  EXPECT_NE(one_api.output.find("Cpu/Native/Vendor/Test CPU/1"), std::string::npos) << one_api.output;
  // The hint would be superfluous here, since the CPU has a full key of its own in the list.
  EXPECT_EQ(one_api.output.find("the key \"cpu\""), std::string::npos) << one_api.output;
  // With only a GPU of another backend there is neither a HIP device nor a CPU, so the listing
  // must not promise the cpu key.
  const RunResult no_cpu = run_host("devices --library Vantor.AdaptiveCpp.HIP.so",
                                    "HOSTSYCL_DEVICES='gpu;level_zero;Vendor;Other GPU;4098;1.5.0;2G'");
  ASSERT_EQ(no_cpu.exit_code, 0) << no_cpu.output;
  EXPECT_NE(no_cpu.output.find("no usable device"), std::string::npos) << no_cpu.output;
  EXPECT_EQ(no_cpu.output.find("the key \"cpu\""), std::string::npos) << no_cpu.output;
}

TEST_F(HostTest, HipDeliverableByNameListsItsDevicesAndRunsNodes) {
  const std::string devices =
      "HOSTSYCL_DEVICES='"
      "gpu;hip;Advanced Micro Devices, Inc.;AMD Radeon RX 6800;4098;60140000;16G;arch=gfx1030|"
      "gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.4.26241;2G|"
      "cpu;native_cpu;Vendor;Test CPU;1;1.0;2G'";
  // Three backends are offered so that the listing has something to leave out.
  const RunResult listing = run_host("devices --library Vantor.AdaptiveCpp.HIP.so", devices);
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_NE(listing.output.find("AMD Radeon RX 6800"), std::string::npos) << listing.output;
  // A device of another backend must not show up, even though the same variable describes it.
  EXPECT_EQ(listing.output.find("Arc A770"), std::string::npos) << listing.output;
  // The vendor holds a comma, a dot and blanks, which the key must carry through the shell's
  // quotes and the tool's parsing unchanged.
  const RunResult result =
      run_host("median --library Vantor.AdaptiveCpp.HIP.so --size 32x32 --device "
               "'GpuDiscrete/HIP/Advanced Micro Devices, Inc./AMD Radeon RX 6800/4098' --out '" +
                   file("median.png") + "'",
               devices);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(fs::exists(file("median.png")));
}

}  // namespace

namespace {

// The probe library's GetDevices takes the callback table as a third
// argument: listing its devices must call it so, and its scan's log shows.
TEST_F(HostTest, DevicesListsTheProbeLibrarysScan) {
  const std::string cpu_only = "HOSTSYCL_DEVICES='cpu;native_cpu;Vendor;Test CPU;1;1.0;2G'";
  // Both positions of --library are tried, because each has to select the probe library before the
  // devices are listed.
  for (const char* arguments : {"devices --library VantorProbe.oneAPI.so", "--library VantorProbe.oneAPI.so devices"}) {
    const RunResult listing = run_host(arguments, cpu_only);
    ASSERT_EQ(listing.exit_code, 0) << arguments << "\n" << listing.output;
    // The key has the same form as in the engine's own listing, so the same search with its line
    // end applies.
    EXPECT_NE(listing.output.find("key:       Cpu/Native/Vendor/Test CPU/1\n"), std::string::npos) << listing.output;
    // This line comes from the library's scan and appears only if the library was given a working
    // way to log.
    EXPECT_NE(listing.output.find("Device scan started"), std::string::npos) << listing.output;
  }
}

TEST_F(HostTest, ProbePrintsItsScanAndBenchmarks) {
  // Small size, few runs and passes keep it short. The run has no --out: its result is the printed
  // text.
  const RunResult result = run_host("probe --size 16 --runs 2 --passes 2");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The start and end of the scan and both timing units are looked for, but no measured numbers,
  // which differ from machine to machine.
  for (const char* line : {"[info] Device scan started (oneAPI)", "[info] Device scan finished",
                           "ms per pass", "ms per step (median run)"})
    EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
}

}  // namespace
