// The runtime's worker threads.
//
// Nodes make thousands of short launches back to back, so a launch must not
// cost a wake-up: waiting threads poll for a while (spin_time) before they
// park, and the launch path takes no lock that workers contend for (a
// condition-variable broadcast with many waiters costs tens of microseconds).
// Polling threads yield their core between polls, so that on a busy machine
// they do not starve the threads that hold the work.

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.hpp"

namespace hostsycl::detail {
namespace {

constexpr std::size_t max_workers = 255;
// How long a waiting thread keeps polling before it parks: longer than the
// gaps inside a node, between launches and at a launch's end while the last
// chunks run. A parked thread is slow to wake on a virtual machine, whose
// idle vCPUs halt: with 100 microseconds, erosion at eight threads ran 1.4
// to 1.8 times as long. Polling threads offer their core to any other thread
// between polls, so a busy machine loses little to them.
constexpr std::chrono::milliseconds spin_time{10};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until done() holds or spin_time has passed, offering the core to
// other threads between polls; true when done() held.
template <typename Done>
bool spin_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + spin_time;
  for (;;) {
    for (int s = 0; s < 64; ++s) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
    // On a busy machine a thread holding a chunk may be waiting for a core:
    // a waiting thread lets it have this one.
    sched_yield();
  }
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
void futex_wake_one(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

thread_local bool on_worker_thread = false;

// The launch word: generation in the high bits, helpers in the low 16, read
// in one load so that a worker never mixes two launches' helper counts.
constexpr uint64_t helper_bits = 16;
constexpr uint64_t generation_step = uint64_t{1} << helper_bits;

// Run counters: generation in the high 32 bits, then the first and the end
// of the run's unclaimed steps, 16 bits each, counted from the run's start. A
// step is claimed by a compare-exchange that also checks the generation, so a
// helper that wakes late never takes a chunk of a later launch.
constexpr uint64_t max_steps = 0xffff;
inline uint32_t generation_of(uint64_t counter) { return static_cast<uint32_t>(counter >> 32); }
inline uint32_t front_of(uint64_t counter) { return static_cast<uint32_t>(counter >> 16) & 0xffff; }
inline uint32_t back_of(uint64_t counter) { return static_cast<uint32_t>(counter) & 0xffff; }
inline uint64_t run_counter(uint32_t generation, uint64_t front, uint64_t back) {
  return uint64_t{generation} << 32 | front << 16 | back;
}

// Each thread of a launch owns a run of consecutive chunks, the launcher the
// first and helper i the (i + 2)th, and takes its own run first. Back-to-back
// launches over the same arrays then give a thread the same part of them each
// time, still in its cache: a line written by another core costs hundreds of
// nanoseconds to fetch. A thread whose run is done takes chunks from the
// runs after it, from their ends: far from where their owners are working, so
// the two do not share cache lines (or the cells their atomics add to) until
// they meet.
struct alignas(64) chunk_run {
  std::atomic<uint64_t> next{0};
};
// The chunks a helper finished in a launch, tagged with the generation like
// the counters. The launcher sums them rather than have every thread add to
// one word, whose line would then travel from core to core; they are apart
// from the run counters, which the launcher's polling would otherwise steal
// from the helpers still claiming.
struct alignas(64) finished_entry {
  std::atomic<uint64_t> chunks{0};
};
inline std::size_t run_start(std::size_t run, std::size_t runs, std::size_t chunks) {
  return chunks / runs * run + std::min(run, chunks % runs);
}
// Claims of a run, `step` chunks each.
inline std::size_t steps_of(std::size_t run, std::size_t runs, std::size_t chunks, std::size_t step) {
  return (run_start(run + 1, runs, chunks) - run_start(run, runs, chunks) + step - 1) / step;
}

struct pool_state {
  std::mutex launch_mutex;  // one launch at a time uses the workers
  std::vector<std::thread> threads;  // grown under launch_mutex
  std::atomic<bool> stopping{false};

  // The current launch. The counter is closed before the other fields change
  // (they are stored with release, read with acquire), so a helper that read
  // fields of a later launch fails its claim.
  std::atomic<uint64_t> launch{0};
  std::atomic<chunk_function> fn{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::size_t> total{0};
  std::atomic<std::size_t> runs{1};
  std::atomic<std::size_t> step{1};  // chunks a claim takes: runs longer than max_steps take several
  chunk_run next[max_workers + 1];
  finished_entry finished_by[max_workers + 1];
  std::size_t runs_used = 0;  // counters a launch ever opened; under launch_mutex
  // Rings when a thread finishes chunks while the launcher is parked.
  alignas(64) std::atomic<uint32_t> join_bell{0};
  std::atomic<bool> launcher_parked{false};
  // Workers park on the bell, which rings once per launch.
  alignas(64) std::atomic<uint32_t> bell{0};
  std::atomic<uint32_t> parked{0};

  void work(std::size_t index, uint64_t seen) {
    on_worker_thread = true;
    for (;;) {
      uint64_t word = launch.load(std::memory_order_acquire);
      if (word == seen && !stopping.load(std::memory_order_relaxed)) {
        if (!spin_until([&] {
              word = launch.load(std::memory_order_acquire);
              return word != seen || stopping.load(std::memory_order_relaxed);
            })) {
          parked.fetch_add(1);
          const uint32_t b = bell.load();
          word = launch.load();
          if (word == seen && !stopping.load()) futex_wait(bell, b);
          parked.fetch_sub(1);
          continue;
        }
      }
      if (stopping.load(std::memory_order_relaxed)) return;
      seen = word;
      if (index < (word & (generation_step - 1))) run(static_cast<uint32_t>(word >> helper_bits), index + 1);
    }
  }

  // Claims and runs chunks of launch `generation` until none is left, its own
  // run (`own`; the launcher's is 0) first, then records how many it ran.
  // Returns that count.
  uint32_t run(uint32_t generation, std::size_t own) {
    uint32_t finished = 0;
    const std::size_t width = runs.load(std::memory_order_acquire);
    const std::size_t total_chunks = total.load(std::memory_order_acquire);
    const std::size_t chunks_per_step = step.load(std::memory_order_acquire);
    // The first claim guesses the fresh counter of the thread's own run, so it
    // fetches that line once, for writing, instead of reading it first.
    uint64_t counter = run_counter(generation, 0, steps_of(own % width, width, total_chunks, chunks_per_step));
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t r = (own + k) % width;
      const bool stealing = k != 0;
      if (stealing) counter = next[r].next.load(std::memory_order_acquire);
      const std::size_t start = run_start(r, width, total_chunks);
      const std::size_t end = run_start(r + 1, width, total_chunks);
      for (;;) {
        if (generation_of(counter) != generation) goto out;
        const uint32_t front = front_of(counter), back = back_of(counter);
        if (front >= back) break;
        const uint64_t claimed = stealing ? counter - 1 : counter + (uint64_t{1} << 16);
        if (!next[r].next.compare_exchange_weak(counter, claimed, std::memory_order_acq_rel)) continue;
        // The claim succeeded for this generation, so the fields read are its.
        const std::size_t s = stealing ? back - 1 : front;
        const std::size_t first = start + s * chunks_per_step;
        const std::size_t last = std::min(end, first + chunks_per_step);
        const chunk_function f = fn.load(std::memory_order_acquire);
        void* const c = context.load(std::memory_order_acquire);
        for (std::size_t chunk = first; chunk < last; ++chunk) f(c, chunk);
        finished += static_cast<uint32_t>(last - first);
        counter = claimed;
      }
    }
  out:
    if (finished != 0 && own != 0) {
      finished_by[own].chunks.store(uint64_t{generation} << 32 | finished);
      if (launcher_parked.load()) {
        join_bell.fetch_add(1);
        futex_wake_one(join_bell);
      }
    }
    return finished;
  }

  // Chunks of launch `generation` the helpers have finished.
  uint32_t finished_by_helpers(uint32_t generation, std::size_t helpers) const {
    uint32_t sum = 0;
    for (std::size_t r = 1; r <= helpers; ++r) {
      const uint64_t entry = finished_by[r].chunks.load(std::memory_order_acquire);
      if (generation_of(entry) == generation) sum += static_cast<uint32_t>(entry);
    }
    return sum;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(launch_mutex);
      stopping.store(true);
      bell.fetch_add(1);
      futex_wake_all(bell);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
};

std::atomic<pool_state*> current_pool{nullptr};

void reset_after_fork() {
  // The child has none of the parent's threads; start over (the old state
  // may hold locked mutexes, so it is left behind).
  current_pool.store(new pool_state);
}

pool_state& pool() {
  static pool_state* first = [] {
    auto* p = new pool_state;  // outlives static destructors that may still copy memory
    current_pool.store(p);
    pthread_atfork(nullptr, nullptr, reset_after_fork);
    return p;
  }();
  (void)first;
  return *current_pool.load();
}

// Joins the workers when the library unloads, so no thread runs its code later.
struct pool_guard {
  ~pool_guard() {
    if (pool_state* p = current_pool.load()) p->stop();
  }
} guard;

}  // namespace

std::atomic<const void*> sole_executor{nullptr};

namespace {

// Kernels running in the process: sole_bit while one runs as the sole
// executor, otherwise how many run.
constexpr uint64_t sole_bit = uint64_t{1} << 63;
std::atomic<uint64_t> kernels_running{0};
// Set for good once a kernel had to wait for a sole executor: a host that
// runs kernels from several threads at once then keeps them concurrent.
std::atomic<bool> kernels_overlapped{false};
// Kernels this thread is inside; one launched from a kernel is part of it.
thread_local unsigned kernel_depth = 0;

// In a child forked while another thread ran a kernel, that kernel never
// ends: the child starts with none running.
void clear_kernels_after_fork() {
  if (kernel_depth != 0) return;  // forked from inside a kernel: it still ends here
  kernels_running.store(0);
  sole_executor.store(nullptr);
}

}  // namespace

kernel_entry enter_kernel() noexcept {
  static const bool fork_handled = pthread_atfork(nullptr, nullptr, clear_kernels_after_fork) == 0;
  (void)fork_handled;
  if (kernel_depth++ != 0 || on_worker_thread) return kernel_entry::nested;
  if (worker_count() == 1 && !kernels_overlapped.load(std::memory_order_relaxed)) {
    uint64_t none = 0;
    if (kernels_running.compare_exchange_strong(none, sole_bit, std::memory_order_acquire)) {
      sole_executor.store(current_thread_marker(), std::memory_order_relaxed);
      return kernel_entry::sole;
    }
  }
  uint64_t seen = kernels_running.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & sole_bit) != 0) {
      // Its read-modify-writes are not atomic: wait for its kernel to end.
      kernels_overlapped.store(true, std::memory_order_relaxed);
      spin_until([&] { return (kernels_running.load(std::memory_order_relaxed) & sole_bit) == 0; });
      seen = kernels_running.load(std::memory_order_relaxed);
      continue;
    }
    if (kernels_running.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
      return kernel_entry::shared;
  }
}

void leave_kernel(kernel_entry entry) noexcept {
  --kernel_depth;
  if (entry == kernel_entry::sole) {
    sole_executor.store(nullptr, std::memory_order_relaxed);
    kernels_running.store(0, std::memory_order_release);
  } else if (entry == kernel_entry::shared) {
    kernels_running.fetch_sub(1, std::memory_order_release);
  }
}

std::size_t worker_count() noexcept {
  if (on_worker_thread || omp_in_parallel()) return 1;
  const int requested = omp_get_max_threads();
  return requested > 0 ? static_cast<std::size_t>(requested) : 1;
}

void run_chunks(std::size_t chunks, chunk_function fn, void* context) {
  const std::size_t width = std::min(worker_count(), chunks);
  pool_state& p = pool();
  if (width <= 1 || p.stopping || chunks > UINT32_MAX) {
    for (std::size_t c = 0; c < chunks; ++c) fn(context, c);
    return;
  }
  std::lock_guard<std::mutex> launch(p.launch_mutex);
  if (p.stopping) {
    for (std::size_t c = 0; c < chunks; ++c) fn(context, c);
    return;
  }
  const uint64_t previous = p.launch.load(std::memory_order_relaxed);
  std::size_t helpers = std::min(width - 1, max_workers);
  try {
    while (p.threads.size() < helpers) {
      const std::size_t index = p.threads.size();
      p.threads.emplace_back([&p, index, previous] { p.work(index, previous); });
    }
  } catch (...) {
    helpers = p.threads.size();  // no more threads: make do with those there are
  }
  const uint32_t generation = static_cast<uint32_t>((previous >> helper_bits) + 1);
  const std::size_t runs = helpers + 1;
  // Every counter a launch ever opened is closed, so a helper still finishing
  // an earlier launch with more runs finds nothing to claim.
  p.runs_used = std::max(p.runs_used, runs);
  // Plain release stores: a sequentially consistent store is a full fence on
  // x86, and each would wait for its line to arrive from the helper that last
  // claimed from it; these travel together. The bell's increment below is
  // the one fence, which the parking handshake needs.
  for (std::size_t r = 0; r < p.runs_used; ++r)
    p.next[r].next.store(run_counter(generation, 0, 0), std::memory_order_release);
  const std::size_t longest = (chunks + runs - 1) / runs;
  const std::size_t step = (longest + max_steps - 1) / max_steps;
  p.fn.store(fn, std::memory_order_release);
  p.context.store(context, std::memory_order_release);
  p.total.store(chunks, std::memory_order_release);
  p.runs.store(runs, std::memory_order_release);
  p.step.store(step, std::memory_order_release);
  for (std::size_t r = 0; r < runs; ++r)
    p.next[r].next.store(run_counter(generation, 0, steps_of(r, runs, chunks, step)), std::memory_order_release);
  p.launch.store(uint64_t{generation} << helper_bits | helpers, std::memory_order_release);
  p.bell.fetch_add(1);
  if (p.parked.load() != 0) futex_wake_all(p.bell);

  // While this thread runs chunks it counts as a worker: anything launched from
  // inside them runs inline instead of waiting for the launch it is part of.
  struct worker_scope {
    bool saved = on_worker_thread;
    worker_scope() { on_worker_thread = true; }
    ~worker_scope() { on_worker_thread = saved; }
  };
  uint32_t own;
  {
    worker_scope scope;
    own = p.run(generation, 0);
  }
  // The helpers are normally a chunk away from done: wait for them without
  // parking first, a futex round trip costs more than the last chunk. Helpers
  // that have not woken yet are not waited for: they find nothing to claim.
  const uint32_t all = static_cast<uint32_t>(chunks);
  auto finished = [&] { return own + p.finished_by_helpers(generation, helpers) == all; };
  if (!spin_until(finished)) {
    p.launcher_parked.store(true);
    // Pairs with a helper's store of its count and its load of the flag:
    // either the helper sees the flag and rings, or the sums below see it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (;;) {
      const uint32_t bell = p.join_bell.load();
      if (finished()) break;
      futex_wait(p.join_bell, bell);
    }
    p.launcher_parked.store(false);
  }
}

}  // namespace hostsycl::detail
