// Work-groups whose items meet at barriers run as fibers on one thread: each
// work-item runs until it reaches a barrier (or ends), then the next one runs;
// a round over all items completes one barrier phase.

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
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
constexpr std::size_t fiber_stack_size = 512 * 1024;
#else
constexpr std::size_t fiber_stack_size = 64 * 1024;
#endif

// Stacks are mapped once per thread and reused, so memory stays bounded by the
// largest work-group a thread has run.
class stack_pool {
 public:
  ~stack_pool() {
    for (const ctx::stack_context& sc : free_) unmap(sc);
  }
  ctx::stack_context take() {
    if (!free_.empty()) {
      ctx::stack_context sc = free_.back();
      free_.pop_back();
      return sc;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t total = fiber_stack_size + page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, page, PROT_NONE);  // guard page below the stack
    ctx::stack_context sc;
    sc.size = fiber_stack_size;
    sc.sp = static_cast<char*>(base) + total;
    return sc;
  }
  void give(const ctx::stack_context& sc) noexcept {
    try {
      free_.push_back(sc);
    } catch (...) {
      unmap(sc);
    }
  }

 private:
  static void unmap(const ctx::stack_context& sc) noexcept {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    munmap(static_cast<char*>(sc.sp) - sc.size - page, sc.size + page);
  }
  std::vector<ctx::stack_context> free_;
};

struct pooled_stack {
  stack_pool* pool;
  ctx::stack_context* last;  // where the stack of the fiber being made is recorded
  ctx::stack_context allocate() {
    ctx::stack_context sc = pool->take();
    *last = sc;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept { pool->give(sc); }
};

struct group_state {
  void (*run_item)(void*, std::size_t) = nullptr;
  void* state = nullptr;
  ctx::fiber* sink = nullptr;      // the scheduler side of the running fiber
  bool reached_barrier = false;
  std::exception_ptr error;
#ifdef HOSTSYCL_ASAN_FIBERS
  const void* scheduler_bottom = nullptr;
  std::size_t scheduler_size = 0;
#endif
};

thread_local group_state* current_group = nullptr;

stack_pool& stacks() {
  static thread_local stack_pool pool;
  return pool;
}

struct item_fiber {
  ctx::fiber fiber;
  ctx::stack_context stack;
};

item_fiber make_item_fiber(group_state& g, std::size_t index) {
  item_fiber f;
  f.fiber = ctx::fiber(std::allocator_arg, pooled_stack{&stacks(), &f.stack},
                       [&g, index](ctx::fiber&& sink) -> ctx::fiber {
#ifdef HOSTSYCL_ASAN_FIBERS
                         __sanitizer_finish_switch_fiber(nullptr, &g.scheduler_bottom, &g.scheduler_size);
#endif
                         g.sink = &sink;
                         try {
                           g.run_item(g.state, index);
                         } catch (const ctx::detail::forced_unwind&) {
                           throw;
                         } catch (...) {
                           if (!g.error) g.error = std::current_exception();
                         }
#ifdef HOSTSYCL_ASAN_FIBERS
                         __sanitizer_start_switch_fiber(nullptr, g.scheduler_bottom, g.scheduler_size);
#endif
                         return std::move(sink);
                       });
  return f;
}

// Runs the fiber until it ends or reaches a barrier; true when it has ended.
bool resume(group_state& g, item_fiber& f) {
  g.reached_barrier = false;
#ifdef HOSTSYCL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, static_cast<char*>(f.stack.sp) - f.stack.size, f.stack.size);
#endif
  f.fiber = std::move(f.fiber).resume();
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  return !f.fiber;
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
  group_state* outer = current_group;
  current_group = &g;
  struct restore {
    group_state* outer;
    ~restore() { current_group = outer; }
  } restore_outer{outer};

  item_fiber first = make_item_fiber(g, 0);
  const bool first_done = resume(g, first);
  if (first_done && !g.reached_barrier) {
    if (g.error) std::rethrow_exception(g.error);
    return false;
  }
  // Item 0 sits at its first barrier (or has ended); bring the others there,
  // then release everyone phase by phase.
  std::vector<item_fiber> fibers;
  fibers.reserve(items);
  fibers.push_back(std::move(first));
  for (std::size_t i = 1; i < items; ++i) fibers.push_back(make_item_fiber(g, i));
  std::size_t alive = items;
  std::vector<bool> done(items, false);
  if (first_done) {
    done[0] = true;
    --alive;
  }
  std::size_t start = 1;
  while (alive > 0) {
    for (std::size_t i = start; i < items; ++i) {
      if (done[i]) continue;
      if (resume(g, fibers[i])) {
        done[i] = true;
        --alive;
      }
    }
    start = 0;
  }
  if (g.error) std::rethrow_exception(g.error);
  return true;
}

void work_group_barrier() {
  group_state* g = current_group;
  if (!g || !g->sink) return;
  ctx::fiber* my_sink = g->sink;
  g->reached_barrier = true;
#ifdef HOSTSYCL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, g->scheduler_bottom, g->scheduler_size);
#endif
  *my_sink = std::move(*my_sink).resume();
#ifdef HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, &g->scheduler_bottom, &g->scheduler_size);
#endif
  g->sink = my_sink;
}

}  // namespace hostsycl::detail
