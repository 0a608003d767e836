// sycl::atomic_ref: read-modify-write results and exactness under contention.
#include <gtest/gtest.h>

#include <omp.h>
#include <signal.h>
#include <sycl/sycl.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

template <typename T>
using relaxed_ref = sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                     sycl::access::address_space::global_space>;

static_assert(relaxed_ref<int>::default_read_order == sycl::memory_order::relaxed);
static_assert(sycl::atomic_ref<int, sycl::memory_order::acq_rel,
                               sycl::memory_scope::device>::default_read_order ==
              sycl::memory_order::acquire);
static_assert(sycl::atomic_ref<int, sycl::memory_order::acq_rel,
                               sycl::memory_scope::device>::default_write_order ==
              sycl::memory_order::release);

template <typename T>
class AtomicRefTyped : public ::testing::Test {};

using AtomicTypes = ::testing::Types<int, unsigned, float, long long, unsigned long long, double>;
TYPED_TEST_SUITE(AtomicRefTyped, AtomicTypes);

constexpr int kThreads = 4;
constexpr int kAddsPerThread = 4000;

// Every fetch_add of 1 sees a distinct previous value, so the previous values
// form 0 .. n-1 (the slot allocator pattern) and the total is exact: all
// partial sums are whole numbers that floats represent exactly.
TYPED_TEST(AtomicRefTyped, ConcurrentFetchAddIsExactAndHandsOutDistinctSlots) {
  using T = TypeParam;
  constexpr int n = kThreads * kAddsPerThread;
  T counter = T(0);
  std::vector<T> previous(n);
#pragma omp parallel for num_threads(kThreads) schedule(static, 64)
  for (int i = 0; i < n; ++i) {
    previous[i] = relaxed_ref<T>(counter).fetch_add(T(1));
  }
  EXPECT_EQ(counter, T(n));
  std::sort(previous.begin(), previous.end());
  for (int i = 0; i < n; ++i) ASSERT_EQ(previous[i], T(i)) << "slot " << i;
}

TYPED_TEST(AtomicRefTyped, ConcurrentMinMaxFindTheExtremes) {
  using T = TypeParam;
  constexpr int n = 5000;
  T low = T(n + 10);
  T high = T(0);
#pragma omp parallel for num_threads(kThreads)
  for (int i = 0; i < n; ++i) {
    const T value = T((i * 7919) % n + 1);  // a permutation of 1 .. n
    relaxed_ref<T>(low).fetch_min(value);
    relaxed_ref<T>(high).fetch_max(value);
  }
  EXPECT_EQ(low, T(1));
  EXPECT_EQ(high, T(n));
}

TYPED_TEST(AtomicRefTyped, SingleThreadResults) {
  using T = TypeParam;
  T value = T(10);
  relaxed_ref<T> ref(value);
  EXPECT_EQ(ref.fetch_add(T(5)), T(10));
  EXPECT_EQ(ref.fetch_sub(T(3)), T(15));
  EXPECT_EQ(ref.load(), T(12));
  EXPECT_EQ(ref += T(2), T(14));
  EXPECT_EQ(ref -= T(4), T(10));
  EXPECT_EQ(ref.exchange(T(7)), T(10));
  EXPECT_EQ(ref.fetch_min(T(9)), T(7));  // no change: 7 < 9
  EXPECT_EQ(ref.fetch_min(T(3)), T(7));
  EXPECT_EQ(ref.fetch_max(T(2)), T(3));  // no change
  EXPECT_EQ(ref.fetch_max(T(8)), T(3));
  EXPECT_EQ(T(ref), T(8));
  ref = T(4);
  ref.store(T(6));
  EXPECT_EQ(value, T(6));
}

TYPED_TEST(AtomicRefTyped, CompareExchangeReportsTheCurrentValueOnFailure) {
  using T = TypeParam;
  T value = T(5);
  relaxed_ref<T> ref(value);

  T expected = T(4);
  EXPECT_FALSE(ref.compare_exchange_strong(expected, T(9)));
  EXPECT_EQ(expected, T(5));  // failure loads the current value
  EXPECT_EQ(value, T(5));     // and leaves memory alone

  EXPECT_TRUE(ref.compare_exchange_strong(expected, T(9), sycl::memory_order::acq_rel));
  EXPECT_EQ(expected, T(5));
  EXPECT_EQ(value, T(9));

  expected = T(9);
  EXPECT_TRUE(ref.compare_exchange_strong(expected, T(1), sycl::memory_order::acq_rel,
                                          sycl::memory_order::acquire));
  EXPECT_EQ(value, T(1));

  // The weak form may fail spuriously, so it is used in a loop.
  expected = ref.load();
  while (!ref.compare_exchange_weak(expected, T(expected + T(2)))) {
  }
  EXPECT_EQ(value, T(3));
}

