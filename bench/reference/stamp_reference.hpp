// The stamp instancer written as the plain single-pass loop, for the
// benchmark to stand beside and to check the engine's heights and ids against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stamp_reference {

// The layout of the instance records: position x, y in pixels, tile index,
// base (written here).
struct Instance {
  float x, y;
  std::uint32_t stamp;
  float base;
};

// Samples every instance's base from the incoming heights (bilinear against
// the clamped corner), then stamps the instances from the highest index down:
// a tile cell raises its pixel when its value (a tile value of exactly 0 is
// -99999) plus the base exceeds the height there, and the pixel's id takes
// instance_ids[m]. One thread. Positions must be finite and below 2^31 in
// magnitude; tiles outside the stamp array stamp nothing.
void stamp_instances(float* heights, float* ids, int width, int height, const float* stamps,
                     std::size_t stamp_count, int footprint_width, int footprint_height, Instance* instances,
                     const float* instance_ids, int instance_count);

}  // namespace stamp_reference
