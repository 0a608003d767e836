// The warp-noise kernel of one instruction-set level: warp_noise.cpp is
// compiled once per level built (device/kernel_variants.hpp), each copy
// defining its table in the namespace named after its level.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "device/kernel_variants.hpp"

namespace debris {

struct WarpKernels {
  // Fills the texture with warp_texel of the seed (kernels.hpp).
  void (*generate)(sycl::queue& queue, sycl::buffer<float, 2>& texture, uint32_t seed);
};

VANTOR_DECLARE_KERNEL_TABLE(WarpKernels, warp_kernels)

}  // namespace debris