TEST(AtomicRef, FloatAddWithFractionsAndNegativeZero) {
  float value = -0.f;
  relaxed_ref<float> ref(value);
  EXPECT_EQ(ref.fetch_add(0.25f), -0.f);
  EXPECT_EQ(ref.fetch_add(0.5f), 0.25f);
  EXPECT_EQ(ref.fetch_sub(1.f), 0.75f);
  EXPECT_EQ(value, -0.25f);

  float nan_cell = std::numeric_limits<float>::quiet_NaN();
  // A NaN in memory must not make the compare-exchange loop spin.
  EXPECT_TRUE(std::isnan(relaxed_ref<float>(nan_cell).fetch_add(1.f)));
}

// Compare-exchange compares object representations: -0 is not +0, and a
// NaN matches the same NaN, so a loop that retries with what it read ends.
TEST(AtomicRef, FloatingCompareExchangeComparesBits) {
  auto check = [](auto zero) {
    using T = decltype(zero);
    T value = -zero;
    relaxed_ref<T> ref(value);
    T expected = zero;
    EXPECT_FALSE(ref.compare_exchange_strong(expected, T(1)));
    EXPECT_TRUE(std::signbit(expected));  // the -0 in memory
    EXPECT_TRUE(ref.compare_exchange_strong(expected, T(1)));
    EXPECT_EQ(value, T(1));

    T nan_cell = std::numeric_limits<T>::quiet_NaN();
    T seen = relaxed_ref<T>(nan_cell).load();
    EXPECT_TRUE(relaxed_ref<T>(nan_cell).compare_exchange_strong(seen, T(2)));
    EXPECT_EQ(nan_cell, T(2));
  };
  check(0.0f);
  check(0.0);
}

TEST(AtomicRef, IntegerBitOperationsAndIncrements) {
  unsigned bits = 0b1100u;
  relaxed_ref<unsigned> ref(bits);
  EXPECT_EQ(ref.fetch_or(0b0011u), 0b1100u);
  EXPECT_EQ(ref.fetch_and(0b1010u), 0b1111u);
  EXPECT_EQ(ref.fetch_xor(0b0110u), 0b1010u);
  EXPECT_EQ(bits, 0b1100u);
  EXPECT_EQ(ref |= 1u, 0b1101u);
  EXPECT_EQ(ref &= 0b0101u, 0b0101u);
  EXPECT_EQ(ref ^= 0b0001u, 0b0100u);

  int counter = 0;
  relaxed_ref<int> iref(counter);
  EXPECT_EQ(iref++, 0);
  EXPECT_EQ(++iref, 2);
  EXPECT_EQ(iref--, 2);
  EXPECT_EQ(--iref, 0);

  unsigned wrap = 0u;
  EXPECT_EQ(relaxed_ref<unsigned>(wrap).fetch_sub(1u), 0u);
  EXPECT_EQ(wrap, std::numeric_limits<unsigned>::max());
}

TEST(AtomicRef, ConcurrentIntegerFixedPointSumsAreOrderIndependent) {
  // Signed contributions of both signs, as height changes are accumulated.
  constexpr int n = 20000;
  std::int32_t sum = 0;
  std::int64_t expected = 0;
  for (int i = 0; i < n; ++i) expected += (i % 2 ? 1 : -1) * (i % 97) * 8388;
#pragma omp parallel for num_threads(kThreads)
  for (int i = 0; i < n; ++i) {
    relaxed_ref<std::int32_t>(sum).fetch_add((i % 2 ? 1 : -1) * (i % 97) * 8388);
  }
  EXPECT_EQ(sum, expected);
}

