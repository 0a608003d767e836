// The stamping kernel of one instruction-set level: stamp_tiles.cpp is
// compiled once per level built (device/kernel_variants.hpp), each copy
// defining its table in the namespace named after its level.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "device/kernel_variants.hpp"
#include "patterns/stamp_instancer.hpp"

namespace stamp_instancer {

// Where an instance's tile lands: its top-left pixel (the tile's cell
// (fw / 2, fh / 2) lands on pixel trunc(x), trunc(y)). False when the
// instance stamps nothing: its tile lies outside the stamp array or its
// position is not a usable number.
struct TileGeometry {
  std::int32_t fw, fh;
  std::uint64_t tile_cells, stamp_count;

  bool origin(const Instance& instance, std::int64_t& left, std::int64_t& top) const {
    if ((std::uint64_t{instance.stamp} + 1) * tile_cells > stamp_count) return false;
    const float tx = sycl::trunc(instance.position[0]), ty = sycl::trunc(instance.position[1]);
    if (!(sycl::fabs(tx) < 4.0e9f) || !(sycl::fabs(ty) < 4.0e9f)) return false;
    left = static_cast<std::int64_t>(tx) - fw / 2;
    top = static_cast<std::int64_t>(ty) - fh / 2;
    return true;
  }
};

// What the stamping kernel works on: the images (h x w), the tiles, the
// instances with their bases, and each band's list of instances.
struct TileWork {
  float* heights;
  float* ids;
  const float* stamps;
  const Instance* instances;
  const std::uint64_t* band_starts;
  const std::uint32_t* band_lists;
  std::int32_t width, height;
  TileGeometry geometry;
  Banding banding;
};

struct StampKernels {
  void (*stamp_tiles)(sycl::queue& queue, const TileWork& work);
};

VANTOR_DECLARE_KERNEL_TABLE(StampKernels, stamp_kernels)

}  // namespace stamp_instancer
