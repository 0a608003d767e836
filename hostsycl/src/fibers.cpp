// Work-groups whose items meet at barriers run as fibers on one thread: each
// work-item runs until it reaches a barrier (or ends), then the next one runs;
// a round over all items completes one barrier phase.
//
// Items start lazily: item 0 runs on the launching thread's own stack, and
// only when a running item reaches its first barrier does the next item start,
// on a stack taken from the thread's pool (an item that ends before any
// barrier leaves its stack to the next item). So a group without barriers
// never switches, and one with barriers costs one switch per item and phase.
// A switch saves only the registers a call must preserve: a general-purpose
// context switch also saves and reloads the floating-point control words,
// which costs more than the rest of a barrier, and kernels never change them.
//
// What a switch costs is mostly the processor's return prediction: a `ret`
// is predicted from the calls made on the stack being left, so returning into
// another stack mispredicts. The switch therefore jumps to the saved address
// instead of returning to it, from one place (`suspend_work_item`, which the
// kernel calls at a barrier and once more when it returns), so from one item
// to the next the jump has the same target and is predicted. A new item is
// entered by a call on its fresh stack rather than by returning into a parked
// one, and an item that has ended never comes back: its stack returns to the
// pool. Only the launcher returns after a switch, once per group.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// hostsycl_switch_stack(save, load, start, arg): pushes the callee-saved
// registers and stores the stack pointer to *save. Without `start`, it
// continues on the stack `load` left by an earlier switch: pops its registers
// and jumps to its return address (see above why not `ret`). With `start`,
// `load` is the top of a fresh stack (16-byte aligned) on which it calls
// start(arg), which never returns.
extern "C" void hostsycl_switch_stack(void** save, void* load, void (*start)(void*), void* arg);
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
  testq %rdx, %rdx
  jnz 1f
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  popq %r11
  jmpq *%r11
1:
  movq %rcx, %rdi
  callq *%rdx
  ud2
  .size hostsycl_switch_stack, .-hostsycl_switch_stack
)");

namespace hostsycl::detail {

HOSTSYCL_FAST_TLS __thread std::byte* local_memory_base = nullptr;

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

// Where a stack lies, for AddressSanitizer's view of the switches.
struct stack_bounds {
#ifdef HOSTSYCL_ASAN_FIBERS
  const void* bottom = nullptr;
  std::size_t size = 0;
#endif
};

// A stack for work-items. Its record sits at the top of its own mapping
// (64-byte aligned; an item's first frame goes right below it), so resuming an item touches one page and
// neighbouring lines. The tops are staggered: stacks of one size start at
// the same page offset, and the hot frames of a group's items would otherwise
// share a handful of cache sets.
struct alignas(64) fiber_stack {
  void* base = nullptr;
  std::size_t mapped = 0;
  stack_bounds bounds;
};

// One work-item of the group in progress: where its registers were pushed
// when it last switched away, and the stack it runs on (null for item 0,
// which runs on the launching thread).
struct item_slot {
  void* sp = nullptr;
  fiber_stack* stack = nullptr;
  bool live = false;  // started and not ended
};

class stack_pool;

// A work-group in progress on this thread. Items start in order; once all
// have started they form a ring: an item that reaches a barrier or ends
// switches straight to the next item still running, and the last one to end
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
  item_slot* items = nullptr;
  stack_pool* pool = nullptr;  // this thread's
  fiber_stack* starting = nullptr;  // the stack a new item is entering
  // The launching thread once item 0 has ended, waiting for the others.
  void* launcher_sp = nullptr;
  stack_bounds launcher;
  stack_bounds* from = nullptr;  // the stack that switched last
};

// The group running on this thread, for the barrier.
HOSTSYCL_FAST_TLS thread_local group_state* running_group = nullptr;

// The first item after c (in ring order, c itself last) that has not
// ended. Only called once every item has started and while one is live.
inline std::size_t next_live(const group_state& g, std::size_t c) {
  std::size_t i = c;
  do {
    if (++i == g.count) i = 0;
  } while (!g.items[i].live);
  return i;
}

// The thread's idle stacks, the item table of its groups, and every mapping
// it made.
class stack_pool {
 public:
  ~stack_pool() {
    for (fiber_stack* s : all_) {
      void* base = s->base;
      const std::size_t mapped = s->mapped;
      s->~fiber_stack();
      munmap(base, mapped);
    }
  }

  fiber_stack& take() {
    if (!idle_count_) add_for_group();
    return *idle_[--idle_count_];
  }
  void give_back(fiber_stack& s) noexcept { idle_[idle_count_++] = &s; }
  // The table of a group of `count` items.
  item_slot* items(std::size_t count) {
    if (items_.size() < count) items_.resize(count);
    return items_.data();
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

  // Idle stacks, the last one given back on top (its lines are the likeliest
  // still cached); room for all of them, so giving back never allocates.
  // Apart from the records: a running item touches those lines nowhere else.
  std::unique_ptr<fiber_stack*[]> idle_;
  std::size_t idle_count_ = 0;
  std::size_t idle_capacity_ = 0;
  std::vector<fiber_stack*> all_;
  std::vector<item_slot> items_;
};

stack_pool& pool() {
  static thread_local stack_pool p;
  return p;
}

void stack_pool::add() {
  const std::size_t page = page_size();
  const std::size_t mapped = fiber_stack_size + page;
  // First: nothing below may throw once the mapping exists.
  all_.reserve(all_.size() + 1);
  if (idle_capacity_ == all_.size()) {
    const std::size_t capacity = std::max<std::size_t>(64, 2 * idle_capacity_);
    std::unique_ptr<fiber_stack*[]> idle(new fiber_stack*[capacity]);
    std::copy(idle_.get(), idle_.get() + idle_count_, idle.get());
    idle_ = std::move(idle);
    idle_capacity_ = capacity;
  }
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
#ifdef HOSTSYCL_ASAN_FIBERS
  // A mapping at an address used before may inherit the shadow of frames
  // that never returned there.
  ASAN_UNPOISON_MEMORY_REGION(base, mapped);
#endif
  mprotect(base, page, PROT_NONE);
  const std::size_t stagger = (all_.size() * 320) % 4096;
  char* record = static_cast<char*>(base) + mapped - stagger - sizeof(fiber_stack);
  record -= reinterpret_cast<std::uintptr_t>(record) % alignof(fiber_stack);
  fiber_stack* s = new (record) fiber_stack;
  s->base = base;
  s->mapped = mapped;
#ifdef HOSTSYCL_ASAN_FIBERS
  s->bounds.bottom = static_cast<char*>(base) + page;
  s->bounds.size = static_cast<std::size_t>(record - static_cast<char*>(base)) - page;
#endif
  all_.push_back(s);  // within the reserve
  give_back(*s);
}

[[noreturn]] void fiber_entry(void* group);

}  // namespace

