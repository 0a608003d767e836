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

// Maps one fiber stack with a guard page below it. The tops of the stacks
// are staggered: stacks of one size start at the same page offset, and the
// hot frames of a group's items would otherwise share a handful of cache sets.
struct guarded_stack {
  ctx::stack_context allocate() {
    const std::size_t total = fiber_stack_size + page_size();
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, page_size(), PROT_NONE);
    const std::size_t stagger = (colour * 320) % 4096;
    ctx::stack_context sc;
    sc.size = fiber_stack_size - stagger;
    sc.sp = static_cast<char*>(base) + total - stagger;
    *record = sc;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    const std::size_t stagger = fiber_stack_size - sc.size;
    munmap(static_cast<char*>(sc.sp) + stagger - fiber_stack_size - page_size(), fiber_stack_size + page_size());
  }
  ctx::stack_context* record;  // tells the worker where its stack is
  std::size_t colour;
};

// Something that can be switched to: a worker fiber or the thread that runs
// a group (its scheduler).
struct context_slot {
  ctx::fiber fiber;
#ifdef HOSTSYCL_ASAN_FIBERS
  const void* bottom = nullptr;
  std::size_t size = 0;
#endif
};

struct worker;

// A work-group in progress on this thread. Its items form a ring: an item
// that reaches a barrier or ends switches straight to the next item still
// running, so a barrier phase costs one switch per item. The last item
// alive hands back to the scheduler.
struct group_state {
  void (*run_item)(void*, std::size_t) = nullptr;
  void* state = nullptr;
  bool ring = false;  // false while item 0 runs alone
  bool reached_barrier = false;
  std::exception_ptr error;
  worker* const* items = nullptr;
  std::size_t count = 0;
  std::size_t current = 0;
  context_slot scheduler;
  context_slot* from = nullptr;  // the context that switched last
};

// The group running on this thread, for the barrier.
thread_local group_state* running_group = nullptr;

// A fiber that runs the work-items it is given, one at a time.
struct worker {
  context_slot self;
  ctx::stack_context stack{};
  group_state* group = nullptr;
  std::size_t index = 0;
  bool finished = true;
  bool stop = false;

  ctx::fiber main(ctx::fiber&& caller);
};

// Switches from `here` to `there` in group g; returns when something
// switches back to `here`. `resumed` names the group that is current then
// (a worker may come back for a later group).
template <typename Current>
void switch_context(group_state& g, context_slot& here, context_slot& there, Current resumed) {
  g.from = &here;
#ifdef HOSTSYCL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, there.bottom, there.size);
#endif
  ctx::fiber back = std::move(there.fiber).resume();
  group_state& now = resumed();
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, &now.from->bottom, &now.from->size);
#endif
  now.from->fiber = std::move(back);
}

void set_stack_bounds(worker& w) {
#ifdef HOSTSYCL_ASAN_FIBERS
  w.self.bottom = static_cast<char*>(w.stack.sp) - w.stack.size;
  w.self.size = w.stack.size;
#else
  (void)w;
#endif
}

// Leaves the item running on worker w (at a barrier or at its end) for the
// next item of the ring still running, or for the scheduler.
void pass_on(group_state& g, worker& w) {
  context_slot* next = &g.scheduler;
  if (g.ring) {
    for (std::size_t k = 1; k <= g.count; ++k) {
      std::size_t i = g.current + k;
      if (i >= g.count) i -= g.count;
      worker* candidate = g.items[i];
      if (!candidate->finished) {
        g.current = i;
        next = &candidate->self;
        break;
      }
    }
  }
  switch_context(g, w.self, *next, [&w]() -> group_state& { return *w.group; });
}

ctx::fiber worker::main(ctx::fiber&& caller) {
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &group->from->bottom, &group->from->size);
#endif
  group->from->fiber = std::move(caller);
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
    pass_on(g, *this);
  }
  context_slot& back = *group->from;
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, back.bottom, back.size);
#endif
  return std::move(back.fiber);
}

class worker_pool {
 public:
  ~worker_pool() {
    // Let every worker leave its loop so that its stack unwinds normally.
    for (auto& w : workers_) {
      if (!w->self.fiber) continue;
      group_state g;
      w->group = &g;
      w->stop = true;
      switch_context(g, g.scheduler, w->self, [&g]() -> group_state& { return g; });
    }
  }
  worker& get(std::size_t i) {
    while (workers_.size() <= i) {
      auto w = std::make_unique<worker>();
      worker* raw = w.get();
      raw->self.fiber = ctx::fiber(std::allocator_arg, guarded_stack{&raw->stack, workers_.size()},
                                   [raw](ctx::fiber&& caller) { return raw->main(std::move(caller)); });
      set_stack_bounds(*raw);
      workers_.push_back(std::move(w));
      items_.push_back(raw);
    }
    return *workers_[i];
  }
  // The first `n` workers, in item order (valid until get() adds workers).
  worker* const* items() const { return items_.data(); }

 private:
  std::vector<std::unique_ptr<worker>> workers_;
  std::vector<worker*> items_;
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
  struct running_scope {
    group_state* saved = running_group;
    explicit running_scope(group_state* g) { running_group = g; }
    ~running_scope() { running_group = saved; }
  } scope(&g);

  worker& first = workers.get(0);
  assign(first, g, 0);
  g.items = workers.items();
  g.count = 1;
  auto same = [&g]() -> group_state& { return g; };
  switch_context(g, g.scheduler, first.self, same);
  if (first.finished && !g.reached_barrier) {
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
  g.items = workers.items();
  g.count = started;
  g.ring = true;
  // Item 0 already ran its first phase, so the ring starts after it; it
  // comes back here when no item is left running.
  g.current = 0;
  for (std::size_t k = 1; k <= started; ++k) {
    const std::size_t i = k % started;
    if (!g.items[i]->finished) {
      g.current = i;
      switch_context(g, g.scheduler, g.items[i]->self, same);
      break;
    }
  }
  if (setup_error)
    throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                          "cannot allocate fiber stacks for a work-group");
  if (g.error) std::rethrow_exception(g.error);
  return true;
}

void work_group_barrier() {
  group_state* g = running_group;
  if (!g) return;
  g->reached_barrier = true;
  pass_on(*g, *g->items[g->current]);
}

}  // namespace hostsycl::detail
