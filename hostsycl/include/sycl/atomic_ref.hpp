// sycl::atomic_ref and the memory order / scope enumerations for the host
// runtime. Every work-item runs on a CPU thread or a fiber of one, so all
// scopes map to ordinary C++ atomics on shared memory.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "detail/common.hpp"

namespace sycl {

// The numbers differ from std::memory_order in libstdc++, where consume is 1 and acquire is 2, so
// a plain cast would turn acquire into consume. Convert through to_std_order instead.
enum class memory_order : int {
  relaxed = 0,
  acquire = 1,
  __consume_unsupported = 2,
  release = 3,
  acq_rel = 4,
  seq_cst = 5
};

inline constexpr memory_order memory_order_relaxed = memory_order::relaxed;
inline constexpr memory_order memory_order_acquire = memory_order::acquire;
inline constexpr memory_order memory_order_release = memory_order::release;
inline constexpr memory_order memory_order_acq_rel = memory_order::acq_rel;
inline constexpr memory_order memory_order_seq_cst = memory_order::seq_cst;

// Scopes run from narrowest to widest. The only distinction runs_alone draws is between system and
// the rest.
enum class memory_scope : int {
  work_item = 0,
  sub_group = 1,
  work_group = 2,
  device = 3,
  system = 4
};

inline constexpr memory_scope memory_scope_work_item = memory_scope::work_item;
inline constexpr memory_scope memory_scope_sub_group = memory_scope::sub_group;
inline constexpr memory_scope memory_scope_work_group = memory_scope::work_group;
inline constexpr memory_scope memory_scope_device = memory_scope::device;
inline constexpr memory_scope memory_scope_system = memory_scope::system;

namespace access {
// Used purely as a compile-time argument: atomic_ref accepts global, local and generic space and
// rejects the other two.
enum class address_space : int {
  global_space,
  local_space,
  constant_space,
  private_space,
  generic_space
};
}  // namespace access

}  // namespace sycl

namespace hostsycl::detail {

constexpr std::memory_order to_std_order(sycl::memory_order order) noexcept {
  switch (order) {
    case sycl::memory_order::relaxed: return std::memory_order_relaxed;
    case sycl::memory_order::acquire: return std::memory_order_acquire;
    case sycl::memory_order::release: return std::memory_order_release;
    case sycl::memory_order::acq_rel: return std::memory_order_acq_rel;
    case sycl::memory_order::seq_cst: return std::memory_order_seq_cst;
    // Catches __consume_unsupported and values outside the enumeration, giving them the strongest
    // order rather than one that might be too weak.
    default: return std::memory_order_seq_cst;
  }
}

// A failed compare-exchange only reads, so it may not carry release semantics.
constexpr std::memory_order failure_order_for(sycl::memory_order order) noexcept {
  switch (order) {
    case sycl::memory_order::acq_rel: return std::memory_order_acquire;
    case sycl::memory_order::release: return std::memory_order_relaxed;
    // Relaxed, acquire and seq_cst are valid for a failed exchange as they stand.
    default: return to_std_order(order);
  }
}

// Pure loads and stores take only the half of an order that applies to them.
constexpr sycl::memory_order read_order_for(sycl::memory_order order) noexcept {
  // C++ leaves a load with release or acq_rel order undefined, so both are reduced here: acq_rel
  // keeps its acquire half, and release, which has no read half, becomes relaxed.
  switch (order) {
    case sycl::memory_order::acq_rel: return sycl::memory_order::acquire;
    case sycl::memory_order::release: return sycl::memory_order::relaxed;
    default: return order;
  }
}

// The mirror of read_order_for: a store may not carry acquire semantics, so acq_rel becomes
// release and acquire becomes relaxed.
constexpr sycl::memory_order write_order_for(sycl::memory_order order) noexcept {
  switch (order) {
    case sycl::memory_order::acq_rel: return sycl::memory_order::release;
    case sycl::memory_order::acquire: return sycl::memory_order::relaxed;
    default: return order;
  }
}

// Leaves out bool and the 8- and 16-bit integers. The sizes let through are the two that bits_type
// in atomic_ref can represent.
template <typename T>
inline constexpr bool is_atomic_integral_v =
    std::is_integral_v<T> && !std::is_same_v<std::remove_cv_t<T>, bool> &&
    (sizeof(T) == 4 || sizeof(T) == 8);

// Integers that may alias a float or a double: atomic_ref swaps their bits.
typedef std::uint32_t __attribute__((may_alias)) aliasing_u32;
typedef std::uint64_t __attribute__((may_alias)) aliasing_u64;
// Needed because the __atomic_compare_exchange_n builtin takes integer or pointer objects, not
// floating-point ones.
inline aliasing_u32* bits_of(float* value) noexcept { return reinterpret_cast<aliasing_u32*>(value); }
inline aliasing_u64* bits_of(double* value) noexcept { return reinterpret_cast<aliasing_u64*>(value); }

template <typename T>
inline constexpr bool is_atomic_floating_v =
    std::is_same_v<T, float> || std::is_same_v<T, double>;

// The thread running a kernel while no other kernel runs in the process and
// it has no helper threads, or null (enter_kernel in pool.cpp). Its
// work-items are the only ones there are, on it or on its fibers, which
// switch only at barriers: a read-modify-write of device scope or narrower
// is then a load and a store, without the locked instruction that stalls
// the core for every one. Each library the runtime is linked into keeps its
// own, as it keeps its own worker pool.
extern __attribute__((visibility("hidden"))) std::atomic<const void*> sole_executor;

// Yields an address that differs between live threads. It is meant for comparison only and says
// nothing about what is stored there.
inline const void* current_thread_marker() noexcept {
#if defined(__has_builtin) && __has_builtin(__builtin_thread_pointer)
  return __builtin_thread_pointer();
#else
  static thread_local const char marker = 0;
  return &marker;
#endif
}

// System scope is refused because it also covers threads outside the kernels, which a separate
// load and store could race with. When no sole executor is set the stored pointer is null, which
// equals no thread's marker, so the result is false.
inline bool runs_alone(sycl::memory_scope scope) noexcept {
  return scope != sycl::memory_scope::system &&
         sole_executor.load(std::memory_order_relaxed) == current_thread_marker();
}

}  // namespace hostsycl::detail

