// Device arrays, buffers and pinned host-memory pools on a CPU and on an
// emulated GPU with memory of its own.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <algorithm>
#include <numeric>
#include <vector>

#include "device/async_errors.hpp"
#include "device/buffers.hpp"
#include "device/memory_pool.hpp"
#include "device/usm_ptr.hpp"
#include "vantor/device.h"

namespace {

// Each test gets a fresh two-device setup with an in-order queue on each: the native CPU is device
// 0 and the emulated GPU device 1. The queues are taken by index, so the order in set_devices has
// to stay as it is.
class DeviceArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gpu_description = hostsycl::emulated_gpu_description("Emulated GPU");
    hostsycl::set_devices({hostsycl::native_cpu_description(), gpu_description});
    const auto devices = sycl::device::get_devices();
    cpu = sycl::queue(devices.at(0), sycl::property_list{sycl::property::queue::in_order()});
    gpu = sycl::queue(devices.at(1), sycl::property_list{sycl::property::queue::in_order()});
    take_release_error();
  }
  void TearDown() override {
    // The pool registry is shared by the whole process. Tests such as ReleasePerContext count its
    // entries exactly, so pools left over from one test would break the next.
    pool_registry().clear();
    hostsycl::restore_default_devices();
  }

  // The kernel is submitted without a wait. Callers look at the host values only after the array
  // is gone, so they rely on the write-back running behind this kernel on the same queue.
  static void add_one(sycl::queue& q, float* data, std::size_t n) {
    q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { data[i] += 1.0f; });
  }

  sycl::queue cpu, gpu;
  // Write-back changes these values, so tests that loop over cases refill them at the start of
  // each round.
  std::vector<float> host = std::vector<float>{1, 2, 3, 4, 5, 6};
};

TEST_F(DeviceArrays, AllocateMemory) {
  // A count of zero gives a null pointer instead of an error.
  EXPECT_EQ(allocate_memory<float>(0, gpu), nullptr);
  EXPECT_FALSE(suppress_async_errors);

  float* data = allocate_memory<float>(16, gpu);
  ASSERT_NE(data, nullptr);
  // 16 floats of 4 bytes make 64 bytes, so the device is charged the plain size with no padding.
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu.get_device()), 64u);
  sycl::free(data, gpu);

  try {
    // 2^40 floats need 2^42 bytes (4 TiB). Both the error code and the exact text are checked
    // below.
    allocate_memory<float>(std::uint64_t{1} << 40, gpu);
    FAIL() << "allocation beyond the device succeeded";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::memory_allocation));
    EXPECT_STREQ(e.what(), "Failed to allocate memory on device");
  }
  // The flag must be down again on the failure path too, or later asynchronous errors could be
  // dropped.
  EXPECT_FALSE(suppress_async_errors);
  // A byte count that does not fit size_t is refused the same way.
  EXPECT_THROW(allocate_memory<sycl::float4>(~std::uint64_t{0} / 4, gpu), sycl::exception);
}

TEST_F(DeviceArrays, MirrorRulesOnCpuAndGpu) {
  struct Case {
    bool use_gpu;
    bool in_place_on_cpu;
    bool write_back;
    bool expect_zero_copy;
    // add_one turns 1 into 2, so 2 means the kernel's result reached the host array and 1 means it
    // stayed in the copy.
    float expect_first;  // host[0] after the array is gone
  };
  const Case cases[] = {
      {false, true, true, true, 2.0f},    // CPU in place: the kernel works in the host array
      {false, false, true, false, 2.0f},  // CPU copy with write-back
      {false, false, false, false, 1.0f}, // CPU copy without write-back
      {true, true, true, false, 2.0f},    // GPU always copies
      {true, true, false, false, 1.0f},
  };
  for (const Case& c : cases) {
    host = {1, 2, 3, 4, 5, 6};
    sycl::queue& q = c.use_gpu ? gpu : cpu;
    {
      // This constructor takes the column count first: (3, 2) is 2 rows of 3 columns.
      usm_ptr<float, 2> array(3, 2, q, host.data(), c.write_back, c.in_place_on_cpu);
      EXPECT_EQ(array.rows(), 2u);
      EXPECT_EQ(array.columns(), 3u);
      EXPECT_EQ(array.count(), 6u);
      EXPECT_EQ(array.get() == host.data(), c.expect_zero_copy);
      // An array that works directly in host memory must not own it, as the vector frees that
      // memory itself.
      EXPECT_EQ(array.owns(), !c.expect_zero_copy);
      usm_ptr<float, 2> shared = array;  // the last handle writes back
      add_one(q, shared.get(), shared.count());
    }
    EXPECT_EQ(host[0], c.expect_first) << c.use_gpu << c.in_place_on_cpu << c.write_back;
    EXPECT_EQ(host[5], c.expect_first == 2.0f ? 7.0f : 6.0f);
  }
  // Every GPU case has released its device block exactly when its last handle went away, whether
  // or not it wrote back.
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu.get_device()), 0u);
}

