// The debris kernels built once per instruction-set level: level_kernels.cpp
// is compiled once per level built (device/kernel_variants.hpp), each copy
// defining its table in the namespace named after its level.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/records.hpp"
#include "device/kernel_variants.hpp"

namespace debris {

// What the sliding kernel works on: the batch's particles, the terrain, the
// context and the trail claims.
struct SlideWork {
  sycl::buffer<ParticlePos, 1>& positions;
  sycl::buffer<ParticleSim, 1>& states;
  sycl::buffer<float, 2>& heights;
  sycl::buffer<GlobalContext, 1>& context;
  sycl::buffer<uint64_t, 2>& claims;
  uint32_t particles;
  float cell;  // world units a cell
};

// What the claiming pass of the rock renderer works on: items first ..
// first + items - 1 of the rocks offset .. offset + count - 1, whose work
// prefix sums start after `base`.
struct ClaimWork {
  sycl::buffer<uint64_t, 1>& prefix;
  sycl::buffer<ParticleRen, 1>& rocks;
  sycl::buffer<FootprintWindow, 1>& windows;
  sycl::buffer<float, 2>& warp1;
  sycl::buffer<float, 2>& warp2;
  sycl::buffer<SharpRock, 1>& shapes_a;
  sycl::buffer<SharpRock, 1>& shapes_b;
  sycl::buffer<RockFrame, 1>& frames;
  sycl::buffer<float, 2>& heights;
  sycl::buffer<uint64_t, 2>& claims;
  uint64_t first, items, base;
  uint32_t offset, count, n_cells;
  uint32_t warp_width;
};

struct LevelKernels {
  // Fills the texture with warp_texel of the seed (kernels.hpp).
  void (*generate_warp)(sycl::queue& queue, sycl::buffer<float, 2>& texture, uint32_t seed);
  // simulation_steps steps of every particle; the trail is claimed, not
  // yet stored.
  void (*slide)(sycl::queue& queue, const SlideWork& work);
  // Every footprint item claims its cell when the rock stands above the
  // terrain there.
  void (*claim_cells)(sycl::queue& queue, const ClaimWork& work);
};

VANTOR_DECLARE_KERNEL_TABLE(LevelKernels, level_kernels)

}  // namespace debris