namespace sycl {

// Splits one order into its load and store halves: acq_rel gives acquire and release, while
// relaxed and seq_cst give themselves twice.
template <memory_order Order>
struct memory_order_traits {
  static constexpr memory_order read_order = ::hostsycl::detail::read_order_for(Order);
  static constexpr memory_order write_order = ::hostsycl::detail::write_order_for(Order);
};

// The scope is ignored and the fence is issued even for a sole executor, unlike the
// read-modify-write operations of atomic_ref, which have a shortcut for that case.
inline void atomic_fence(memory_order order, memory_scope /*scope*/) noexcept {
  std::atomic_thread_fence(::hostsycl::detail::to_std_order(order));
}

// A non-owning handle on one object, which must outlive it. Methods are const because they change
// the object referred to, not the handle. Loads and stores ignore their scope; read-modify-writes
// use it to ask runs_alone whether a plain load and store will do, and otherwise issue a real
// atomic operation. Addition, subtraction, exchange and bitwise operations on integers map
// directly to std::atomic_ref, while floating-point arithmetic and min/max loop on
// compare_exchange.
template <typename T, memory_order DefaultOrder, memory_scope DefaultScope,
          access::address_space AddressSpace = access::address_space::generic_space>
class atomic_ref {
  static_assert(::hostsycl::detail::is_atomic_integral_v<T> || ::hostsycl::detail::is_atomic_floating_v<T>,
                "atomic_ref supports 32- and 64-bit integers, float and double");
  // Only the default is limited to these three, each of which is valid for a read-modify-write and
  // has a defined read and write half. Single calls may still pass acquire or release.
  static_assert(DefaultOrder == memory_order::relaxed || DefaultOrder == memory_order::acq_rel ||
                    DefaultOrder == memory_order::seq_cst,
                "the default order of atomic_ref must be relaxed, acq_rel or seq_cst");
  static_assert(AddressSpace == access::address_space::global_space ||
                    AddressSpace == access::address_space::local_space ||
                    AddressSpace == access::address_space::generic_space,
                "atomic_ref needs global, local or generic memory");

  // Selects the integer or floating-point path in the arithmetic methods and removes the bitwise
  // and increment operators for float and double.
  static constexpr bool is_integral = ::hostsycl::detail::is_atomic_integral_v<T>;

 public:
  using value_type = T;
  using difference_type = T;

