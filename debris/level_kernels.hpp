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

struct LevelKernels {
  // Fills the texture with warp_texel of the seed (kernels.hpp).
  void (*generate_warp)(sycl::queue& queue, sycl::buffer<float, 2>& texture, uint32_t seed);
  // simulation_steps steps of every particle; the trail is claimed, not
  // yet stored.
  void (*slide)(sycl::queue& queue, const SlideWork& work);
};

VANTOR_DECLARE_KERNEL_TABLE(LevelKernels, level_kernels)

}  // namespace debris
