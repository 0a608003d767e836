// Both deliverables loaded into one host process, each listing its own devices.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantor/vantor.h"

extern char** environ;

namespace {

const char* const kDevices =
    "gpu;hip;Advanced Micro Devices, Inc.;AMD Radeon RX 6800;4098;60140000;16G;arch=gfx1030|"
    "gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.5.26241;16G";

std::vector<std::string> listed_names(const char* library_path) {
  void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {"dlopen failed"};
  auto get_devices = reinterpret_cast<decltype(&GetDevices)>(dlsym(library, "GetDevices"));
  auto free_devices = reinterpret_cast<decltype(&FreeDevices)>(dlsym(library, "FreeDevices"));
  std::vector<std::string> names;
  DeviceInfo* array = nullptr;
  int32_t count = 0;
  get_devices(&array, &count);
  for (int32_t i = 0; i < count; ++i) names.emplace_back(array[i].name);
  free_devices(array);
  // Both stay loaded until the process ends, as a host would keep them.
  return names;
}

// A median pass through a deliverable's own CPU queue.
std::vector<float> median_through(const char* library_path) {
  void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  auto create = reinterpret_cast<decltype(&CreateSyclQueue)>(dlsym(library, "CreateSyclQueue"));
  auto destroy = reinterpret_cast<decltype(&DestroySyclQueue)>(dlsym(library, "DestroySyclQueue"));
  auto median = reinterpret_cast<decltype(&MedianFilter)>(dlsym(library, "MedianFilter"));
  std::vector<float> field(32 * 32);
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = static_cast<float>((i * 7919) % 101);
  void* queue = create("cpu", nullptr);
  if (queue == nullptr || median(queue, field.data(), MedianFilterParameters{32, 2, 1, 0}) != 0) field.clear();
  destroy(queue);
  return field;
}

// Runs in a child process whose device list comes from the environment, read
// when a runtime first looks at its devices.
TEST(BothDeliverables, ListTheirOwnDevicesChild) {
  if (std::getenv("VANTOR_SIDE_BY_SIDE_CHILD") == nullptr) GTEST_SKIP() << "run by ListTheirOwnDevices";
  const std::vector<std::string> hip = listed_names(VANTOR_HIP_LIBRARY_PATH);
  const std::vector<std::string> oneapi = listed_names(VANTOR_LIBRARY_PATH);
  EXPECT_EQ(hip, std::vector<std::string>{"AMD Radeon RX 6800"});
  EXPECT_EQ(oneapi.size(), 3u);  // the CPU and both GPUs
  EXPECT_NE(std::find(oneapi.begin(), oneapi.end(), "Arc A770"), oneapi.end());
  // The same node code runs in both.
  const std::vector<float> filtered = median_through(VANTOR_HIP_LIBRARY_PATH);
  ASSERT_EQ(filtered.size(), 32u * 32u);
  EXPECT_EQ(filtered, median_through(VANTOR_LIBRARY_PATH));
}

TEST(BothDeliverables, ListTheirOwnDevices) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.push_back(std::string("HOSTSYCL_DEVICES=cpu;native_cpu;Host;Host CPU;0;1.0;8G|") + kDevices);
  environment.push_back("VANTOR_SIDE_BY_SIDE_CHILD=1");
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=BothDeliverables.ListTheirOwnDevicesChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
