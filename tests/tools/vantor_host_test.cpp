// Runs the vantor_host executable end to end against the built engine.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "heightfield_io.h"
#include "value_noise.h"

namespace fs = std::filesystem;
using vantor_host::Heightfield;

namespace {

struct RunResult {
  int exit_code = -1;  // -1: ended by a signal
  std::string output;  // stdout and stderr together
};

// `environment`: shell assignments put before the command.
RunResult run_host(const std::string& arguments, const std::string& environment = "") {
  const std::string command =
      environment + " '" + VANTOR_HOST_PATH + "' " + arguments + " 2>&1";
  RunResult result;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), count);
  }
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Cells of a raw result that differ from the generated input (seed 1); every
// value must be finite.
size_t cells_changed_from_default_terrain(const std::string& raw_path, uint32_t width,
                                          uint32_t height) {
  Heightfield raw;
  std::string error;
  EXPECT_TRUE(vantor_host::read_raw(raw_path, width, height, raw, error)) << error;
  const Heightfield input = vantor_host::generate_value_noise(width, height, {});
  size_t changed = 0;
  for (size_t i = 0; i < raw.heights.size(); ++i) {
    EXPECT_TRUE(std::isfinite(raw.heights[i])) << "cell " << i;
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
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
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
    const RunResult result = run_host(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments << "\n" << result.output;
  }
  const RunResult help = run_host("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("HOSTSYCL_DEVICES"), std::string::npos);
}

TEST_F(HostTest, MissingLibraryIsReported) {
  const RunResult result = run_host("devices --library '" + file("none.so") + "'");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("cannot load the engine library"), std::string::npos)
      << result.output;
}

TEST_F(HostTest, BadInputFilesFailCleanly) {
  std::ofstream(file("junk.png"), std::ios::binary) << "not a png";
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
    const RunResult result =
        run_host("median " + c.arguments + " --out '" + file("out.png") + "'");
    EXPECT_EQ(result.exit_code, 1) << c.arguments << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message_part), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(file("out.png"))) << c.arguments;
  }
}

TEST_F(HostTest, UnknownDeviceKeyOpensNoQueue) {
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
  const RunResult result =
      run_host("thermal --size 1024x1024 --device 'GpuDiscrete/Level Zero/Vendor/Small GPU/4098' "
               "--out '" + file("none.png") + "'",
               devices);
  skip_if_missing(result);
  EXPECT_EQ(result.exit_code, 1) << result.output;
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
    EXPECT_NE(listing.output.find("key:       " + key + "\n"), std::string::npos)
        << key << "\n" << listing.output;
    const RunResult result = run_host("median --size 32x32 --device '" + key + "' --out '" +
                                          file("median.png") + "'",
                                      devices);
    skip_if_missing(result);
    EXPECT_EQ(result.exit_code, 0) << key << "\n" << result.output;
    EXPECT_TRUE(fs::exists(file("median.png"))) << key;
    fs::remove(file("median.png"));
  }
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
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);

  EXPECT_GT(cells_changed_from_default_terrain(file("thermal.raw"), 64, 48), 0u)
      << "thermal erosion left the terrain untouched";
}

TEST_F(HostTest, PngAndRawInputsReachTheNode) {
  // A raw single raised cell: the median filter must flatten it, and the
  // resulting PNG must be usable as the next input.
  std::vector<float> heights(16 * 16, 0.25f);
  heights[8 * 16 + 8] = 1.0f;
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
  EXPECT_LT(filtered.heights[8 * 16 + 8], 0.3f);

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
  EXPECT_GT(cells_changed_from_default_terrain(file("erosion.raw"), 64, 64), 0u)
      << "erosion left the terrain untouched";
}

TEST_F(HostTest, DunesWritesSurfaceSandAndTrails) {
  const RunResult result =
      run_host("dunes --size 64x48 --duration 0.002 --sand 0.05 --out '" + file("dunes.png") + "' --raw '" +
               file("dunes.raw") + "' --sand-out '" + file("sand.png") + "' --trails-out '" +
               file("trails.png") + "'");
  skip_if_missing(result);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  for (const char* name : {"dunes.png", "sand.png", "trails.png"}) {
    Heightfield png;
    std::string error;
    ASSERT_TRUE(vantor_host::read_png16(file(name), png, error)) << error;
    EXPECT_EQ(png.width, 64u) << name;
    EXPECT_EQ(png.height, 48u) << name;
  }
  EXPECT_GT(cells_changed_from_default_terrain(file("dunes.raw"), 64, 48), 0u)
      << "the surface holds no sand";
}

}  // namespace

namespace {

TEST_F(HostTest, HipDeliverableByNameListsItsDevicesAndRunsNodes) {
  const std::string devices =
      "HOSTSYCL_DEVICES='"
      "gpu;hip;Advanced Micro Devices, Inc.;AMD Radeon RX 6800;4098;60140000;16G;arch=gfx1030|"
      "gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.4.26241;2G|"
      "cpu;native_cpu;Vendor;Test CPU;1;1.0;2G'";
  const RunResult listing = run_host("devices --library Vantor.AdaptiveCpp.HIP.so", devices);
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_NE(listing.output.find("AMD Radeon RX 6800"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("Arc A770"), std::string::npos) << listing.output;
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

TEST_F(HostTest, ProbePrintsItsScanAndBenchmarks) {
  const RunResult result = run_host("probe --size 16 --runs 2 --passes 2");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  for (const char* line : {"[info] Device scan started (oneAPI)", "[info] Device scan finished",
                           "ms per pass", "ms per step (median run)"})
    EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
}

}  // namespace
