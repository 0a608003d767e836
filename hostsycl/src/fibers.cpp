// Work-groups whose items meet at barriers run as fibers on one thread: each
// work-item runs until it reaches a barrier (or ends), then the next one runs;
// a round over all items completes one barrier phase.
//
// Items start lazily: item 0 runs on the launching thread's own stack, and
// only when a running item reaches its first barrier does the next item start,
// on a stack of its own (an item that ends before any barrier leaves its
// stack to the next item). So a group without barriers never switches, and
// one with barriers costs one switch per item and phase.
// A switch saves only the registers a call must preserve: a general-purpose
// context switch also saves and reloads the floating-point control words,
// which costs more than the rest of a barrier, and kernels never change them.
//
// What a switch costs is mostly the processor's return prediction: a `ret`
// is predicted from the calls made on the stack being left, so returning into
// another stack mispredicts. The switch therefore jumps to the saved address
// instead of returning to it, from one place (the tail of
// hostsycl_switch_stack, which the barrier and an item's end both reach), so
// from one item to the next the jump has the same target and is predicted. A
// new item is entered by a call of the kernel's item function straight from
// the switch onto its fresh stack rather than by returning into a parked one,
// and an item that has ended never comes back: nothing of it is saved. The
// launching thread's registers are saved once per group, when item 0 starts;
// item 0 then ends like any other, and the last item to end resumes the
// launching thread, which is the only return after a switch.
//
// The rest is kept to a few instructions and cache lines: the barrier and
// the end of an item need no frame of their own (whatever is rare goes to a
// function apart), and an item's frames at a barrier are little more than
// the kernel's own (two lines for a small kernel), so those of a group of a
// few hundred items can stay in the first-level cache from one phase to the
// next instead of coming back from the second level at every switch.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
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

// hostsycl_switch_stack(load, save): pushes the callee-saved registers,
// stores the stack pointer to *save and continues as hostsycl_resume_stack.
// hostsycl_resume_stack(load): continues on the stack `load` left by an
// earlier switch: pops its registers and jumps to its return address (see
// above why not `ret`).
// hostsycl_start_stack(entry, save, top, index): saves as
// hostsycl_switch_stack does, then calls entry->run(entry->state, index),
// which never returns, on the fresh stack whose top (16-byte aligned) is `top`.
// hostsycl_restart_stack(entry, top, index): the same without saving: the
// item that ran on that stack has ended.
// hostsycl_run_first(entry, save): saves as hostsycl_switch_stack does and
// calls entry->run(entry->state, 0) below, on the same stack; returns when a
// switch resumes *save.
// Items never return (see end_work_item), so their frames save the registers
// they use but never restore them; the launching thread's are saved once.
namespace hostsycl::detail {
// What starts an item; at the start of the group's state, where the switch
// finds it without moving registers.
struct item_entry {
  void* state = nullptr;
  void (*run)(void*, std::size_t) = nullptr;
};
static_assert(offsetof(item_entry, state) == 0 && offsetof(item_entry, run) == 8, "read by the switch code");
}  // namespace hostsycl::detail
extern "C" void hostsycl_switch_stack(void* load, void** save);
extern "C" void hostsycl_resume_stack(void* load);  // never returns
extern "C" void hostsycl_start_stack(const hostsycl::detail::item_entry* entry, void** save, void* top,
                                     std::size_t index);
extern "C" void hostsycl_restart_stack(const hostsycl::detail::item_entry* entry, void* top,
                                       std::size_t index);  // never returns