  static constexpr std::size_t required_alignment = alignof(std::atomic_ref<T>) > sizeof(T)
                                                        ? alignof(std::atomic_ref<T>)
                                                        : sizeof(T);
  static constexpr bool is_always_lock_free = std::atomic_ref<T>::is_always_lock_free;
  // With a DefaultOrder of acq_rel, load() defaults to acquire, store() to release, and
  // read-modify-writes keep acq_rel.
  static constexpr memory_order default_read_order = memory_order_traits<DefaultOrder>::read_order;
  static constexpr memory_order default_write_order = memory_order_traits<DefaultOrder>::write_order;
  static constexpr memory_order default_read_modify_write_order = DefaultOrder;
  static constexpr memory_scope default_scope = DefaultScope;

  explicit atomic_ref(T& ref) noexcept : ptr_(&ref) {}
  atomic_ref(const atomic_ref&) noexcept = default;
  // Deleted so that assignment cannot rebind the handle to another object; assigning a T stores a
  // value instead.
  atomic_ref& operator=(const atomic_ref&) = delete;

  bool is_lock_free() const noexcept { return view().is_lock_free(); }

  // The order passes through write_order_for, so store(v, acq_rel) is a release store instead of
  // undefined behaviour.
  void store(T operand, memory_order order = default_write_order,
             memory_scope = default_scope) const noexcept {
    view().store(operand, ::hostsycl::detail::to_std_order(::hostsycl::detail::write_order_for(order)));
  }

  // Returns the value written, not a reference and not a fresh read, so a concurrent change to the
  // object does not show in the result.
  T operator=(T desired) const noexcept {
    store(desired);
    return desired;
  }

  // The order passes through read_order_for, so load(release) becomes a relaxed load.
  T load(memory_order order = default_read_order, memory_scope = default_scope) const noexcept {
    return view().load(::hostsycl::detail::to_std_order(::hostsycl::detail::read_order_for(order)));
  }

  // Each implicit conversion is a separate atomic load with the default read order, so naming the
  // ref twice in an expression may yield two different values.
  operator T() const noexcept { return load(); }

  T exchange(T operand, memory_order order = default_read_modify_write_order,
             memory_scope scope = default_scope) const noexcept {
    // The order is dropped on this path: with no other work-item running in parallel there is
    // nobody to synchronise with. The same holds for the other runs_alone branches.
    if (::hostsycl::detail::runs_alone(scope)) return replace([operand](T) { return operand; });
    return view().exchange(operand, ::hostsycl::detail::to_std_order(order));
  }

  // On failure, expected receives the value found, ready for a retry. The weak form may also fail
  // though the values match, so it belongs in a loop. The failure order is reduced by
  // failure_order_for, so release or acq_rel may be passed.
  bool compare_exchange_weak(T& expected, T desired, memory_order success, memory_order failure,
                             memory_scope scope = default_scope) const noexcept {
    return compare_exchange(expected, desired, true, ::hostsycl::detail::to_std_order(success),
                            ::hostsycl::detail::failure_order_for(failure), scope);
  }

  // Derives the failure order from the single order given: acq_rel succeeds as acq_rel and fails
  // as acquire.
  bool compare_exchange_weak(T& expected, T desired,
                             memory_order order = default_read_modify_write_order,
                             memory_scope scope = default_scope) const noexcept {
    return compare_exchange(expected, desired, true, ::hostsycl::detail::to_std_order(order),
                            ::hostsycl::detail::failure_order_for(order), scope);
  }

  // Unlike the weak form, fails only if the object's bits differ from expected, so it can be used
  // without a loop.
  bool compare_exchange_strong(T& expected, T desired, memory_order success, memory_order failure,
                               memory_scope scope = default_scope) const noexcept {
    return compare_exchange(expected, desired, false, ::hostsycl::detail::to_std_order(success),
                            ::hostsycl::detail::failure_order_for(failure), scope);
  }

  bool compare_exchange_strong(T& expected, T desired,
                               memory_order order = default_read_modify_write_order,
                               memory_scope scope = default_scope) const noexcept {
    return compare_exchange(expected, desired, false, ::hostsycl::detail::to_std_order(order),
                            ::hostsycl::detail::failure_order_for(order), scope);
  }

  // Returns the value before the addition. Integers use a native atomic add, floating-point values
  // the loop in update.
  T fetch_add(T operand, memory_order order = default_read_modify_write_order,
              memory_scope scope = default_scope) const noexcept {
    if constexpr (is_integral) {
      // Adding as unsigned avoids signed overflow, which is undefined: for a 32-bit int,
      // 2147483647 + 1 gives -2147483648, as std::atomic_ref's fetch_add does.
      if (::hostsycl::detail::runs_alone(scope))
        return replace([operand](T old) { return static_cast<T>(unsigned_of(old) + unsigned_of(operand)); });
      return view().fetch_add(operand, ::hostsycl::detail::to_std_order(order));
    } else {
      return update(order, scope, [operand](T old) { return old + operand; });
    }
  }

