/*
 * Exercises unified shared memory and queues of a SYCL implementation that runs on the host,
 * including a simulated GPU with a memory limit and injected allocation failures. Usm and Queues
 * alias one fixture, so they share its setup but report as separate suites. The memory tests
 * allocate, move data between device, host and shared blocks, and compare what comes back. The
 * queue tests cover delivery of asynchronous errors, properties, submissions from several threads,
 * and host tasks. Buffers are scoped on purpose: their destruction waits for the work and writes
 * results back to the host vector that is checked afterwards.
 */
#include <algorithm>
#include <numeric>
#include <thread>

#include "fixtures.hpp"

namespace {

using Usm = EmulationTest;
using Queues = EmulationTest;

TEST_F(Usm, DeviceMemoryIsCountedAndLimited) {
  const sycl::device gpu = install_gpu(4096);
  sycl::queue q(gpu);
  const sycl::context ctx = q.get_context();
  float* a = sycl::malloc_device<float>(512, q);  // 2048 bytes
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu), 2048u);
  // These 2048 bytes join the 2048 already held and fill the 4096 limit exactly, so one more byte
  // must be refused below.
  void* b = sycl::aligned_alloc_device(256, 2048, gpu, ctx);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 256, 0u);
  EXPECT_EQ(sycl::malloc_device<char>(1, gpu, ctx), nullptr) << "over the limit";
  EXPECT_EQ(sycl::malloc_shared(1, q), nullptr) << "shared memory counts too";
  // 65536 bytes is far above the device limit, so success shows that host allocations bypass the
  // count.
  void* host = sycl::malloc_host(1 << 16, q);
  EXPECT_NE(host, nullptr) << "host memory is not device memory";
  EXPECT_EQ(sycl::get_pointer_type(a, ctx), sycl::usm::alloc::device);
  EXPECT_EQ(sycl::get_pointer_type(host, ctx), sycl::usm::alloc::host);
  int stack_value = 0;
  EXPECT_EQ(sycl::get_pointer_type(&stack_value, ctx), sycl::usm::alloc::unknown);
  // Memory goes back through the queue for one block and through the context for the other; both
  // forms must lower the count, and freeing null must leave it alone.
  sycl::free(a, q);
  sycl::free(b, ctx);
  sycl::free(host, q);
  sycl::free(nullptr, q);
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu), 0u);
  // Overflowing element counts and zero sizes answer null.
  EXPECT_EQ(sycl::malloc_device<double>(SIZE_MAX / 4, q), nullptr);
  EXPECT_EQ(sycl::malloc_device(0, q), nullptr);
}

TEST_F(Usm, AllocationFaults) {
  const sycl::device gpu = install_gpu();
  sycl::queue q(gpu);
  // Records each attempt as '+' or '-' and frees at once, so failures come from the injected fault
  // and not from memory piling up. A failed attempt passes null to free.
  auto pattern = [&](int allocations) {
    std::string s;
    for (int i = 0; i < allocations; ++i) {
      void* p = sycl::malloc_device(16, q);
      s += p ? '+' : '-';
      sycl::free(p, q);
    }
    return s;
  };
  // The count is used up by failing attempts: two refusals, then allocation recovers.
  hostsycl::fail_allocations(gpu, 2);
  EXPECT_EQ(pattern(4), "--++");
  hostsycl::fail_allocations(gpu, hostsycl::always);
  EXPECT_EQ(pattern(3), "---");
  // The standing fault is removed first, so the two successes that follow are governed by the new
  // setting alone.
  hostsycl::clear_faults(gpu);
  // The reverse of a counted failure: two allocations succeed, and those after them fail until the
  // faults are cleared.
  hostsycl::fail_allocations_after(gpu, 2);
  EXPECT_EQ(pattern(4), "++--");
  hostsycl::clear_faults(gpu);
  EXPECT_EQ(pattern(2), "++");
}