extern "C" void hostsycl_run_first(const hostsycl::detail::item_entry* entry, void** save);
asm(R"(
  .macro hostsycl_push_callee_saved
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  .endm

  .text
  .p2align 4
  .globl hostsycl_start_stack
  .hidden hostsycl_start_stack
  .type hostsycl_start_stack, @function
hostsycl_start_stack:
  hostsycl_push_callee_saved
  movq %rsp, (%rsi)
  movq %rdx, %rsp
  movq %rcx, %rsi
  movq 8(%rdi), %rax
  movq (%rdi), %rdi
  callq *%rax
  ud2
  .size hostsycl_start_stack, .-hostsycl_start_stack

  .p2align 4
  .globl hostsycl_restart_stack
  .hidden hostsycl_restart_stack
  .type hostsycl_restart_stack, @function
hostsycl_restart_stack:
  movq %rsi, %rsp
  movq %rdx, %rsi
  movq 8(%rdi), %rax
  movq (%rdi), %rdi
  callq *%rax
  ud2
  .size hostsycl_restart_stack, .-hostsycl_restart_stack

  .p2align 4
  .globl hostsycl_run_first
  .hidden hostsycl_run_first
  .type hostsycl_run_first, @function
hostsycl_run_first:
  hostsycl_push_callee_saved
  movq %rsp, (%rsi)
  subq $8, %rsp
  xorl %esi, %esi
  movq 8(%rdi), %rax
  movq (%rdi), %rdi
  callq *%rax
  ud2
  .size hostsycl_run_first, .-hostsycl_run_first

  .p2align 4
  .globl hostsycl_switch_stack
  .hidden hostsycl_switch_stack
  .type hostsycl_switch_stack, @function
  .globl hostsycl_resume_stack
  .hidden hostsycl_resume_stack
  .type hostsycl_resume_stack, @function
hostsycl_switch_stack:
  hostsycl_push_callee_saved
  movq %rsp, (%rsi)
hostsycl_resume_stack:
  movq %rdi, %rax
hostsycl_resume_from_rax:
  movq %rax, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  popq %r11
  jmpq *%r11
  .size hostsycl_switch_stack, .-hostsycl_switch_stack
  .size hostsycl_resume_stack, .-hostsycl_resume_stack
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
// (64-byte aligned; an item's first frame goes right below it, so a frame
// of up to 128 bytes takes two lines). The tops are staggered: stacks of one
// size start at the same page offset, and the hot frames of a group's items
// would otherwise share a handful of cache sets.
struct alignas(64) fiber_stack {
  void* base = nullptr;
  std::size_t mapped = 0;
  stack_bounds bounds;
};

// A work-item of the group in progress: where its registers were pushed when
// it last switched away, null before it starts and once it has ended (so
// between groups every slot is empty), the stack it runs on, and its index
// (a start would otherwise compute it from the slot's address); 32 bytes, so
// that no slot straddles two cache lines. Slot i keeps its stack for item i
// of later groups: the thread's stacks are those of its largest group, and
// starting an item takes none from a list. Item 0 runs on the launching
// thread and has none.
struct alignas(32) item_slot {
  void* sp = nullptr;
  fiber_stack* stack = nullptr;
  std::size_t index = 0;
};

// A work-group in progress on this thread. Items start in order; once all
// have started they form a ring: an item that reaches a barrier or ends
// switches straight to the next item still running, and the last one to end
// hands back to the launching thread.
struct group_state {
  group_state() = default;
  // A group whose one item, `lone`, has no other to switch to.
  constexpr explicit group_state(item_slot* lone) : current(lone), end(lone + 1), items(lone) {}

  item_entry entry;                // first: the switch code finds it at the group's address
  item_slot* current = nullptr;    // the item running now
  item_slot* unstarted = nullptr;  // the next item to start; `end` once all have
  item_slot* end = nullptr;        // past the last item: a slot that stays empty, with no stack
  item_slot* items = nullptr;
  // Items not ended yet, started or not: the one that ends with none left
  // hands back to the launching thread.
  std::size_t left = 0;
  // The first failure of an item; optional only because exception_ptr cannot
  // be constant-initialised here, and no_group must be.
  std::optional<std::exception_ptr> error;
  // The launching thread, saved when item 0 started below it on its stack;
  // the last item to end resumes it.
  void* launcher_sp = nullptr;
  stack_bounds launcher;
  stack_bounds* from = nullptr;  // the stack that switched last
#ifdef HOSTSYCL_ASAN_FIBERS
  // The launching thread's frames that AddressSanitizer keeps apart, while
  // item 0 has left its stack to the others.
  void* launcher_fake_stack = nullptr;
  bool launcher_left = false;
#endif
};

// What a barrier finds outside a group's items (as when item 0 ended without
// reaching one and the rest of its group runs as a plain loop): a group whose
// one item has no other to switch to, so barriers need no test of their own.
item_slot lone_item[2];
constinit group_state no_group(lone_item);

// The group running on this thread, for the barrier (named for the barrier's
// and an item end's code below).
HOSTSYCL_FAST_TLS thread_local group_state* running_group asm("hostsycl_running_group") = &no_group;

// Where the barrier's and an item end's code read the group and its slots.
static_assert(offsetof(group_state, entry) == 0 && offsetof(group_state, current) == 16 &&
                  offsetof(group_state, unstarted) == 24 && offsetof(group_state, left) == 48,
              "read by the barrier code");
static_assert(sizeof(item_slot) == 32 && offsetof(item_slot, sp) == 0 && offsetof(item_slot, stack) == 8 &&
                  offsetof(item_slot, index) == 16,
              "read by the barrier code");

// The thread's stacks (each kept by a slot of the item table) and the table.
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

  // The table of a group of `count` items, with the empty slot past its end.
  item_slot* items(std::size_t count) {
    if (items_.size() < count + 1) {
      items_.resize(count + 1);
      for (std::size_t i = 0; i < items_.size(); ++i) items_[i].index = i;
    }
    return items_.data();
  }
  // A new stack, at a barrier: running out of memory fails the launch.
  fiber_stack* add_for_group() {
    try {
      return add();
    } catch (const std::bad_alloc&) {
      throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                            "cannot allocate fiber stacks for a work-group");
    }
  }

 private:
  fiber_stack* add();

  std::vector<fiber_stack*> all_;
  std::vector<item_slot> items_;
};

