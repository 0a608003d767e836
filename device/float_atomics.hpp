// The relaxed atomic add every kernel that sums floats in global memory uses.
// A compare-exchange loop rather than fetch_add: SPIR-V has no float atomic
// add without an extension (SPV_EXT_shader_atomic_float_add) that AdaptiveCpp
// does not enable for OpenCL devices, so the SPIR-V translation of a kernel
// with one fails. CPUs have no float atomic add either; our runtime's
// fetch_add loops the same way. Each step is one IEEE addition.
#pragma once

#include <sycl/sycl.hpp>

namespace kernel_math {

// Adds `amount` to `cell` and answers the value it replaced.
template <sycl::memory_scope Scope = sycl::memory_scope::device>
inline float atomic_add(float& cell, float amount) {
  const sycl::atomic_ref<float, sycl::memory_order::relaxed, Scope, sycl::access::address_space::global_space> ref(
      cell);
  float seen = ref.load();
  while (!ref.compare_exchange_weak(seen, seen + amount)) {
  }
  return seen;
}

}  // namespace kernel_math
