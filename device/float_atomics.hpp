// The relaxed atomic add every kernel that sums floats in global memory uses.
// A compare-exchange loop rather than fetch_add: SPIR-V has no float atomic
// add without an extension (SPV_EXT_shader_atomic_float_add) that AdaptiveCpp
// does not enable for OpenCL devices, so the SPIR-V translation of a kernel
// with one fails. CPUs have no float atomic add either; our runtime's
// fetch_add loops the same way. Each step is one IEEE addition.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

namespace kernel_math {

template <sycl::memory_scope Scope>
using float_atomic_ref =
    sycl::atomic_ref<float, sycl::memory_order::relaxed, Scope, sycl::access::address_space::global_space>;

// The value of a cell that atomic adds update, read for atomic_add_from.
template <sycl::memory_scope Scope = sycl::memory_scope::device>
inline float atomic_read(float& cell) {
  return float_atomic_ref<Scope>(cell).load();
}

// Adds `amount` to `cell`, starting from `seen`, a value of the cell read
// earlier; answers the value it replaced. A kernel that adds to several
// different cells reads them all first: on a CPU a read waits for the locked
// instruction of any add before it, so reading each cell just before its
// add puts that wait in front of every add. A stale `seen` costs one more
// round of the loop, never a different sum.
template <sycl::memory_scope Scope = sycl::memory_scope::device>
inline float atomic_add_from(float& cell, float seen, float amount) {
  const float_atomic_ref<Scope> ref(cell);
  while (!ref.compare_exchange_weak(seen, seen + amount)) {
  }
  return seen;
}

// `from` after `count` additions of 1, in one: below 2^24 every count is
// exact in a float, and there repeated additions stop (2^24 + 1 rounds back
// to it). So visits can be counted as integers, where an atomic add is one
// instruction that never retries, and turned into the float they would sum to.
// `from` must be a whole number from 0 to 2^24.
inline float after_unit_adds(float from, std::uint32_t count) {
  return sycl::fmin(from + static_cast<float>(count), 16777216.0f);
}

// Counts one more in `cell`: the integer side of after_unit_adds.
template <sycl::memory_scope Scope = sycl::memory_scope::device>
inline void count_one(std::uint32_t& cell) {
  sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, Scope, sycl::access::address_space::global_space>(
      cell)
      .fetch_add(1u);
}

// Adds `amount` to `cell` and answers the value it replaced.
template <sycl::memory_scope Scope = sycl::memory_scope::device>
inline float atomic_add(float& cell, float amount) {
  return atomic_add_from<Scope>(cell, atomic_read<Scope>(cell), amount);
}

// Two floats kept as the bits of one 64-bit word, the first in the low half,
// so that one compare-exchange adds to both.
struct FloatPair {
  float first, second;
};
inline std::uint64_t packed(FloatPair p) {
  return std::uint64_t{sycl::bit_cast<std::uint32_t>(p.second)} << 32 | sycl::bit_cast<std::uint32_t>(p.first);
}
inline FloatPair unpacked(std::uint64_t bits) {
  return FloatPair{sycl::bit_cast<float>(static_cast<std::uint32_t>(bits)),
                   sycl::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32))};
}

// Adds `amount` to the pair in `cell`, each half one IEEE addition as two
// atomic_add calls would make it, for one locked instruction instead of two.
inline void atomic_add_pair(std::uint64_t& cell, FloatPair amount) {
  const sycl::atomic_ref<std::uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                         sycl::access::address_space::global_space>
      ref(cell);
  std::uint64_t seen = ref.load();
  for (;;) {
    const FloatPair now = unpacked(seen);
    if (ref.compare_exchange_weak(seen, packed({now.first + amount.first, now.second + amount.second}))) return;
  }
}

}  // namespace kernel_math