TEST_F(Usm, CopiesInEveryDirection) {
  for (bool gpu : {false, true}) {
    sycl::queue q(gpu ? install_gpu() : sycl::device(sycl::cpu_selector_v));
    std::vector<int> host(64), back(64, 0);
    std::iota(host.begin(), host.end(), 1);
    int* dev_a = sycl::malloc_device<int>(64, q);
    int* dev_b = sycl::malloc_device<int>(64, q);
    int* pinned = sycl::malloc_host<int>(64, q);
    int* shared = sycl::malloc_shared<int>(64, q);
    q.memcpy(dev_a, host.data(), 64 * sizeof(int));                      // host -> device
    q.copy(dev_a, dev_b, 64);                                            // device -> device
    q.submit([&](sycl::handler& h) { h.memcpy(pinned, dev_b, 64 * sizeof(int)); });  // device -> host
    q.copy(pinned, shared, 64);
    // The lambda copies the pointer, not the data, so the kernel doubles the shared block in
    // place: element 0 goes from 1 to 2, element 63 from 64 to 128.
    q.parallel_for(sycl::range<1>(64), [=](sycl::id<1> i) { shared[i] *= 2; });
    q.memcpy(back.data(), shared, 64 * sizeof(int)).wait();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], 2 * (i + 1));
    q.memset(dev_a, 0, 64 * sizeof(int));
    // memset counts bytes, while fill takes a value and then an element count: ten ints become 9,
    // so index 9 is the last one changed and index 10 keeps its zero.
    q.fill(dev_a, 9, 10);
    q.copy(dev_a, back.data(), 64).wait();
    EXPECT_EQ(back[9], 9);
    EXPECT_EQ(back[10], 0);
    for (int* p : {dev_a, dev_b, pinned, shared}) sycl::free(p, q);
  }
}

// Large copies are split among the workers: every byte arrives, whatever the
// size's remainder against the parts, and nothing past the end is written.
TEST_F(Usm, LargeCopiesArriveWhole) {
  sycl::queue q(sycl::cpu_selector_v);
  for (std::size_t bytes : {(std::size_t{1} << 20) - 1, std::size_t{1} << 20, (std::size_t{3} << 20) + 13}) {
    // The target has one extra byte, preset to 0xEE, which catches a write past the end.
    std::vector<unsigned char> source(bytes), target(bytes + 1, 0xEE);
    // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that period, so a part copied
    // from 256 bytes off would not match.
    for (std::size_t i = 0; i < bytes; ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 251);
    q.memcpy(target.data(), source.data(), bytes).wait();
    EXPECT_TRUE(std::equal(source.begin(), source.end(), target.begin())) << bytes;
    EXPECT_EQ(target[bytes], 0xEE) << bytes;
  }
}

TEST_F(Queues, AsyncErrorsReachTheHandlerOnlyOnRequest) {
  std::vector<std::string> seen;
  // Errors arrive as exception pointers, so each must be rethrown to read its text. Only
  // sycl::exception is caught; another type would escape the handler.
  auto handler = [&](sycl::exception_list list) {
    for (const std::exception_ptr& e : list) {
      try {
        std::rethrow_exception(e);
      } catch (const sycl::exception& ex) {
        seen.push_back(ex.what());
      }
    }
  };
  sycl::queue q(sycl::default_selector_v, handler);
  hostsycl::raise_async_error(q, "device lost");
  q.wait();
  q.single_task([] {});
  EXPECT_TRUE(seen.empty()) << "only wait_and_throw or throw_asynchronous deliver";
  q.wait_and_throw();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "device lost");
  // The list was emptied by the delivery above, so a second request must not call back with the
  // same error.
  q.throw_asynchronous();
  EXPECT_EQ(seen.size(), 1u) << "delivered once";
  sycl::queue copy = q;
  hostsycl::raise_async_error(copy, "second");
  q.throw_asynchronous();
  EXPECT_EQ(seen.size(), 2u) << "copies share pending errors";

  // Without a handler the errors are dropped instead of ending the process.
  sycl::queue quiet;
  hostsycl::raise_async_error(quiet, "ignored");
  EXPECT_NO_THROW(quiet.wait_and_throw());

  // A handler on the context serves queues that have none.
  int context_calls = 0;
  sycl::context ctx(sycl::device(sycl::cpu_selector_v), [&](sycl::exception_list l) { context_calls += int(l.size()); });
  // The queue gets no handler of its own, which leaves the one on the context as the only
  // receiver.
  sycl::queue on_ctx(ctx, ctx.get_devices().at(0));
  hostsycl::raise_async_error(on_ctx, "x");
  on_ctx.wait_and_throw();
  EXPECT_EQ(context_calls, 1);
}