stack_pool& pool() {
  static thread_local stack_pool p;
  return p;
}

fiber_stack* stack_pool::add() {
  const std::size_t page = page_size();
  const std::size_t mapped = fiber_stack_size + page;
  // First: nothing below may throw once the mapping exists.
  all_.reserve(all_.size() + 1);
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
  return s;
}

// The first slot from `from` on (in ring order; the slot past the end stands
// for the first) whose item is running, or `here` if there is none besides it.
__attribute__((noinline)) item_slot* next_running(const group_state& g, item_slot* from, item_slot* here) {
  item_slot* i = from == g.end ? g.items : from;
  while (i != here && !i->sp) {
    if (++i == g.end) i = g.items;
  }
  return i;
}

#ifdef HOSTSYCL_ASAN_FIBERS
stack_bounds* bounds_of(group_state& g, const item_slot* s) {
  return s == g.items ? &g.launcher : &s->stack->bounds;
}
#endif

// Switches from the item `here` (saving it to *save) to the item in slot
// `next`.
inline void switch_to(group_state& g, item_slot* here, item_slot* next, void** save) {
#ifdef HOSTSYCL_ASAN_FIBERS
  g.from = bounds_of(g, here);
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, bounds_of(g, next)->bottom, bounds_of(g, next)->size);
  hostsycl_switch_stack(next->sp, save);
  __sanitizer_finish_switch_fiber(fake_stack, &g.from->bottom, &g.from->size);
#else
  (void)g;
  (void)here;
  hostsycl_switch_stack(next->sp, save);
#endif
}

