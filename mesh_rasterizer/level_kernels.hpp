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
  std::uint32_t* any_left;  // set to 1 when a count is not 0
  float* heights;
  float* second;
  std::uint32_t* ids;
};

// The two launches of one set of rasterizer flags.
struct DrawKernels {
  // Draws each triangle whose visible cells make one work item, and puts
  // each triangle's number of work items still to draw into work.prefix (0
  // for those drawn), setting *work.any_left when one is not 0.
  void (*draw_small_count_rest)(sycl::queue& queue, const RenderWork& work);
  // Draws the `total` work items of the prefix sums.
  void (*draw_work_items)(sycl::queue& queue, const RenderWork& work, std::uint64_t total);
};

struct LevelKernels {
  // The rasterizer flags the exports use (mesh_rasterizer.hpp).
  DrawKernels maximum_with_random;  // <true, true, true, false>
  DrawKernels maximum;              // <true, false, true, false>
  DrawKernels with_random;          // <false, true, true, false>
};

VANTOR_DECLARE_KERNEL_TABLE(LevelKernels, level_kernels)

}  // namespace mesh_rasterizer