TEST_F(Queues, PropertiesAndInfo) {
  sycl::queue in_order(sycl::cpu_selector_v, sycl::property_list{sycl::property::queue::in_order(),
                                                                 sycl::property::queue::enable_profiling()});
  EXPECT_TRUE(in_order.is_in_order());
  EXPECT_TRUE(in_order.has_property<sycl::property::queue::enable_profiling>());
  sycl::queue plain;
  EXPECT_FALSE(plain.is_in_order());
  EXPECT_EQ(plain.get_device(), plain.get_info<sycl::info::queue::device>());
  EXPECT_EQ(plain.get_context().get_devices().at(0), plain.get_device());
  auto e = plain.single_task([] {});
  // The status is read without a wait, so the command must already be finished when single_task
  // returns.
  EXPECT_EQ(e.get_info<sycl::info::event::command_execution_status>(), sycl::info::event_command_status::complete);
  // Less-or-equal, because an empty kernel may start and end on the same clock tick.
  EXPECT_LE(e.get_profiling_info<sycl::info::event_profiling::command_start>(),
            e.get_profiling_info<sycl::info::event_profiling::command_end>());
}

TEST_F(Queues, ConcurrentSubmissionsFromHostThreads) {
  sycl::queue q;
  constexpr int threads = 4, per_thread = 20;
  // Each thread writes only its own element, so the totals need no lock; they are read after the
  // joins.
  std::vector<long> totals(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<int> data(256, t);
      for (int k = 0; k < per_thread; ++k) {
        // The buffer lives for one iteration. Its destructor waits for the kernel and writes back
        // to data, so the next round starts from the updated values.
        sycl::buffer<int> b(data.data(), sycl::range<1>(256));
        q.submit([&](sycl::handler& h) {
          sycl::accessor a(b, h);
          h.parallel_for(sycl::nd_range<1>(256, 64), [=](sycl::nd_item<1> it) {
            // Makes all 64 work-items of a group meet before any goes on, so barriers are
            // exercised while other threads submit too.
            sycl::group_barrier(it.get_group());
            a[it.get_global_id()] += 1;
          });
        });
      }
      for (int v : data) totals[t] += v;
    });
  for (auto& th : pool) th.join();
  // Each element starts at t and gains 1 per round: for t = 3 that is 23, times 256 elements gives
  // 5888.
  for (int t = 0; t < threads; ++t) EXPECT_EQ(totals[t], 256L * (t + per_thread));
}

TEST_F(Queues, HostTaskAndHostAccessor) {
  sycl::queue q(install_gpu());
  std::vector<int> host(8, 1);
  {
    sycl::buffer<int> b(host.data(), sycl::range<1>(8));
    q.submit([&](sycl::handler& h) {
      sycl::accessor a(b, h);
      h.parallel_for(sycl::range<1>(8), [=](sycl::id<1> i) { a[i] += 1; });
    });
    q.submit([&](sycl::handler& h) {
      // Both commands use the same buffer, so the host task is ordered after the kernel; element 0
      // goes 1, 2, 100.
      sycl::accessor a(b, h, sycl::read_write_host_task);
      h.host_task([=] { a[0] = 100; });
    });
    // Creating the host accessor blocks until the earlier commands on the buffer are done. Being
    // declared after the buffer, it is released before the buffer's destructor writes back.
    sycl::host_accessor ha(b, sycl::read_only);
    EXPECT_EQ(ha[0], 100);
    EXPECT_EQ(ha[1], 2);
  }
  EXPECT_EQ(host[0], 100);
  EXPECT_EQ(host[7], 2);
}

}  // namespace

namespace {
TEST(UsmAllocator, BacksStandardContainers) {
  sycl::queue q;
  std::vector<int, sycl::usm_allocator<int, sycl::usm::alloc::shared>> v(100, 1, {q});
  // The kernel captures the raw pointer, since capturing the vector by value would make it work on
  // a copy. Element 99 becomes 1 + 99 = 100.
  int* p = v.data();
  q.parallel_for(sycl::range<1>(100), [=](sycl::id<1> i) { p[i] += static_cast<int>(i[0]); });
  EXPECT_EQ(v[99], 100);
  EXPECT_EQ(sycl::get_pointer_type(p, q.get_context()), sycl::usm::alloc::shared);
}
}  // namespace
