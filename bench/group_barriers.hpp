#pragma once
// The kernel of the barrier benchmarks, shared by the one that runs on the
// benchmark's own copy of the runtime and the one that goes through a shared
// library the way the deliverables do.

#include <cstddef>

#include <sycl/sycl.hpp>

namespace vantor_bench {

constexpr std::size_t group_barrier_items = std::size_t{1} << 20;

// One launch over group_barrier_items floats at `data`, in groups of 256 that
// meet at `barriers` barriers around otherwise the same body: the difference
// between barrier counts is what a barrier costs per work-item.
template <int barriers>
void launch_group_barriers(sycl::queue& q, float* data) {
  constexpr std::size_t group = 256;
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<float, 1> local(sycl::range<1>(group), h);
    h.parallel_for(sycl::nd_range<1>(group_barrier_items, group), [=](sycl::nd_item<1> it) {
      const std::size_t l = it.get_local_id(0), g = it.get_global_id(0);
      local[l] = data[g];
      for (int b = 0; b < barriers; ++b) {
        sycl::group_barrier(it.get_group());
        local[l] += 1.0f;
      }
      data[g] = local[l] * 0.5f;
    });
  });
  q.wait();
}

inline void launch_group_barriers(sycl::queue& q, float* data, int barriers) {
  switch (barriers) {
    case 0: launch_group_barriers<0>(q, data); break;
    case 1: launch_group_barriers<1>(q, data); break;
    default: launch_group_barriers<2>(q, data); break;
  }
}

}  // namespace vantor_bench
