// The instruction-set level of the item loops (detail/execute.hpp).
#include <atomic>

#include <hostsycl/emulation.hpp>
#include <sycl/sycl.hpp>

namespace hostsycl {

namespace {

int best_level() noexcept {
#if HOSTSYCL_ITEM_LOOP_LEVELS
  // Static initialisers call this, possibly before libgcc's detection ran.
  __builtin_cpu_init();
  // Also checks that the system saves the AVX and AVX-512 registers.
  if (__builtin_cpu_supports("x86-64-v4")) return 2;
  if (__builtin_cpu_supports("x86-64-v3")) return 1;
#endif
  return 0;
}

// -1 until first asked: constant-initialised, so a setter in another
// library's static initialiser is never overwritten.
std::atomic<int> level{-1};

}  // namespace

int processor_item_loop_level() noexcept {
  static const int best = best_level();
  return best;
}

void set_item_loop_level(int requested) noexcept {
  const int best = processor_item_loop_level();
  level.store(requested < 0 ? 0 : requested > best ? best : requested, std::memory_order_relaxed);
}

namespace detail {

int item_loop_level() noexcept {
  const int l = level.load(std::memory_order_relaxed);
  if (l >= 0) return l;
  const int best = processor_item_loop_level();
  int expected = -1;
  level.compare_exchange_strong(expected, best, std::memory_order_relaxed);
  return level.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace hostsycl
