// Work-groups whose items meet at barriers run as fibers on one thread: each
// work-item runs until it reaches a barrier (or ends), then the next one runs;
// a round over all items completes one barrier phase.
//
// Each thread keeps a pool of worker fibers that run one work-item after
// another, so a group costs context switches, not fiber creations. A switch
// saves only the registers a call must preserve: a general-purpose context
// switch also saves and reloads the floating-point control words, which
// costs more than the rest of a barrier, and kernels never change them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "internal.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(VANTOR_SANITIZE)
#define HOSTSYCL_ASAN_FIBERS 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the work-group fibers switch stacks with x86-64 code"
#endif

// hostsycl_switch_stack(save, load): pushes the callee-saved registers,
// stores the stack pointer to *save, continues on the stack `load` (popping
// its registers and returning into it). hostsycl_fiber_start is where a new
// fiber's first switch returns to: it calls r13(r12) and never comes back.
extern "C" void hostsycl_switch_stack(void** save, void* load);
extern "C" void hostsycl_fiber_start();
asm(R"(
  .text
  .p2align 4
  .globl hostsycl_switch_stack
  .hidden hostsycl_switch_stack
  .type hostsycl_switch_stack, @function
hostsycl_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size hostsycl_switch_stack, .-hostsycl_switch_stack

  .p2align 4
  .globl hostsycl_fiber_start
  .hidden hostsycl_fiber_start
  .type hostsycl_fiber_start, @function
hostsycl_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size hostsycl_fiber_start, .-hostsycl_fiber_start
)");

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

// One fiber stack with a guard page below it. The tops of the stacks are
// staggered: stacks of one size start at the same page offset, and the hot
// frames of a group's items would otherwise share a handful of cache sets.
struct fiber_stack {
  void* base = nullptr;
  std::size_t mapped = 0;
  char* top = nullptr;     // 16-byte aligned
  std::size_t usable = 0;  // bytes below top

  explicit fiber_stack(std::size_t colour) {
    mapped = fiber_stack_size + page_size();
    base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
#ifdef HOSTSYCL_ASAN_FIBERS
    // Worker fibers never return, so their frames' redzones are still
    // poisoned when a thread's stacks are unmapped; a later mapping at the
    // same address would inherit that shadow.
    ASAN_UNPOISON_MEMORY_REGION(base, mapped);
#endif
    mprotect(base, page_size(), PROT_NONE);
    const std::size_t stagger = (colour * 320) % 4096;
    top = static_cast<char*>(base) + mapped - stagger;
    usable = fiber_stack_size - stagger;
  }
  ~fiber_stack() { munmap(base, mapped); }
  fiber_stack(const fiber_stack&) = delete;
  fiber_stack& operator=(const fiber_stack&) = delete;
};

// Something that can be switched to: a worker fiber or the thread that runs
// a group (its scheduler). `sp` is where its registers were pushed.
struct context_slot {
  void* sp = nullptr;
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

// A fiber that runs the work-items it is given, one at a time. Between
// groups it waits inside pass_on; it never returns, and its stack is simply
// unmapped with the thread's pool (nothing on it owns anything then).
struct worker {
  context_slot self;
  fiber_stack stack;
  group_state* group = nullptr;
  std::size_t index = 0;
  bool finished = true;

  explicit worker(std::size_t colour);
};

// Switches from `here` to `there` in group g; returns when something
// switches back to `here`. `resumed` names the group that is current then
// (a worker may come back for a later group).
template <typename Current>
inline void switch_context(group_state& g, context_slot& here, context_slot& there, Current resumed) {
  g.from = &here;
#ifdef HOSTSYCL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, there.bottom, there.size);
#endif
  hostsycl_switch_stack(&here.sp, there.sp);
  group_state& now = resumed();
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, &now.from->bottom, &now.from->size);
#else
  (void)now;
#endif
}

// Leaves the item running on worker w (at a barrier or at its end) for the
// next item of the ring still running, or for the scheduler.
inline void pass_on(group_state& g, worker& w) {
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

[[noreturn]] void worker_main(void* self) {
  worker& w = *static_cast<worker*>(self);
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &w.group->from->bottom, &w.group->from->size);
#endif
  for (;;) {
    group_state& g = *w.group;
    try {
      g.run_item(g.state, w.index);
    } catch (...) {
      if (!g.error) g.error = std::current_exception();
    }
    w.finished = true;
    pass_on(g, w);
  }
}

worker::worker(std::size_t colour) : stack(colour) {
  // The first switch pops six registers and returns into hostsycl_fiber_start
  // with the stack top aligned; it calls worker_main(this).
  void** sp = reinterpret_cast<void**>(stack.top) - 7;
  sp[0] = nullptr;                                           // r15
  sp[1] = nullptr;                                           // r14
  sp[2] = reinterpret_cast<void*>(&worker_main);             // r13
  sp[3] = this;                                              // r12
  sp[4] = nullptr;                                           // rbx
  sp[5] = nullptr;                                           // rbp
  sp[6] = reinterpret_cast<void*>(&hostsycl_fiber_start);    // return address
  self.sp = sp;
#ifdef HOSTSYCL_ASAN_FIBERS
  self.bottom = stack.top - stack.usable;
  self.size = stack.usable;
#endif
}

class worker_pool {
 public:
  worker& get(std::size_t i) {
    while (workers_.size() <= i) {
      auto w = std::make_unique<worker>(workers_.size());
      worker* raw = w.get();
      items_.reserve(items_.size() + 1);
      workers_.push_back(std::move(w));
      items_.push_back(raw);  // cannot throw after the reserve
    }
    return *workers_[i];
  }
  // The workers in item order (valid until get() adds workers).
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
