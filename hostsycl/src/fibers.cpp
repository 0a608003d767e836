// Work-groups whose items meet at barriers run as fibers on one thread: each
// work-item runs until it reaches a barrier (or ends), then the next one runs;
// a round over all items completes one barrier phase.
//
// Items start lazily: item 0 runs on the launching thread's own stack, and
// only when a running item reaches its first barrier does the next item start,
// on a fiber taken from the thread's pool (an item that ends before any
// barrier hands its fiber straight to the next item). So a group without
// barriers never switches, and one with barriers costs one switch per item
// and phase. A switch saves only the registers a call must preserve: a
// general-purpose context switch also saves and reloads the floating-point
// control words, which costs more than the rest of a barrier, and kernels
// never change them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

// Something that can be switched to: a fiber or the launching thread. `sp`
// is where its registers were pushed.
struct context_slot {
  void* sp = nullptr;
#ifdef HOSTSYCL_ASAN_FIBERS
  const void* bottom = nullptr;
  std::size_t size = 0;
#endif
};

struct worker;
class worker_pool;

// A work-group in progress on this thread. Items start in order; once all
// have started they form a ring: an item that reaches a barrier or ends
// switches straight to the next item still running, and the last one alive
// hands back to the launching thread.
struct group_state {
  void (*run_item)(void*, std::size_t) = nullptr;
  void* state = nullptr;
  std::size_t count = 0;
  std::size_t next_start = 1;  // item 0 runs first, on the thread
  std::size_t current = 0;     // the item running now
  std::size_t live = 1;        // items started and not ended
  bool reached_barrier = false;
  std::exception_ptr error;
  // Per started item: where it runs, null once it has ended.
  context_slot** contexts = nullptr;
  worker_pool* pool = nullptr;  // this thread's
  // The launching thread: item 0's context, then the launcher waiting for
  // the rest of the group.
  context_slot home;
  context_slot* from = nullptr;  // the context that switched last
};

// The group running on this thread, for the barrier.
thread_local group_state* running_group = nullptr;

// A fiber that runs work-items one after another. Its record sits at the
// top of its own mapping, right above the frames it runs, so resuming an
// item touches one page and neighbouring lines. The tops are staggered:
// stacks of one size start at the same page offset, and the hot frames of a
// group's items would otherwise share a handful of cache sets. Between
// groups a worker waits in the pool, inside its last switch; it never
// returns, and its mapping is simply unmapped with the thread's pool
// (nothing on its stack owns anything then).
struct alignas(64) worker {
  context_slot self;
  group_state* group = nullptr;
  worker* next_free = nullptr;
  void* base = nullptr;
  std::size_t mapped = 0;
};

// Switches from `here` to `there` in group g; returns when something
// switches back to `here`. `resumed` names the group that is current then
// (a worker may come back for a later group). Without the sanitizer nothing
// follows the switch, so callers can make it their tail call.
template <typename Current>
inline void switch_context(group_state& g, context_slot& here, context_slot& there, Current resumed) {
#ifdef HOSTSYCL_ASAN_FIBERS
  g.from = &here;
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, there.bottom, there.size);
  hostsycl_switch_stack(&here.sp, there.sp);
  group_state& now = resumed();
  __sanitizer_finish_switch_fiber(fake_stack, &now.from->bottom, &now.from->size);
#else
  (void)g;
  (void)resumed;
  hostsycl_switch_stack(&here.sp, there.sp);
#endif
}

// The first item after c (in ring order, c itself last) that has not
// ended. Only called once every item has started and while one is live.
inline std::size_t next_live(const group_state& g, std::size_t c) {
  std::size_t i = c;
  do {
    if (++i == g.count) i = 0;
  } while (!g.contexts[i]);
  return i;
}

// The thread's idle workers, the per-item tables of its groups, and every
// mapping it made.
class worker_pool {
 public:
  ~worker_pool() {
    for (worker* w : all_) {
      void* base = w->base;
      const std::size_t mapped = w->mapped;
      w->~worker();
      munmap(base, mapped);
    }
  }

  worker& take() {
    if (!free_) add_for_group();
    worker* w = free_;
    free_ = w->next_free;
    return *w;
  }
  void give_back(worker& w) {
    w.next_free = free_;
    free_ = &w;
  }
  // The table of a group of `items`.
  context_slot** contexts(std::size_t items) {
    if (contexts_.size() < items) contexts_.resize(items);
    return contexts_.data();
  }

 private:
  void add();
  // add() at a barrier, where running out of memory fails the launch.
  __attribute__((noinline)) void add_for_group() {
    try {
      add();
    } catch (const std::bad_alloc&) {
      throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                            "cannot allocate fiber stacks for a work-group");
    }
  }

  worker* free_ = nullptr;
  std::vector<worker*> all_;
  std::vector<context_slot*> contexts_;
};

