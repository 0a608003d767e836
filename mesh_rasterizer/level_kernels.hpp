// The work-balanced rasterizer's kernels built once per instruction-set
// level: level_kernels.cpp is compiled once per level built
// (device/kernel_variants.hpp), each copy defining its table in the
// namespace named after its level.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "device/kernel_variants.hpp"

namespace mesh_rasterizer {

// What one MeshRasterizer::render call works on.
struct RenderWork {
  const sycl::float3* vertices;
  const sycl::uint3* triangles;
  std::uint32_t triangle_count;
  std::uint64_t cell_limit;
  int width, height;
  std::uint64_t* prefix;  // the counts, then their inclusive prefix sums
  float* heights;
  float* second;
  std::uint32_t* ids;
};

// Draws the `total` work items of the prefix sums.
using DrawWorkItems = void (*)(sycl::queue& queue, const RenderWork& work, std::uint64_t total);

struct LevelKernels {
  // Each triangle's number of work items into work.prefix.
  void (*count_work_items)(sycl::queue& queue, const RenderWork& work);
  // The rasterizer flags the exports use (mesh_rasterizer.hpp).
  DrawWorkItems draw_maximum_with_random;  // <true, true, true, false>
  DrawWorkItems draw_maximum;              // <true, false, true, false>
  DrawWorkItems draw_with_random;          // <false, true, true, false>
};

VANTOR_DECLARE_KERNEL_TABLE(LevelKernels, level_kernels)

}  // namespace mesh_rasterizer