// Leaves the ended item `here` for good, for the item in slot `next` or for
// the launching thread (next null). Not marked as not returning: a jump, not
// a call, takes nothing off the stack being left.
inline void leave_for(group_state& g, item_slot* here, item_slot* next) {
  void* const load = next ? next->sp : g.launcher_sp;
#ifdef HOSTSYCL_ASAN_FIBERS
  // The stack still holds the poisoned redzones of its frames; the next item
  // to use it would trip over them.
  __asan_handle_no_return();
  if (here != g.items) {
    g.from = bounds_of(g, here);
    const stack_bounds* target = next ? bounds_of(g, next) : &g.launcher;
    __sanitizer_start_switch_fiber(nullptr, target->bottom, target->size);
  } else if (next) {
    // Item 0 leaves the launching thread's stack, whose frames above it stay.
    g.from = &g.launcher;
    g.launcher_left = true;
    __sanitizer_start_switch_fiber(&g.launcher_fake_stack, bounds_of(g, next)->bottom, bounds_of(g, next)->size);
  }
  // else item 0 goes back to the launching thread on the same stack.
#else
  (void)here;
#endif
  hostsycl_resume_stack(load);
}

#ifdef HOSTSYCL_ASAN_FIBERS
// The item in slot `next` is about to run: bring the saved registers and
// frames of the one after it in from wherever they were evicted to. That slot
// is empty (null) once its item has ended, and so is the one past the end; a
// prefetch of an address near null is dropped without a fault, and those are
// rare, so no branch guards it. The second line's address is formed as an
// integer: an offset added to a null pointer is undefined. (Other builds do
// the same in the barrier's assembly.)
inline void prefetch_after(const item_slot* next) {
  const auto sp = reinterpret_cast<std::uintptr_t>(next[1].sp);
  __builtin_prefetch(reinterpret_cast<const void*>(sp));
  __builtin_prefetch(reinterpret_cast<const void*>(sp + 64));
}
#endif

#ifdef HOSTSYCL_ASAN_FIBERS
// A fresh stack's first function: tells AddressSanitizer the switch is done.
void asan_item_entry(void* group, std::size_t index) {
  group_state& g = *static_cast<group_state*>(group);
  __sanitizer_finish_switch_fiber(nullptr, &g.from->bottom, &g.from->size);
  g.entry.run(g.entry.state, index);
}
#endif

// Starts the item in slot here + 1 on its stack.
inline void start_next(group_state& g, item_slot* here, fiber_stack* stack) {
  item_slot* const next = here + 1;
  g.current = next;
  g.unstarted = next + 1;
  const std::size_t index = next->index;
#ifdef HOSTSYCL_ASAN_FIBERS
  g.from = bounds_of(g, here);
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack->bounds.bottom, stack->bounds.size);
  const item_entry entry{&g, &asan_item_entry};
  hostsycl_start_stack(&entry, &here->sp, stack, index);
  __sanitizer_finish_switch_fiber(fake_stack, &g.from->bottom, &g.from->size);
#else
  hostsycl_start_stack(&g.entry, &here->sp, stack, index);  // the top of the stack is its record
#endif
}

// The rare paths the barrier's and an item end's code jump to (with the
// group, this item's slot and the next slot in the argument registers): named
// for that code and kept to the plain calling convention.
#if defined(__clang__)
#define HOSTSYCL_RARE_PATH __attribute__((noinline, used))
#else
#define HOSTSYCL_RARE_PATH __attribute__((noinline, noipa, used))
#endif
HOSTSYCL_RARE_PATH void barrier_past_ended(group_state& g, item_slot* here, item_slot* from)
    asm("hostsycl_barrier_past_ended");
HOSTSYCL_RARE_PATH void start_next_on_new_stack(group_state& g, item_slot* here)
    asm("hostsycl_start_next_on_new_stack");
HOSTSYCL_RARE_PATH void end_without_next(group_state& g, item_slot* here, item_slot* from)
    asm("hostsycl_end_without_next");

