/*
 * Checks kernel launches through a SYCL queue by having each work item write or reduce values
 * whose results can be worked out by hand, then comparing them on the host. Later tests launch
 * from a forked child and from inside an OpenMP parallel region, sharing one helper that fills a
 * vector with its own indices. Kernels write through plain vector pointers, and most checks read
 * the memory straight after the launch call without a wait, so they depend on the kernel having
 * finished by then.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures.hpp"

namespace {

TEST(LaunchForms, NdRangeReductionWithBarrier) {
  sycl::queue q;
  int* total = sycl::malloc_shared<int>(2, q);
  total[0] = 0;
  total[1] = 0;
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<int, 1> scratch(sycl::range<1>(16), h);
    h.parallel_for(sycl::nd_range<1>(128, 16), sycl::reduction(total, sycl::plus<int>()),
                   sycl::reduction(total + 1, sycl::maximum<int>()),
                   [=](sycl::nd_item<1> it, auto& sum, auto& mx) {
                     // Slots hold global ids, so group 7 stores 112 to 127 in its sixteen slots.
                     scratch[it.get_local_id(0)] = static_cast<int>(it.get_global_id(0));
                     sycl::group_barrier(it.get_group());
                     // Each item adds its neighbour's value: needs the barrier.
                     sum += scratch[(it.get_local_id(0) + 1) % 16];
                     // Reads the mirrored slot, also written by another item: in group 7, local
                     // item 0 reads slot 15, which holds the maximum, 127.
                     mx.combine(scratch[15 - it.get_local_id(0)]);
                   });
  });
  // The neighbour index wraps at 16, so every slot is read exactly once per group and the sum is
  // that of 0 to 127, or 8128.
  EXPECT_EQ(total[0], 127 * 128 / 2);
  EXPECT_EQ(total[1], 127);
  sycl::free(total, q);
}

TEST(LaunchForms, BufferReductionAndThreeDimensions) {
  sycl::queue q;
  // Starts nonzero to show that the reduction adds to the existing value instead of replacing it.
  int result = 5;
  {
    sycl::buffer<int> r(&result, sycl::range<1>(1));
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::range<3>(3, 4, 5), sycl::reduction(r, h, sycl::plus<>()),
                     [=](sycl::item<3> it, auto& sum) {
                       const bool linear_ok = it.get_linear_id() == (it[0] * 4 + it[1]) * 5 + it[2];
                       // A wrong linear id adds 1000, which cannot be mistaken for the 60 correct
                       // items adding 1 each.
                       sum += linear_ok ? 1 : 1000;
                     });
    });
  }
  // Read after the buffer's scope closes, because its destruction writes the value back to result.
  EXPECT_EQ(result, 5 + 60);

  std::vector<int> cube(2 * 3 * 4, 0);
  {
    sycl::buffer<int, 3> b(cube.data(), sycl::range<3>(2, 3, 4));
    q.submit([&](sycl::handler& h) {
      sycl::accessor a(b, h, sycl::write_only);
      h.parallel_for(b.get_range(), [=](sycl::id<3> i) { a[i[0]][i[1]][i[2]] = int(i[0] * 100 + i[1] * 10 + i[2]); });
    });
  }
  // Row-major layout: element (1, 2, 3) lies at 12 + 8 + 3 = 23 and holds 100 + 20 + 3.
  EXPECT_EQ(cube[1 * 12 + 2 * 4 + 3], 123);
  EXPECT_EQ(cube[0 * 12 + 1 * 4 + 0], 10);
}

TEST(LaunchForms, OffsetsAndEventDependencies) {
  sycl::queue q;
  std::vector<int> v(10, 0);
  int* p = v.data();
  q.submit([&](sycl::handler& h) {
    // Ids run from 3 to 6 while the linear id still starts at 0, so the last item stores 3 + 3 *
    // 10 = 33 in p[6].
    h.parallel_for(sycl::range<1>(4), sycl::id<1>(3), [=](sycl::item<1, true> it) {
      p[it.get_id(0)] = static_cast<int>(it.get_offset()[0] + it.get_linear_id() * 10);
    });
  });
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 3);
  EXPECT_EQ(v[6], 33);
  EXPECT_EQ(v[7], 0);

  sycl::event first = q.parallel_for(sycl::range<1>(10), [=](sycl::id<1> i) { p[i] = 1; });
  sycl::event second = q.parallel_for(sycl::range<1>(10), first, [=](sycl::id<1> i) { p[i] += 1; });
  q.parallel_for(sycl::range<1>(10), std::vector<sycl::event>{first, second}, [=](sycl::id<1> i) { p[i] *= 3; });
  q.submit([&](sycl::handler& h) {
    h.depends_on(second);
    h.single_task([=] { p[0] = -1; });
  }).wait();
  EXPECT_EQ(v[0], -1);
  // The chained kernels give (1 + 1) * 3; running them in another order would give a different
  // number.
  EXPECT_EQ(v[9], 6);
}

// The nd_range offset moves every global id, whether the group's items run
// as a plain loop or start as fibers at a barrier.
TEST(LaunchForms, NdRangeOffsetsShiftGlobalIds) {
  sycl::queue q;
  constexpr std::size_t rows = 4, cols = 6;
  const sycl::id<2> offset(10, 20);
  for (bool barrier : {false, true}) {
    std::vector<int> out(rows * cols, 0);
    int* p = out.data();
    q.parallel_for(sycl::nd_range<2>({rows, cols}, {2, 3}, offset), [=](sycl::nd_item<2> it) {
      if (barrier) sycl::group_barrier(it.get_group());
      // Rebuilds the position without the offset: group (1, 1) with local id (1, 2) gives y = 3, x
      // = 5, hence global id (13, 25) and linear id 23.
      const std::size_t y = it.get_group(0) * 2 + it.get_local_id(0), x = it.get_group(1) * 3 + it.get_local_id(1);
      const bool shifted = it.get_global_id(0) == y + offset[0] && it.get_global_id(1) == x + offset[1] &&
                           it.get_offset() == offset;
      // Adding rather than assigning also exposes items that run twice (2) or never (0).
      p[it.get_global_linear_id()] += shifted ? 1 : 100;  // the linear id leaves the offset out
    });
    for (int v : out) EXPECT_EQ(v, 1) << "barrier " << barrier;
  }
}

TEST(LaunchForms, AccessorCopiesAndFills) {
  sycl::queue q;
  std::vector<float> src{1, 2, 3, 4}, dst(4, 0);
  sycl::buffer<float> b{sycl::range<1>(4)};
  q.submit([&](sycl::handler& h) {
    sycl::accessor a(b, h, sycl::write_only, sycl::no_init);
    h.copy(src.data(), a);
  });
  q.submit([&](sycl::handler& h) {
    sycl::accessor a(b, h, sycl::read_only);
    h.copy(a, dst.data());
  });
  EXPECT_EQ(dst, src);
  q.submit([&](sycl::handler& h) {
    sycl::accessor a(b, h, sycl::write_only);
    h.fill(a, 7.0f);
  });
  // Constructing the host accessor waits for the fill and makes its result visible to the host.
  sycl::host_accessor ha(b);
  for (float x : ha) EXPECT_EQ(x, 7.0f);
}

}  // namespace

namespace {

std::vector<int> iota_kernel(sycl::queue& q, std::size_t n) {
  std::vector<int> out(n, 0);
  int* p = out.data();
  q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { p[i] = static_cast<int>(i[0]); });
  return out;
}

// Waits, up to a few seconds, until every other thread of this process is
// asleep. A thread still starting may hold the allocator's lock (a sanitizer's
// thread start allocates), and a child forked then inherits the lock held.
void wait_until_other_threads_sleep() {
  // The calling thread is running while it looks, so it must be skipped or the loop would never
  // see everyone asleep.
  const std::string self = std::to_string(syscall(SYS_gettid));
  for (int attempt = 0; attempt < 500; ++attempt) {
    bool all_asleep = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the parenthesised name, which may hold spaces.
      const std::size_t name_end = line.rfind(')');
      // In "12 (a b) S 1" the last parenthesis is at index 7 and the state at 9. A stat file that
      // yields no line, as when a thread has just ended, does not hold up the wait.
      if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'S') all_asleep = false;
    }
    if (all_asleep) return;
    // After 500 rounds of 10 ms the function returns anyway, without telling the caller that some
    // thread was still awake.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Workers, ForkedChildStillRunsKernels) {
  GTEST_FLAG_SET(death_test_style, "fast");  // fork without exec: the child inherits the runtime
  sycl::queue q;
  // Launches in the parent first, so the fork happens with a runtime that has already been used.
  ASSERT_EQ(iota_kernel(q, 100000).back(), 99999);
  wait_until_other_threads_sleep();
  EXPECT_EXIT(
      {
        const auto v = iota_kernel(q, 100000);
        // _exit: the parent's worker threads do not exist here, so a leak
        // check at exit would report their memory.
        _exit(v.back() == 99999 && v[500] == 500 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Workers, LaunchesFromOpenMPRegionsRunInline) {
  sycl::queue q;
  int failures = 0;
#pragma omp parallel num_threads(3) reduction(+ : failures)
  {
    // Each OpenMP thread launches on the shared queue but fills its own vector; only the mismatch
    // counts are combined, through the reduction.
    const auto v = iota_kernel(q, 5000);
    for (std::size_t i = 0; i < v.size(); ++i) failures += v[i] != static_cast<int>(i);
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