  T fetch_sub(T operand, memory_order order = default_read_modify_write_order,
              memory_scope scope = default_scope) const noexcept {
    if constexpr (is_integral) {
      // Subtracting as unsigned wraps in the same way: for a 32-bit unsigned value, 0 - 1 gives
      // 4294967295.
      if (::hostsycl::detail::runs_alone(scope))
        return replace([operand](T old) { return static_cast<T>(unsigned_of(old) - unsigned_of(operand)); });
      return view().fetch_sub(operand, ::hostsycl::detail::to_std_order(order));
    } else {
      return update(order, scope, [operand](T old) { return old - operand; });
    }
  }

  // Returns the old value whether or not it stored. With 5 in memory, an operand of 3 is stored
  // and an operand of 7 or 5 is not; both cases return 5. A NaN on either side makes the
  // comparison false, so memory keeps what it had.
  T fetch_min(T operand, memory_order order = default_read_modify_write_order,
              memory_scope scope = default_scope) const noexcept {
    return update_if(order, scope, [operand](T old) { return operand < old; }, operand);
  }

  // The mirror of fetch_min: equal values and NaN on either side again leave memory untouched.
  T fetch_max(T operand, memory_order order = default_read_modify_write_order,
              memory_scope scope = default_scope) const noexcept {
    return update_if(order, scope, [operand](T old) { return old < operand; }, operand);
  }

  // Bitwise operations cannot overflow, so the sole-executor branch works on T directly, without
  // unsigned_of.
  T fetch_and(T operand, memory_order order = default_read_modify_write_order,
              memory_scope scope = default_scope) const noexcept
    requires is_integral
  {
    if (::hostsycl::detail::runs_alone(scope))
      return replace([operand](T old) { return static_cast<T>(old & operand); });
    return view().fetch_and(operand, ::hostsycl::detail::to_std_order(order));
  }

  T fetch_or(T operand, memory_order order = default_read_modify_write_order,
             memory_scope scope = default_scope) const noexcept
    requires is_integral
  {
    if (::hostsycl::detail::runs_alone(scope))
      return replace([operand](T old) { return static_cast<T>(old | operand); });
    return view().fetch_or(operand, ::hostsycl::detail::to_std_order(order));
  }

  T fetch_xor(T operand, memory_order order = default_read_modify_write_order,
              memory_scope scope = default_scope) const noexcept
    requires is_integral
  {
    if (::hostsycl::detail::runs_alone(scope))
      return replace([operand](T old) { return static_cast<T>(old ^ operand); });
    return view().fetch_xor(operand, ::hostsycl::detail::to_std_order(order));
  }

  // The new value is computed from the old one that fetch_add returned. Reading the object again
  // could pick up another thread's later write.
  T operator+=(T operand) const noexcept { return fetch_add(operand) + operand; }
  T operator-=(T operand) const noexcept { return fetch_sub(operand) - operand; }

  T operator&=(T operand) const noexcept
    requires is_integral
  {
    // Reapplies the mask to the returned old value, for the same reason as operator+=.
    return fetch_and(operand) & operand;
  }
  T operator|=(T operand) const noexcept
    requires is_integral
  {
    return fetch_or(operand) | operand;
  }
  T operator^=(T operand) const noexcept
    requires is_integral
  {
    return fetch_xor(operand) ^ operand;
  }

  // The postfix forms return the old value, which is what fetch_add and fetch_sub yield; the
  // prefix forms apply the step once more to that result.
  T operator++(int) const noexcept
    requires is_integral
  {
    return fetch_add(T(1));
  }
  T operator--(int) const noexcept
    requires is_integral
  {
    return fetch_sub(T(1));
  }
  T operator++() const noexcept
    requires is_integral
  {
    return fetch_add(T(1)) + T(1);
  }
  T operator--() const noexcept
    requires is_integral
  {
    return fetch_sub(T(1)) - T(1);
  }

 private:
  // Built afresh for each operation, so the handle itself stores only a pointer. The
  // floating-point exchange in compare_exchange bypasses it and works on ptr_ directly.
  std::atomic_ref<T> view() const noexcept { return std::atomic_ref<T>(*ptr_); }

