// The median filter and device-array resampling on emulated GPUs: separate
// device memory, small work-groups and local memory, injected faults.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <vector>

#include "device/async_errors.hpp"
#include "fixtures.hpp"
#include "resampling/median_filter.hpp"
#include "resampling/resampling.hpp"
#include "vantor/median_filter.h"

namespace {

using Grid = std::vector<float>;

Grid random_grid(int size, unsigned seed) {
  // The cast comes before the multiplication, so the product is formed in size_t and not in int.
  return random_values(static_cast<size_t>(size) * size, seed, -50.0f, 50.0f);
}

class EmulatedGpu : public ::testing::Test {
 protected:
  void TearDown() override { hostsycl::restore_default_devices(); }

  // A queue on a GPU with the given limits, the only device of the list.
  sycl::queue gpu_queue(size_t max_work_group, uint64_t local_bytes) {
    hostsycl::device_description gpu = hostsycl::emulated_gpu_description("Test GPU");
    gpu.max_work_group_size = max_work_group;
    gpu.local_mem_size = local_bytes;
    // The CPU stays in the list because on_cpu selects it again after the GPU has been installed.
    hostsycl::set_devices({hostsycl::native_cpu_description(), gpu});
    return sycl::queue{sycl::gpu_selector_v, queue_async_handler, sycl::property::queue::in_order()};
  }

  // The filter works in place, so the grid is taken by value and the filtered copy returned as the
  // reference result.
  static Grid on_cpu(Grid grid, MedianFilterParameters p) {
    sycl::queue cpu{sycl::cpu_selector_v, sycl::property::queue::in_order()};
    EXPECT_EQ(MedianFilter(&cpu, grid.data(), p), 0);
    return grid;
  }
};

TEST_F(EmulatedGpu, SmallerWorkGroupsGiveTheSameResult) {
  struct Case {
    size_t max_work_group;
    uint64_t local_bytes;
    int radius;
    int expected_side;
  };
  // The side is limited by the group size, as in 16 * 16 = 256, and by local memory for the group
  // plus a margin of one radius on each side. With radius 8, side 4 needs 20 * 20 * 4 = 1600 bytes
  // and fits in 2048, while side 8 needs 24 * 24 * 4 = 2304.
  const Case cases[] = {
      {1024, 64 * 1024, 8, 32},
      {256, 64 * 1024, 3, 16},
      {64, 64 * 1024, 2, 8},
      {1024, 2048, 8, 4},  // (4 + 16)^2 floats fit in 2 KiB, (8 + 16)^2 do not
      {1, 64 * 1024, 1, 1},
  };
  // 37 is not a multiple of any side above 1, so the groups do not divide the grid evenly.
  const Grid input = random_grid(37, 9);
  for (const Case& c : cases) {
    const MedianFilterParameters p{37, c.radius, 3, 0};
    const Grid expected = on_cpu(input, p);
    sycl::queue q = gpu_queue(c.max_work_group, c.local_bytes);
    EXPECT_EQ(median_filter::work_group_side(q.get_device(), c.radius), c.expected_side);
    Grid grid = input;
    EXPECT_EQ(MedianFilter(&q, grid.data(), p), 0);
    EXPECT_EQ(grid, expected) << "work-group " << c.max_work_group << " local " << c.local_bytes;
  }
}

TEST_F(EmulatedGpu, NoRoomForOneWorkGroupIsAFailure) {
  // Even a side of 1 with radius 2 needs 5 * 5 floats, or 100 bytes, and only 64 are available.
  sycl::queue q = gpu_queue(1024, 64);
  Grid grid = random_grid(8, 1);
  const Grid before = grid;
  EXPECT_EQ(MedianFilter(&q, grid.data(), MedianFilterParameters{8, 2, 1, 0}), 3);
  EXPECT_EQ(grid, before);
}

TEST_F(EmulatedGpu, DeviceFaultsAreNotReportedAsSuccess) {
  sycl::queue q = gpu_queue(1024, 64 * 1024);
  const MedianFilterParameters p{16, 2, 2, 0};
  Grid grid = random_grid(16, 2);

  hostsycl::fail_allocations(q.get_device(), hostsycl::always);
  EXPECT_EQ(MedianFilter(&q, grid.data(), p), 3);
  // Each fault is cleared before the next is set, so every failure has a single cause.
  hostsycl::clear_faults(q.get_device());

  hostsycl::fail_next_kernel_submission(q.get_device(), sycl::errc::runtime);
  EXPECT_EQ(MedianFilter(&q, grid.data(), p), 3);
  hostsycl::clear_faults(q.get_device());

  // The error is already pending when the filter starts, and the call must still answer 3 rather
  // than lose it.
  hostsycl::raise_async_error(q, "device lost");
  EXPECT_EQ(MedianFilter(&q, grid.data(), p), 3);

  // Starts from new data, since nothing is promised about a grid after a failure. Success here
  // shows that the same queue remains usable.
  Grid clean = random_grid(16, 2);
  EXPECT_EQ(MedianFilter(&q, clean.data(), p), 0);
  EXPECT_EQ(clean, on_cpu(random_grid(16, 2), p));
}

TEST_F(EmulatedGpu, DeviceArrayResamplingOnSeparateMemory) {
  sycl::queue q = gpu_queue(1024, 64 * 1024);
  Grid host = {1.0f, 2.0f, 3.0f, 4.0f};
  usm_ptr<float, 2> image(sycl::range<2>(2, 2), q, host.data(), false, true);
  // A different address shows that the image was copied to the device instead of wrapping the host
  // array.
  ASSERT_NE(image.get(), host.data());
  usm_ptr<float, 2> coarse;
  resampling::downsample_magic(coarse, image);
  usm_ptr<float, 2> doubled = resampling::upsample_box(image);
  usm_ptr<float, 2> halved = resampling::downsample_box(doubled);
  float mean = 0.0f;
  Grid back(4);
  // Device memory is read back by explicit copies. The single coarse cell is (1 + 2 + 3 + 4) / 4 =
  // 2.5, and doubling followed by halving must restore the input exactly.
  q.memcpy(&mean, coarse.get(), sizeof(float)).wait();
  q.memcpy(back.data(), halved.get(), back.size() * sizeof(float)).wait();
  EXPECT_EQ(mean, 2.5f);
  EXPECT_EQ(back, host);
}

}  // namespace
