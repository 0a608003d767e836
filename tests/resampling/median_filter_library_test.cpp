// MedianFilter through the shared object, as a host loads it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <vector>

#include "support/suite_device.hpp"
#include "vantor/median_filter.h"

namespace {

TEST(MedianFilterLibrary, FiltersThroughTheExportedInterface) {
  void* library = dlopen(VANTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using CreateQueue = void* (*)(const char*, const HostCallbacks*);
  using DestroyQueue = void (*)(void*);
  using Filter = int (*)(void*, float*, MedianFilterParameters);
  auto create = reinterpret_cast<CreateQueue>(dlsym(library, "CreateSyclQueue"));
  auto destroy = reinterpret_cast<DestroyQueue>(dlsym(library, "DestroySyclQueue"));
  auto filter = reinterpret_cast<Filter>(dlsym(library, "MedianFilter"));
  ASSERT_TRUE(create && destroy && filter);

  const HostCallbacks callbacks{};
  void* queue = create(suite_device_key(), &callbacks);
  ASSERT_NE(queue, nullptr);
  // A single raised cell in a 5 x 5 field of ones disappears in one pass.
  std::vector<float> grid(25, 1.0f);
  grid[12] = 50.0f;
  EXPECT_EQ(filter(queue, grid.data(), MedianFilterParameters{5, 1, 1, 0}), 0);
  for (float v : grid) EXPECT_EQ(v, 0.999998927f);
  EXPECT_EQ(filter(queue, nullptr, MedianFilterParameters{5, 1, 1, 0}), 3);
  destroy(queue);
  dlclose(library);
}

}  // namespace
