// The runtime's worker threads.
//
// Kernels are many and short, so idle workers spin only briefly before they
// sleep: threads that spin between launches starve each other (and everyone
// else) as soon as the machine is busy, which costs far more than a wake-up.

#include <pthread.h>

#include <omp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.hpp"

namespace hostsycl::detail {
namespace {

constexpr int spin_iterations = 2000;
constexpr std::size_t max_workers = 255;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

thread_local bool on_worker_thread = false;

struct pool_state {
  std::mutex launch_mutex;  // one launch at a time uses the workers

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  // The current launch. Written under `mutex` only while no worker is inside
  // a launch (`active` == 0 and `open` false).
  std::uint64_t generation = 0;
  bool open = false;
  chunk_function fn = nullptr;
  void* context = nullptr;
  std::size_t total = 0;
  std::size_t helpers = 0;  // workers with a lower index join
  std::atomic<std::size_t> active{0};  // workers inside the launch; changed under `mutex`
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::uint64_t> published{0};

  void work(std::size_t index) {
    on_worker_thread = true;
    std::uint64_t seen = 0;
    for (;;) {
      for (int s = 0; s < spin_iterations && published.load(std::memory_order_acquire) == seen; ++s) cpu_relax();
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return generation != seen || stopping; });
      if (stopping) return;
      seen = generation;
      if (!open || index >= helpers) continue;
      const chunk_function f = fn;
      void* const ctx = context;
      const std::size_t n = total;
      ++active;
      lock.unlock();
      run(f, ctx, n);
      lock.lock();
      if (--active == 0 && done.load() == total) finished.notify_all();
    }
  }

  void run(chunk_function f, void* ctx, std::size_t n) {
    for (;;) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= n) return;
      f(ctx, c);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping.store(true);
    }
    wake.notify_all();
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

std::size_t worker_count() noexcept {
  if (on_worker_thread || omp_in_parallel()) return 1;
  const int requested = omp_get_max_threads();
  return requested > 0 ? static_cast<std::size_t>(requested) : 1;
}

void run_chunks(std::size_t chunks, chunk_function fn, void* context) {
  const std::size_t width = std::min(worker_count(), chunks);
  pool_state& p = pool();
  if (width <= 1 || p.stopping) {
    for (std::size_t c = 0; c < chunks; ++c) fn(context, c);
    return;
  }
  std::lock_guard<std::mutex> launch(p.launch_mutex);
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    if (p.stopping) {
      lock.unlock();
      for (std::size_t c = 0; c < chunks; ++c) fn(context, c);
      return;
    }
    std::size_t helpers = std::min(width - 1, max_workers);
    try {
      while (p.threads.size() < helpers) {
        const std::size_t index = p.threads.size();
        p.threads.emplace_back([&p, index] { p.work(index); });
      }
    } catch (...) {
      helpers = p.threads.size();  // no more threads: make do with those there are
    }
    p.fn = fn;
    p.context = context;
    p.total = chunks;
    p.helpers = helpers;
    p.next.store(0);
    p.done.store(0);
    p.open = true;
    ++p.generation;
    p.published.store(p.generation, std::memory_order_release);
  }
  p.wake.notify_all();
  // While this thread runs chunks it counts as a worker: anything launched from
  // inside them runs inline instead of waiting for the launch it is part of.
  struct worker_scope {
    bool saved = on_worker_thread;
    worker_scope() { on_worker_thread = true; }
    ~worker_scope() { on_worker_thread = saved; }
  };
  {
    worker_scope scope;
    p.run(fn, context, chunks);
  }
  // The workers are normally a chunk away from done: wait for them without
  // sleeping first, a futex round trip costs more than the last chunk.
  for (int s = 0; s < spin_iterations; ++s) {
    if (p.done.load(std::memory_order_acquire) == chunks && p.active.load(std::memory_order_acquire) == 0) break;
    cpu_relax();
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  p.finished.wait(lock, [&] { return p.done.load() == p.total && p.active == 0; });
  p.open = false;
}

}  // namespace hostsycl::detail