  using bits_type = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

  // Floating-point values are compared and swapped as their bits, as the
  // standard compare-exchange compares them too; GCC then keeps the expected
  // value in a register, where for a float it passes it through the stack,
  // a store the locked instruction waits for on every add.
  bool compare_exchange(T& expected, T desired, bool weak, std::memory_order success, std::memory_order failure,
                        memory_scope scope) const noexcept {
    // No exchange instruction is needed here, and both orders are ignored. Bits are compared to
    // match the other path: with -0.0 in memory and 0.0 expected, the exchange fails and expected
    // becomes -0.0.
    if (::hostsycl::detail::runs_alone(scope)) {
      const T seen = view().load(std::memory_order_relaxed);
      if (std::bit_cast<bits_type>(seen) == std::bit_cast<bits_type>(expected)) {
        view().store(desired, std::memory_order_relaxed);
        return true;
      }
      expected = seen;
      return false;
    }
    if constexpr (is_integral) {
      return weak ? view().compare_exchange_weak(expected, desired, success, failure)
                  : view().compare_exchange_strong(expected, desired, success, failure);
    } else {
      bits_type seen = std::bit_cast<bits_type>(expected);
      // The builtin reads the expected bits from seen and, on failure, overwrites them with the
      // bits found. The casts rely on std::memory_order having the same numbers as the compiler's
      // __ATOMIC constants, as in libstdc++.
      const bool swapped = __atomic_compare_exchange_n(::hostsycl::detail::bits_of(ptr_), &seen,
                                                       std::bit_cast<bits_type>(desired), weak,
                                                       static_cast<int>(success), static_cast<int>(failure));
      // Correct for both outcomes: after a success seen still holds the expected bits, after a
      // failure the current ones.
      expected = std::bit_cast<T>(seen);
      return swapped;
    }
  }

  // Read-modify-write through a compare-exchange loop: the comparison is on
  // the object representation, so NaN or -0.0 contents cannot make it spin.
  template <typename F>
  T update(memory_order order, memory_scope scope, F next) const noexcept {
    // The function may be called several times in the loop below, once per attempt, so it must
    // depend on its argument alone and have no side effects.
    if (::hostsycl::detail::runs_alone(scope)) return replace(next);
    // Relaxed is enough because the value is only a first guess, which the exchange checks before
    // anything is stored.
    T expected = load(memory_order::relaxed);
    // A failed attempt refreshes expected, so the next one starts from current data. If two
    // threads add 1.0 to 2.0, the loser finds 3.0, stores 4.0 and returns 3.0.
    while (!compare_exchange(expected, next(expected), true, ::hostsycl::detail::to_std_order(order),
                             std::memory_order_relaxed, scope)) {
    }
    return expected;
  }

  // The read-modify-write of a sole executor: relaxed atomics compile to a
  // plain load and store, which the compiler still does not merge or tear.
  template <typename F>
  T replace(F next) const noexcept {
    // The load and the store are two steps, so this is correct only under runs_alone, and next
    // must not reach a barrier, where another work-item could run in between.
    const T old = view().load(std::memory_order_relaxed);
    view().store(next(old), std::memory_order_relaxed);
    return old;
  }

  // Integer arithmetic that wraps like the atomic instructions'.
  static auto unsigned_of(T value) noexcept { return static_cast<std::make_unsigned_t<T>>(value); }

  // Stores operand only while should_store(current) holds; a min/max that
  // would not change the value does not write.
  template <typename P>
  T update_if(memory_order order, memory_scope scope, P should_store, T operand) const noexcept {
    std::atomic_ref<T> a = view();
    // Unlike in update, this load carries the read half of the order, because the loop may end
    // without any exchange and the load is then the only synchronisation.
    T expected = a.load(::hostsycl::detail::to_std_order(::hostsycl::detail::read_order_for(order)));
    // The condition is tested again on the value a failed exchange brings back. For fetch_max(7)
    // with 5 in memory, if another thread stores 9 first, the exchange fails, 9 < 7 is false, and
    // 9 is returned with nothing written. The failure order keeps its read half for this exit.
    while (should_store(expected) &&
           !compare_exchange(expected, operand, true, ::hostsycl::detail::to_std_order(order),
                             ::hostsycl::detail::failure_order_for(order), scope)) {
    }
    return expected;
  }

  // Set from a reference and not changed afterwards, since assignment is deleted; the object is
  // not owned.
  T* ptr_;
};

}  // namespace sycl