// At a barrier, when the item in slot `from` has ended or `from` is past the
// end: the next one still running resumes, if there is one besides this.
void barrier_past_ended(group_state& g, item_slot* here, item_slot* from) {
  item_slot* const next = next_running(g, from, here);
  if (next == here) return;
  g.current = next;
  switch_to(g, here, next, &here->sp);
}

// At a barrier, when the slot after this one has no stack: the last item goes
// round to the first one still running; otherwise the next item starts for
// the first time in this slot, which gets a stack for good.
void start_next_on_new_stack(group_state& g, item_slot* here) {
  if (here + 1 == g.end) return barrier_past_ended(g, here, g.end);
  fiber_stack* const stack = pool().add_for_group();
  here[1].stack = stack;
  start_next(g, here, stack);
}

// An item that ended before any barrier leaves its stack to the next, which
// starts on it (and takes its slot: the ended item's slot keeps the next
// one's stack); item 0 leaves the rest of the group to the launching thread,
// which runs it as a plain loop.
[[noreturn]] __attribute__((noinline)) void start_on_this_stack(group_state& g, item_slot* here) {
  if (here == g.items) {
    leave_for(g, here, nullptr);
    __builtin_unreachable();
  }
  item_slot* const next = here + 1;
  std::swap(here->stack, next->stack);
  g.current = next;
  g.unstarted = next + 1;
#ifdef HOSTSYCL_ASAN_FIBERS
  __asan_handle_no_return();  // the ended item's frames are dropped
#endif
  hostsycl_restart_stack(&g.entry, next->stack, next->index);
  __builtin_unreachable();
}

// An item has ended and either it was the last one, or the one in slot `from`
// is not running: it has not started (it starts on this stack), has ended, or
// is the empty one past the end. Otherwise the next one that is running
// resumes, or the launching thread once none is left.
void end_without_next(group_state& g, item_slot* here, item_slot* from) {
  if (from == g.unstarted && from != g.end) start_on_this_stack(g, here);
  item_slot* const next = g.left ? next_running(g, from, here) : here;
  if (next == here) return leave_for(g, here, nullptr);
  g.current = next;
  leave_for(g, here, next);
}

}  // namespace

// At a barrier: starts the next item if some are left to start, or resumes
// the next one still running; returns when the ring comes back to this item.
// The wrap from the last item to the first is left to the rare path: the slot
// past the end never has saved registers or a stack.
//
// When an item has ended: the next item still running resumes, or the next
// one starts on this stack if it has not started yet (for item 0: no barrier
// was reached and the launching thread runs the rest as a plain loop), or the
// launching thread goes on once none is left. An item not yet started has no
// saved registers either, so that case is left to the rare path.
#ifdef HOSTSYCL_ASAN_FIBERS
void work_group_barrier() {
  group_state& g = *running_group;
  item_slot* const here = g.current;
  item_slot* const next = here + 1;
  if (next == g.unstarted) {
    if (fiber_stack* const stack = next->stack) return start_next(g, here, stack);
    return start_next_on_new_stack(g, here);
  }
  if (!next->sp) return barrier_past_ended(g, here, next);
  g.current = next;
  prefetch_after(next);
  switch_to(g, here, next, &here->sp);
}