// The one place where a work-item leaves its stack (see the top of the file).
// At a barrier: starts the next item if some are left to start, or resumes
// the next one still running; returns when the ring comes back to this item.
// When the item has ended: returns at once if the next item can start on
// this stack (or, for item 0, if no barrier was reached: the caller runs the
// rest as a plain loop); otherwise its stack goes back to the pool and the
// next item still running resumes, or the launcher once none is left. Item 0
// ends on the launching thread, which waits here for the others.
__attribute__((noinline)) void suspend_work_item(bool item_ended) {
  group_state* running = running_group;
  if (!running) return;
  group_state& g = *running;
  item_slot& here = g.items[g.current];
  void** save = &here.sp;
  void* load = nullptr;
  void (*start)(void*) = nullptr;
  const stack_bounds* target = nullptr;
  if (item_ended) {
    here.live = false;
    --g.live;
    if (g.next_start < g.count) return;
    if (here.stack) {
      g.pool->give_back(*here.stack);
    } else {
      if (!g.live) return;
      save = &g.launcher_sp;
    }
  } else if (g.next_start < g.count) {
    fiber_stack& fresh = g.pool->take();
    g.starting = &fresh;
    g.reached_barrier = true;
    load = &fresh;  // the top of its stack
    start = &fiber_entry;
    target = &fresh.bounds;
  }
  if (!start) {
    if (g.live) {
      const std::size_t i = next_live(g, g.current);
      if (i == g.current) return;  // the only item still running
      // reached_barrier was set when the second item started.
      g.current = i;
      const item_slot& next = g.items[i];
      load = next.sp;
      target = next.stack ? &next.stack->bounds : &g.launcher;
      // The item after it resumes next: bring its saved registers and the
      // frames above them in from wherever they were evicted to. Whether it
      // is still running is not worth a test: a prefetch never faults, and
      // a stale address costs a line at most.
      const char* sp = static_cast<const char*>(g.items[i + 1 == g.count ? 0 : i + 1].sp);
      __builtin_prefetch(sp);
      __builtin_prefetch(sp + 64);
      __builtin_prefetch(sp + 128);
      __builtin_prefetch(sp + 192);
    } else {
      load = g.launcher_sp;
      target = &g.launcher;
    }
  }
#ifdef HOSTSYCL_ASAN_FIBERS
  g.from = here.stack ? &here.stack->bounds : &g.launcher;
  void* fake_stack = nullptr;
  const bool leaving_for_good = item_ended && here.stack;
  // A stack left for good still holds the poisoned redzones of its frames;
  // the next item to use it would trip over them.
  if (leaving_for_good) __asan_handle_no_return();
  __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &fake_stack, target->bottom, target->size);
  hostsycl_switch_stack(save, load, start, &g);
  __sanitizer_finish_switch_fiber(fake_stack, &g.from->bottom, &g.from->size);
#else
  (void)target;
  hostsycl_switch_stack(save, load, start, &g);
#endif
}

namespace {

// Runs on a fresh stack: items from the next one not yet started, while one
// that ends leaves items to start.
[[noreturn]] void fiber_entry(void* group) {
  group_state& g = *static_cast<group_state*>(group);
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &g.from->bottom, &g.from->size);
#endif
  fiber_stack* const stack = g.starting;
  for (;;) {
    const std::size_t s = g.next_start++;
    ++g.live;
    g.current = s;
    g.items[s].stack = stack;
    g.items[s].live = true;
    bool failed = false;
    try {
      g.run_item(g.state, s);  // ends with suspend_work_item(true)
    } catch (...) {
      if (!g.error) g.error = std::current_exception();
      failed = true;
    }
    // Outside the handler: the item may never come back here.
    if (failed) suspend_work_item(true);
  }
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
  g.items = g.pool->items(items);
  g.items[0].stack = nullptr;
  g.items[0].live = true;
  struct running_scope {
    group_state* saved = running_group;
    explicit running_scope(group_state* g) { running_group = g; }
    ~running_scope() { running_group = saved; }
  } scope(&g);

  bool failed = false;
  try {
    run_item(state, 0);  // ends with suspend_work_item(true)
  } catch (...) {
    if (!g.error) g.error = std::current_exception();
    failed = true;
  }
  if (failed) suspend_work_item(true);
  // Item 0 has ended, and either no barrier was reached or every other item
  // has ended too.
  if (g.error) std::rethrow_exception(g.error);
  return g.reached_barrier;
}

}  // namespace hostsycl::detail