TEST_F(DeviceArrays, EmptyAndNullArrays) {
  for (bool in_place : {false, true}) {
    // Without host data the array stays null although the range asks for 8 elements, and neither
    // write-back nor the in-place flag changes that.
    usm_ptr<float, 1> null_host(sycl::range<1>(8), gpu, nullptr, true, in_place);
    EXPECT_EQ(null_host.get(), nullptr);
    EXPECT_FALSE(null_host.owns());
  }
  usm_ptr<float, 2> empty(sycl::range<2>(0, 5), gpu);
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_EQ(empty.count(), 0u);
  usm_ptr<float, 1> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.count(), 0u);
  // A negative extent is refused rather than turned into a huge unsigned count. The extra
  // parentheses keep the template's comma from splitting the macro argument.
  EXPECT_THROW((usm_ptr<float, 2>(-1, 4, gpu)), std::invalid_argument);
}

TEST_F(DeviceArrays, WriteBackTargetCanChange) {
  std::vector<float> other(6, 0.0f);
  {
    usm_ptr<float, 1> array(sycl::range<1>(6), gpu, host.data(), true, true);
    // The contents were already copied in from host, so only the destination of the final copy
    // changes: other receives 2 to 7 and host keeps its 1.
    array.set_write_back(other.data());
    add_one(gpu, array.get(), 6);
  }
  EXPECT_EQ(other, (std::vector<float>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(host[0], 1.0f);
}

TEST_F(DeviceArrays, CreateBuffer) {
  struct Case {
    bool use_gpu;
    bool write_back;
    float expect_first;
  };
  // On the CPU the kernel's result shows up in host even without write-back. Only the GPU case
  // without it leaves host[0] at 1.
  const Case cases[] = {{false, true, 2.0f}, {false, false, 2.0f}, {true, true, 2.0f}, {true, false, 1.0f}};
  for (const Case& c : cases) {
    host = {1, 2, 3, 4, 5, 6};
    sycl::queue& q = c.use_gpu ? gpu : cpu;
    {
      // The buffer lives in its own scope because its destructor waits for the kernel and does any
      // write-back; checking host earlier would be a race.
      auto buffer = create_buffer(host.data(), sycl::range<2>(2, 3), q, c.write_back);
      EXPECT_EQ(buffer.get_range(), sycl::range<2>(2, 3));
      q.submit([&](sycl::handler& h) {
        sycl::accessor a(buffer, h, sycl::read_write);
        h.parallel_for(sycl::range<2>(2, 3), [=](sycl::id<2> i) { a[i] += 1.0f; });
      });
    }
    EXPECT_EQ(host[0], c.expect_first) << c.use_gpu << c.write_back;
  }
  // With a null host pointer the requested range is ignored and a buffer of one element with the
  // same number of dimensions comes back.
  auto placeholder = create_buffer(static_cast<float*>(nullptr), sycl::range<2>(100, 100), gpu, true);
  EXPECT_EQ(placeholder.get_range(), sycl::range<2>(1, 1));
  auto one = create_buffer(static_cast<int*>(nullptr), sycl::range<1>(7), gpu, false);
  EXPECT_EQ(one.get_range(), sycl::range<1>(1));
}

TEST_F(DeviceArrays, HostAccessorModes) {
  struct Case {
    bool use_gpu;
    sycl::access_mode mode;
  };
  const Case cases[] = {{false, sycl::access_mode::read},  {false, sycl::access_mode::write},
                        {false, sycl::access_mode::read_write}, {true, sycl::access_mode::read},
                        {true, sycl::access_mode::write},  {true, sycl::access_mode::read_write}};
  for (const Case& c : cases) {
    host = {1, 2, 3, 4, 5, 6};
    sycl::queue& q = c.use_gpu ? gpu : cpu;
    if (c.use_gpu) {
      // Leave stale contents in the block the view will reuse.
      auto pool = HostPinnedMemoryPool::get(q);
      // If write mode handed out this block without loading the array first, the -1 values would
      // be copied back and host[1] would end as 0 instead of 3.
      auto* stale = static_cast<float*>(pool->rent(6 * sizeof(float)));
      std::fill(stale, stale + 6, -1.0f);
      pool->give_back(stale);
    }
    {
      // In-place use is off, so the CPU case also works on a copy and host changes only through
      // the write-back at the end.
      usm_ptr<float, 1> array(sycl::range<1>(6), q, host.data(), true, false);
      {
        // The view has its own scope because its changes must be back in the array before add_one
        // is submitted.
        usm_host_accessor<float> view(array, c.mode);
        ASSERT_EQ(view.count, 6u);
        // On the CPU the view points straight at the array's memory; on the GPU it goes through a
        // separate host block.
        EXPECT_EQ(view.host_pointer == array.get(), !c.use_gpu);
        if (c.mode != sycl::access_mode::write) {
          EXPECT_EQ(view[2], 3.0f);
        }
        if (c.mode != sycl::access_mode::read) view[0] = 100.0f;  // the rest stays untouched
      }
      add_one(q, array.get(), 6);
    }
    // Read mode leaves 1, which the kernel makes 2. The other modes store 100, which becomes 101.
    const float first = c.mode == sycl::access_mode::read ? 2.0f : 101.0f;
    EXPECT_EQ(host, (std::vector<float>{first, 3, 4, 5, 6, 7}))
        << c.use_gpu << " mode " << static_cast<int>(c.mode);
  }
}

TEST_F(DeviceArrays, PoolBestFitAndReuse) {
  auto pool = HostPinnedMemoryPool::get(gpu);
  ASSERT_TRUE(pool->pinned());
  void* a = pool->rent(100);
  void* b = pool->rent(50);
  void* c = pool->rent(50);
  pool->give_back(a);
  pool->give_back(b);
  pool->give_back(c);
  EXPECT_EQ(pool->rent(40), b);  // smallest fit, earliest of equals
  // The free blocks are now 100 and 50 bytes, and only the 100-byte one can hold 60.
  EXPECT_EQ(pool->rent(60), a);
  EXPECT_EQ(pool->rent(50), c);
  EXPECT_EQ(pool->rented().size(), 3u);
  EXPECT_TRUE(pool->available().empty());
  EXPECT_EQ(HostPinnedMemoryPool::get(gpu), pool);  // one pool per context

  // Two accessors in sequence share one block.
  usm_ptr<float, 1> array(sycl::range<1>(6), gpu, host.data(), false, false);
  // All three blocks above are still rented, so the first view cannot take one of them. The second
  // view then gets the block that the first gave back.
  float* first_block = nullptr;
  {
    usm_host_accessor<float> view(array, sycl::access_mode::read);
    first_block = view.host_pointer;
  }
  usm_host_accessor<float> again(array, sycl::access_mode::read);
  EXPECT_EQ(again.host_pointer, first_block);
}

TEST_F(DeviceArrays, PoolCapsTrackedBlocksAtTen) {
  auto pool = HostPinnedMemoryPool::get(gpu);
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(pool->rent(32));
  // The eleventh block is usable and aligned to 64 bytes, but the rented list stays at ten.
  void* extra = pool->rent(32);
  EXPECT_EQ(pool->rented().size(), 10u);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(extra) % 64, 0u);
  pool->give_back(extra);  // untracked: freed, not pooled
  EXPECT_TRUE(pool->available().empty());
  for (void* b : blocks) pool->give_back(b);
  EXPECT_EQ(pool->available().size(), 10u);
}

TEST_F(DeviceArrays, CpuPoolsAreNeverPinned) {
  auto pool = HostPinnedMemoryPool::get(cpu);
  EXPECT_FALSE(pool->pinned());
  void* block = pool->rent(10);
  // The CPU pool hands out a block without listing it as rented, yet the caller still has to give
  // it back.
  EXPECT_TRUE(pool->rented().empty());
  pool->give_back(block);
}

TEST_F(DeviceArrays, ReleasePerContext) {
  auto gpu_pool = HostPinnedMemoryPool::get(gpu);
  auto cpu_pool = HostPinnedMemoryPool::get(cpu);
  ASSERT_EQ(pool_registry().size(), 2u);
  // Pools belong to a context, not a queue, so a second queue on the same context is enough to
  // release the pool.
  sycl::queue other_gpu_queue(gpu.get_context(), gpu.get_device());
  release_memory_pools(other_gpu_queue);  // same context, another queue
  ASSERT_EQ(pool_registry().size(), 1u);
  EXPECT_EQ(pool_registry()[0], cpu_pool);

  // A block still out keeps its pool alive after the registry let go.
  void* block = gpu_pool->rent(16);
  // The deleter holds its own shared pointer. After gpu_pool.reset() it is what keeps the pool
  // alive until the block is returned.
  HostPinnedMemoryPool::Deleter deleter{gpu_pool};
  gpu_pool.reset();
  deleter(block);
  EXPECT_EQ(deleter.pool->available().size(), 1u);
  release_memory_pools(gpu);  // no pool for this context any more: no change
  EXPECT_EQ(pool_registry().size(), 1u);
}

TEST_F(DeviceArrays, DestroyQueueDropsThePoolsOfItsContext) {
  HostPinnedMemoryPool::get(gpu);
  HostPinnedMemoryPool::get(cpu);
  // The handle is made with new because DestroySyclQueue takes over the queue and deletes it. Only
  // the registry entry for this context goes; the CPU pool stays.
  auto* handle = new sycl::queue(gpu.get_context(), gpu.get_device());
  DestroySyclQueue(handle);
  ASSERT_EQ(pool_registry().size(), 1u);
  EXPECT_TRUE(pool_registry()[0]->queue().get_context() == cpu.get_context());
}

}  // namespace