worker_pool& pool() {
  static thread_local worker_pool p;
  return p;
}

// Runs items of the group it is given, from the next one not yet started,
// while items are left to start: one that ends without reaching a barrier
// leaves its stack to the next. Once every item has started, the worker goes
// back to the pool when its item ends.
[[noreturn]] void worker_main(void* self) {
  worker& w = *static_cast<worker*>(self);
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &w.group->from->bottom, &w.group->from->size);
#endif
  for (;;) {
    group_state& g = *w.group;
    std::size_t s;
    do {
      s = g.next_start++;
      ++g.live;
      g.current = s;
      g.contexts[s] = &w.self;
      try {
        g.run_item(g.state, s);
      } catch (...) {
        if (!g.error) g.error = std::current_exception();
      }
      g.contexts[s] = nullptr;
      --g.live;
    } while (g.next_start < g.count);
    g.pool->give_back(w);
    context_slot* next = &g.home;
    if (g.live) {
      const std::size_t i = next_live(g, s);
      g.current = i;
      next = g.contexts[i];
    }
    switch_context(g, w.self, *next, [&w]() -> group_state& { return *w.group; });
  }
}

void worker_pool::add() {
  const std::size_t page = page_size();
  const std::size_t mapped = fiber_stack_size + page;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
#ifdef HOSTSYCL_ASAN_FIBERS
  // Worker fibers never return, so their frames' redzones are still
  // poisoned when a thread's stacks are unmapped; a later mapping at the
  // same address would inherit that shadow.
  ASAN_UNPOISON_MEMORY_REGION(base, mapped);
#endif
  mprotect(base, page, PROT_NONE);
  all_.reserve(all_.size() + 1);
  const std::size_t stagger = (all_.size() * 320) % 4096;
  char* record = static_cast<char*>(base) + mapped - stagger - sizeof(worker);
  record -= reinterpret_cast<std::uintptr_t>(record) % alignof(worker);
  worker* w = new (record) worker;
  w->base = base;
  w->mapped = mapped;
  all_.push_back(w);  // cannot throw after the reserve
  // The first switch pops six registers and returns into hostsycl_fiber_start
  // with the stack top aligned; it calls worker_main(w).
  void** sp = reinterpret_cast<void**>(record) - 7;
  sp[0] = nullptr;                                         // r15
  sp[1] = nullptr;                                         // r14
  sp[2] = reinterpret_cast<void*>(&worker_main);           // r13
  sp[3] = w;                                               // r12
  sp[4] = nullptr;                                         // rbx
  sp[5] = nullptr;                                         // rbp
  sp[6] = reinterpret_cast<void*>(&hostsycl_fiber_start);  // return address
  w->self.sp = sp;
#ifdef HOSTSYCL_ASAN_FIBERS
  w->self.bottom = static_cast<char*>(base) + page;
  w->self.size = static_cast<std::size_t>(record - static_cast<char*>(base)) - page;
#endif
  give_back(*w);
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
  g.count = items;
  g.pool = &pool();
  g.contexts = g.pool->contexts(items);
  g.contexts[0] = &g.home;
  struct running_scope {
    group_state* saved = running_group;
    explicit running_scope(group_state* g) { running_group = g; }
    ~running_scope() { running_group = saved; }
  } scope(&g);

  try {
    run_item(state, 0);
  } catch (...) {
    if (!g.error) g.error = std::current_exception();
  }
  g.contexts[0] = nullptr;
  --g.live;
  if (!g.reached_barrier) {
    if (g.error) std::rethrow_exception(g.error);
    return false;
  }
  // Item 0 came back after its last phase, so every item has started: wait
  // for those still running.
  if (g.live) {
    const std::size_t i = next_live(g, 0);
    g.current = i;
    switch_context(g, g.home, *g.contexts[i], [&g]() -> group_state& { return g; });
  }
  if (g.error) std::rethrow_exception(g.error);
  return true;
}

void work_group_barrier() {
  group_state* g = running_group;
  if (!g) return;
  context_slot* here = g->contexts[g->current];
  context_slot* there;
  if (g->next_start < g->count) {
    // Items are left to start: the next one starts on a fiber from the pool
    // while this one waits.
    worker& fresh = g->pool->take();
    fresh.group = g;
    there = &fresh.self;
  } else {
    const std::size_t i = next_live(*g, g->current);
    if (i == g->current) return;  // the only item still running
    g->current = i;
    there = g->contexts[i];
  }
  g->reached_barrier = true;
  switch_context(*g, *here, *there, [g]() -> group_state& { return *g; });
}

}  // namespace hostsycl::detail