extern "C" __attribute__((visibility("hidden"))) void hostsycl_end_work_item() {
  group_state& g = *running_group;  // only ever called from run_work_group's items
  item_slot* const here = g.current;
  item_slot* const next = here + 1;
  here->sp = nullptr;
  if (!--g.left || !next->sp) return end_without_next(g, here, next);
  g.current = next;
  prefetch_after(next);
  leave_for(g, here, next);
}
void end_work_item() __attribute__((alias("hostsycl_end_work_item")));
#else
// The same as the code above (kept for the sanitizer builds, which annotate
// every switch) in assembly: the compiler cannot fold the switch into the
// barrier, and moves the next item's stack pointer between registers and jumps
// to the switch; the start of an item is a few instructions shorter still.
// %rdi: the group, %rsi: this item's slot, %rdx: the next slot, %rax: the
// stack pointer or stack to go on with.
asm(R"(
  .text
  .p2align 4
  .globl _ZN8hostsycl6detail18work_group_barrierEv
  .type _ZN8hostsycl6detail18work_group_barrierEv, @function
_ZN8hostsycl6detail18work_group_barrierEv:
  movq hostsycl_running_group@gottpoff(%rip), %rax
  movq %fs:(%rax), %rdi
  movq 16(%rdi), %rsi
  leaq 32(%rsi), %rdx
  cmpq %rdx, 24(%rdi)
  je 1f
  movq (%rdx), %rax
  testq %rax, %rax
  je hostsycl_barrier_past_ended
  movq %rdx, 16(%rdi)
  movq 32(%rdx), %rcx
  prefetcht0 (%rcx)
  prefetcht0 64(%rcx)
  hostsycl_push_callee_saved
  movq %rsp, (%rsi)
  jmp hostsycl_resume_from_rax
1:
  movq 8(%rdx), %rax
  testq %rax, %rax
  je hostsycl_start_next_on_new_stack
  movq %rdx, 16(%rdi)
  leaq 32(%rdx), %rcx
  movq %rcx, 24(%rdi)
  hostsycl_push_callee_saved
  movq %rsp, (%rsi)
  movq %rax, %rsp
  movq 16(%rdx), %rsi
  movq 8(%rdi), %rax
  movq (%rdi), %rdi
  callq *%rax
  ud2
  .size _ZN8hostsycl6detail18work_group_barrierEv, .-_ZN8hostsycl6detail18work_group_barrierEv

  .p2align 4
  .globl _ZN8hostsycl6detail13end_work_itemEv
  .type _ZN8hostsycl6detail13end_work_itemEv, @function
_ZN8hostsycl6detail13end_work_itemEv:
  movq hostsycl_running_group@gottpoff(%rip), %rax
  movq %fs:(%rax), %rdi
  movq 16(%rdi), %rsi
  movq $0, (%rsi)
  leaq 32(%rsi), %rdx
  subq $1, 48(%rdi)
  je hostsycl_end_without_next
  movq (%rdx), %rax
  testq %rax, %rax
  je hostsycl_end_without_next
  movq %rdx, 16(%rdi)
  movq 32(%rdx), %rcx
  prefetcht0 (%rcx)
  prefetcht0 64(%rcx)
  jmp hostsycl_resume_from_rax
  .size _ZN8hostsycl6detail13end_work_itemEv, .-_ZN8hostsycl6detail13end_work_itemEv
)");
#endif

void work_item_failed() noexcept {
  group_state& g = *running_group;
  if (!g.error) g.error = std::current_exception();
}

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
  g.entry = {state, run_item};
  g.items = pool().items(items);
  g.current = g.items;
  g.end = g.items + items;
  g.unstarted = g.items + 1;
  g.left = items;
  // The slot past the end may keep a stack for larger groups; it must have
  // none while it stands for the end.
  fiber_stack* const kept = g.end->stack;
  g.end->stack = nullptr;
  struct running_scope {
    group_state* saved = running_group;
    explicit running_scope(group_state* g) { running_group = g; }
    ~running_scope() { running_group = saved; }
  } scope(&g);

  hostsycl_run_first(&g.entry, &g.launcher_sp);  // comes back once item 0 has ended
#ifdef HOSTSYCL_ASAN_FIBERS
  if (g.launcher_left) __sanitizer_finish_switch_fiber(g.launcher_fake_stack, &g.from->bottom, &g.from->size);
#endif
  g.end->stack = kept;
  // Item 0 has ended, and either no barrier was reached or every other item
  // has ended too.
  if (g.error) std::rethrow_exception(*g.error);
  return g.unstarted != g.items + 1;  // item 1 started at a barrier
}

}  // namespace hostsycl::detail
