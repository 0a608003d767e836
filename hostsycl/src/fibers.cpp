// Work-groups whose items meet at barriers run as fibers on one thread: each
// work-item runs until it reaches a barrier (or ends), then the next one runs;
// a round over all items completes one barrier phase.
//
// Each thread keeps a pool of worker fibers that run one work-item after
// another, so a group costs context switches, not fiber creations.

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "internal.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(VANTOR_SANITIZE)
#define HOSTSYCL_ASAN_FIBERS 1
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace hostsycl::detail {

__thread std::byte* local_memory_base = nullptr;

namespace {

#ifdef HOSTSYCL_ASAN_FIBERS
// Sanitizers need bigger frames; the guard page still catches overflows.
constexpr std::size_t fiber_stack_size = 256 * 1024;
#else
constexpr std::size_t fiber_stack_size = 128 * 1024;
#endif

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Maps one fiber stack with a guard page below it.
struct guarded_stack {
  ctx::stack_context allocate() {
    const std::size_t total = fiber_stack_size + page_size();
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, page_size(), PROT_NONE);
    ctx::stack_context sc;
    sc.size = fiber_stack_size;
    sc.sp = static_cast<char*>(base) + total;
    *record = sc;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    munmap(static_cast<char*>(sc.sp) - sc.size - page_size(), sc.size + page_size());
  }
  ctx::stack_context* record;  // tells the worker where its stack is
};

struct group_state {
  void (*run_item)(void*, std::size_t) = nullptr;
  void* state = nullptr;
  bool reached_barrier = false;
  std::exception_ptr error;
};

// A fiber that runs the work-items it is given, one at a time.
struct worker {
  ctx::fiber fiber;
  ctx::stack_context stack{};
  group_state* group = nullptr;
  std::size_t index = 0;
  bool finished = true;
  bool stop = false;
  ctx::fiber* sink = nullptr;  // the scheduler, while this worker runs
#ifdef HOSTSYCL_ASAN_FIBERS
  const void* scheduler_bottom = nullptr;
  std::size_t scheduler_size = 0;
#endif

  // Back to the scheduler; returns when resumed.
  void yield() {
    ctx::fiber* s = sink;
#ifdef HOSTSYCL_ASAN_FIBERS
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, scheduler_bottom, scheduler_size);
#endif
    *s = std::move(*s).resume();
#ifdef HOSTSYCL_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake_stack, &scheduler_bottom, &scheduler_size);
#endif
    sink = s;
  }

  ctx::fiber main(ctx::fiber&& scheduler) {
#ifdef HOSTSYCL_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &scheduler_bottom, &scheduler_size);
#endif
    sink = &scheduler;
    while (!stop) {
      group_state& g = *group;
      try {
        g.run_item(g.state, index);
      } catch (const ctx::detail::forced_unwind&) {
        throw;
      } catch (...) {
        if (!g.error) g.error = std::current_exception();
      }
      finished = true;
      yield();
    }
#ifdef HOSTSYCL_ASAN_FIBERS
    __sanitizer_start_switch_fiber(nullptr, scheduler_bottom, scheduler_size);
#endif
    return std::move(scheduler);
  }
};

thread_local worker* running_worker = nullptr;

// Runs the worker until its item ends or reaches a barrier; true when it ended.
bool resume(worker& w) {
  worker* outer = running_worker;
  running_worker = &w;
  if (w.group) w.group->reached_barrier = false;
#ifdef HOSTSYCL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, static_cast<char*>(w.stack.sp) - w.stack.size, w.stack.size);
#endif
  w.fiber = std::move(w.fiber).resume();
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  running_worker = outer;
  return w.finished;
}

class worker_pool {
 public:
  ~worker_pool() {
    // Let every worker leave its loop so that its stack unwinds normally.
    for (auto& w : workers_) {
      if (!w->fiber) continue;
      w->stop = true;
      resume(*w);
    }
  }
  worker& get(std::size_t i) {
    while (workers_.size() <= i) {
      auto w = std::make_unique<worker>();
      worker* raw = w.get();
      w->fiber = ctx::fiber(std::allocator_arg, guarded_stack{&raw->stack},
                            [raw](ctx::fiber&& scheduler) { return raw->main(std::move(scheduler)); });
      workers_.push_back(std::move(w));
    }
    return *workers_[i];
  }

 private:
  std::vector<std::unique_ptr<worker>> workers_;
};

worker_pool& pool() {
  static thread_local worker_pool p;
  return p;
}

void assign(worker& w, group_state& g, std::size_t index) {
  w.group = &g;
  w.index = index;
  w.finished = false;
}

}  // namespace

std::byte* thread_local_block(std::size_t bytes) {
  struct block {
    std::byte* data = nullptr;
    std::size_t size = 0;
    ~block() { std::free(data); }
  };
  static thread_local block b;
  if (bytes > b.size || !b.data) {
    std::free(b.data);
    b.data = nullptr;
    b.size = 0;
    void* p = allocate_aligned(64, bytes ? bytes : 64);
    if (!p)
      throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation), "cannot allocate local memory");
    b.data = static_cast<std::byte*>(p);
    b.size = bytes ? bytes : 64;
  }
  return b.data;
}

bool run_work_group(std::size_t items, void (*run_item)(void*, std::size_t), void* state) {
  if (items == 0) return true;
  group_state g;
  g.run_item = run_item;
  g.state = state;
  worker_pool& workers = pool();

  worker& first = workers.get(0);
  assign(first, g, 0);
  const bool first_done = resume(first);
  if (first_done && !g.reached_barrier) {
    if (g.error) std::rethrow_exception(g.error);
    return false;
  }
  // Item 0 waits at its first barrier (or has ended); bring the others there,
  // then release everyone phase by phase.
  std::size_t started = 1;
  std::exception_ptr setup_error;
  try {
    for (; started < items; ++started) assign(workers.get(started), g, started);
  } catch (...) {
    // Out of stacks: finish what has started, then report.
    setup_error = std::current_exception();
  }
  // Item 0 already ran its first phase, so the first round starts at item 1.
  for (std::size_t from = 1, alive = started; alive > 0; from = 0) {
    alive = 0;
    for (std::size_t i = from; i < started; ++i) {
      worker& w = workers.get(i);
      if (!w.finished && !resume(w)) ++alive;
    }
    if (from == 1 && !first.finished) ++alive;
  }
  if (setup_error)
    throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                          "cannot allocate fiber stacks for a work-group");
  if (g.error) std::rethrow_exception(g.error);
  return true;
}

void work_group_barrier() {
  worker* w = running_worker;
  if (!w || !w->group) return;
  w->group->reached_barrier = true;
  w->yield();
}

}  // namespace hostsycl::detail