// Sets the calling thread's worker count for the scope.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// A kernel with the process to itself (one worker, no other kernel running)
// runs its read-modify-writes without locked instructions: each must answer
// what the atomic one answers, wrapping, -0.0 and NaN included.
TEST(AtomicRefAlone, ReadModifyWritesAnswerAsTheAtomicOnes) {
  sycl::queue q;
  struct Outcome {
    std::vector<std::uint64_t> answers;
    bool alone, nested_alone, system_alone;
  };
  auto run = [&](int threads) {
    ThreadCount count(threads);
    std::vector<std::uint64_t> answers(40, 0);
    bool flags[3] = {false, false, false};
    std::uint64_t* a = answers.data();
    bool* f = flags;
    q.single_task([=] {
      int n = 0;
      auto note = [&](auto value) { a[n++] = std::bit_cast<std::uint32_t>(value); };
      int i = std::numeric_limits<int>::max();
      relaxed_ref<int> ri(i);
      note(ri.fetch_add(1));
      note(ri.fetch_sub(1));
      note(ri.fetch_min(5));
      note(ri.fetch_max(7));
      note(ri.exchange(3));
      int expected = 4;
      note(static_cast<int>(ri.compare_exchange_strong(expected, 9)));
      note(expected);
      note(static_cast<int>(ri.compare_exchange_weak(expected, 12)));
      note(ri.fetch_and(10));
      note(ri.fetch_or(5));
      note(ri.fetch_xor(6));
      note(ri++);
      note(--ri);
      note(i);
      float x = -0.0f;
      relaxed_ref<float> rx(x);
      float seen = 0.0f;  // equal to -0.0 as a number, not as bits
      note(static_cast<int>(rx.compare_exchange_strong(seen, 1.0f)));
      note(seen);
      note(rx.fetch_add(0.5f));
      note(rx.fetch_min(-2.0f));
      note(rx.fetch_max(std::numeric_limits<float>::quiet_NaN()));
      note(rx.fetch_sub(0.25f));
      note(rx.exchange(std::numeric_limits<float>::quiet_NaN()));
      note(rx.fetch_min(1.0f));
      note(x);
      f[0] = hostsycl::detail::runs_alone(sycl::memory_scope::device);
      f[2] = hostsycl::detail::runs_alone(sycl::memory_scope::system);
      // A kernel launched from this one is part of it.
      sycl::queue inner;
      inner.single_task([=] { f[1] = hostsycl::detail::runs_alone(sycl::memory_scope::work_group); });
    });
    EXPECT_FALSE(hostsycl::detail::runs_alone(sycl::memory_scope::device));  // not after the kernel
    return Outcome{answers, flags[0], flags[1], flags[2]};
  };
  const Outcome alone = run(1), shared = run(4);
  EXPECT_TRUE(alone.alone);
  EXPECT_TRUE(alone.nested_alone);
  EXPECT_FALSE(alone.system_alone);  // system scope includes the host's threads
  EXPECT_FALSE(shared.alone);
  EXPECT_FALSE(shared.nested_alone);
  EXPECT_EQ(alone.answers, shared.answers);
}

// Kernels from several host threads add to one counter, some with one
// worker, one with four: a kernel that would run beside one running alone
// waits for it, and not one add is lost.
TEST(AtomicRefAlone, KernelsOfSeveralHostThreadsLoseNoAdds) {
  sycl::queue q;
  unsigned* counter = sycl::malloc_shared<unsigned>(1, q);
  *counter = 0;
  constexpr unsigned kernels = 60, items = 2048, adds = 8;
  auto host = [&](int threads) {
    ThreadCount count(threads);
    sycl::queue own;
    for (unsigned k = 0; k < kernels; ++k)
      own.parallel_for(sycl::range<1>(items), [=](sycl::id<1>) {
        for (unsigned a = 0; a < adds; ++a) relaxed_ref<unsigned>(*counter).fetch_add(1u);
      });
  };
  std::vector<std::thread> hosts;
  for (int threads : {1, 1, 1, 4}) hosts.emplace_back(host, threads);
  for (std::thread& t : hosts) t.join();
  EXPECT_EQ(*counter, 4 * kernels * items * adds);
  sycl::free(counter, q);
}

// A child forked while another thread of the parent runs a kernel alone has
// no such kernel: its own kernels must not wait for that one to end.
TEST(AtomicRefAlone, ForkedChildDoesNotWaitForTheParentsKernel) {
  std::atomic<bool> inside{false}, done{false};
  std::thread runner([&] {
    ThreadCount count(1);
    sycl::queue q;
    q.single_task([&] {
      inside = true;
      while (!done) std::this_thread::yield();
    });
  });
  while (!inside) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    ThreadCount count(1);
    sycl::queue q;
    int value = 0;
    int* v = &value;
    q.single_task([=] { relaxed_ref<int>(*v).fetch_add(1); });
    _exit(value == 1 ? 0 : 1);
  }
  done = true;
  runner.join();
  ASSERT_GT(child, 0);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child's kernel waited for the parent's";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
