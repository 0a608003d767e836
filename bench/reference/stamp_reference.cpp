/*
 * Merges height tiles into a grid by maximum and records, for each cell raised, the id of the
 * instance that raised it. One loop samples the grid under each instance and stores the result as
 * its base; a second clips each footprint to the grid and merges its tile on top of that base.
 */
#include "bench/reference/stamp_reference.hpp"

#include <algorithm>
#include <cmath>

namespace stamp_reference {

namespace {

int clamped(float v, int last) {
  const float t = std::trunc(v);
  // The negated test also sends NaN to 0, and both range checks come before the cast, which could
  // not hold huge values.
  if (!(t > 0.0f)) return 0;
  if (t >= float(last)) return last;
  return int(t);
}

float bilinear_base(const float* heights, int w, int h, float x, float y) {
  const float fx = x - 0.5f, fy = y - 0.5f;
  const float x0 = std::trunc(fx), y0 = std::trunc(fy);
  const int c0 = clamped(x0, w - 1), c1 = clamped(x0 + 1.0f, w - 1);
  const int r0 = clamped(y0, h - 1), r1 = clamped(y0 + 1.0f, h - 1);
  // Past the far edge both indices are the last cell and tx may exceed 1, but the weights still
  // sum to 1 and yield that cell's height.
  const float tx = fx - float(c0), ty = fy - float(r0);
  const auto at = [&](int r, int c) { return heights[std::size_t(r) * w + c]; };
  return at(r0, c0) * (1.0f - tx) * (1.0f - ty) + at(r0, c1) * tx * (1.0f - ty) + at(r1, c0) * (1.0f - tx) * ty +
         at(r1, c1) * tx * ty;
}

}  // namespace

void stamp_instances(float* heights, float* ids, int width, int height, const float* stamps,
                     std::size_t stamp_count, int footprint_width, int footprint_height, Instance* instances,
                     const float* instance_ids, int instance_count) {
  const int fw = footprint_width, fh = footprint_height;
  const std::size_t tile_cells = std::size_t(fw) * fh;
  // Bases are all taken before the first write, so no stamp lifts the base of another.
  for (int m = 0; m < instance_count; ++m)
    instances[m].base = bilinear_base(heights, width, height, instances[m].x, instances[m].y);
  // From the highest index down with a strict test: of equal values the
  // highest index stands, and a height already equal keeps its id.
  for (int m = instance_count - 1; m >= 0; --m) {
    const Instance& in = instances[m];
    // stamp_count counts samples, not tiles: with 16-cell tiles and 32 samples, stamp 1 is drawn
    // and stamp 2 skipped.
    if ((std::size_t(in.stamp) + 1) * tile_cells > stamp_count) continue;
    const long left = long(std::trunc(in.x)) - fw / 2, top = long(std::trunc(in.y)) - fh / 2;
    const long x0 = std::max(left, 0L), x1 = std::min(left + fw, long(width));
    const long y0 = std::max(top, 0L), y1 = std::min(top + fh, long(height));
    const float* tile = stamps + std::size_t(in.stamp) * tile_cells;
    const float base = in.base, id = instance_ids[m];
    for (long y = y0; y < y1; ++y) {
      float* __restrict h = heights + y * width;
      float* __restrict i = ids + y * width;
      // Shifted by left so that grid column x indexes the tile row directly.
      const float* __restrict t = tile + (y - top) * fw - left;
      for (long x = x0; x < x1; ++x) {
        // A sample of exactly 0 marks an empty cell, pushed far below ordinary heights so that it
        // loses the test.
        const float value = (t[x] == 0.0f ? -99999.0f : t[x]) + base;
        if (value > h[x]) {
          h[x] = value;
          i[x] = id;
        }
      }
    }
  }
}

}  // namespace stamp_reference
