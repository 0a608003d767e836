/*
 * Checks how the HOSTSYCL_DEVICES variable sets the start-up device list. Each test passes a value
 * and the expected names to one helper, which compares them in a child process and reports the
 * outcome through the exit code.
 */
#include <cstdlib>

#include "fixtures.hpp"

namespace {

// The variable is read once per process, so each case runs in a fresh child.
void expect_devices_from_environment(const char* value, const std::vector<std::string>& names) {
  // This style runs the test binary anew for the child, so the variable must be set before
  // EXPECT_EXIT for the child to see it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("HOSTSYCL_DEVICES", value, 1);
  EXPECT_EXIT(
      {
        const auto devices = sycl::device::get_devices();
        bool same = devices.size() == names.size();
        for (std::size_t i = 0; same && i < names.size(); ++i)
          same = devices[i].get_info<sycl::info::device::name>() == names[i];
        // The start-up list is what a restore goes back to.
        hostsycl::set_devices({});
        hostsycl::restore_default_devices();
        same = same && sycl::device::get_devices().size() == names.size();
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("HOSTSYCL_DEVICES");
}

TEST(Environment, ReplacesTheDeviceList) {
  expect_devices_from_environment(
      "gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.3.26241;16G|"
      "gpu;hip;AMD;Radeon RX 6800;0x1002;5.7;16G;arch=gfx1030",
      {"Arc A770", "Radeon RX 6800"});
}

TEST(Environment, SkipsMalformedEntries) {
  // The first entry lacks its memory size, so it is dropped while the valid one after it stays.
  expect_devices_from_environment("gpu;level_zero;I;Broken;1;1.0|cpu;native_cpu;V;Good CPU;0;1.0;1G",
                                  {"Good CPU"});
}

TEST(Environment, EmptyValueMeansNoDevices) { expect_devices_from_environment("", {}); }

}  // namespace
