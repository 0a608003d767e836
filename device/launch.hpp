// Launches whose size the caller's data sets: triangles, vertices, covered
// cells. Such a size may be 0, and SYCL runtimes refuse a launch of no
// work-items, so an empty launch is not submitted; there is nothing for it
// to do.
//
//   parallel_for_unless_empty(queue, sycl::range<1>(vertex_count), kernel);
//   parallel_for_unless_empty(queue, sycl::nd_range<1>(group * n, group), kernel);
//
// The arguments after the range (reductions, then the kernel) are passed on
// to queue.parallel_for unchanged. Sizes the engine itself keeps positive
// (image extents, levels) launch directly.
#pragma once

#include <utility>

#include <sycl/sycl.hpp>

template <int Dimensions, typename... Rest>
void parallel_for_unless_empty(sycl::queue& queue, sycl::range<Dimensions> range, Rest&&... rest) {
  if (range.size() == 0) return;
  queue.parallel_for(range, std::forward<Rest>(rest)...);
}

template <int Dimensions, typename... Rest>
void parallel_for_unless_empty(sycl::queue& queue, sycl::nd_range<Dimensions> range, Rest&&... rest) {
  if (range.get_global_range().size() == 0) return;
  queue.parallel_for(range, std::forward<Rest>(rest)...);
}
