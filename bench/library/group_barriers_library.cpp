// The barrier benchmark's kernel in a shared library with its own copy of the
// runtime, as in a deliverable: thread-locals and calls into the runtime cost
// there what they cost a host.

#include "group_barriers.hpp"

// One launch on a queue and data kept for the process (a benchmark's only).
extern "C" __attribute__((visibility("default"))) void vantor_bench_group_barriers(int barriers) {
  static sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order());
  static float* const data = [] {
    float* d = sycl::malloc_device<float>(vantor_bench::group_barrier_items, q);
    q.fill(d, 1.0f, vantor_bench::group_barrier_items).wait();
    return d;
  }();
  vantor_bench::launch_group_barriers(q, data, barriers);
}
