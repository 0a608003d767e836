// The stamping kernel: each band x slab tile of the image stamps its band's
// instances, from the highest index down, clipped to its own pixels.
#include <algorithm>

#include "patterns/stamp_kernels.hpp"

namespace stamp_instancer {

namespace {

constexpr float kTransparent = -99999.0f;

// taken where take holds, else kept: as a bit mask, because a plain select
// whose other side is the value already stored becomes a conditional store,
// which the vectoriser refuses.
inline float pick(bool take, float taken, float kept) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(take);
  return sycl::bit_cast<float>((sycl::bit_cast<std::uint32_t>(taken) & mask) |
                               (sycl::bit_cast<std::uint32_t>(kept) & ~mask));
}

// A tile value of exactly 0 is transparent.
inline float stamped_value(float tile_value, float base) {
  return pick(tile_value == 0.0f, kTransparent, tile_value) + base;
}

// One tile cell onto one pixel: the strict test lets an equal height already
// there stand, so of equal values the first stamped (the highest index) and
// the terrain win.
inline void raise_cell(float& height, float& id, float tile_value, float base, float instance_id) {
  const float value = stamped_value(tile_value, base);
  const bool raised = value > height;
  height = pick(raised, value, height);
  id = pick(raised, instance_id, id);
}

// `block` cells from x on. They go through local copies, so the compiler sees
// no aliasing between the three rows and vectorises the block.
template <std::int64_t block>
inline void raise_block(float* heights, float* ids, const float* tile_row, std::int64_t x, float base,
                        float instance_id) {
  float h[block], i[block], v[block];
  for (std::int64_t j = 0; j < block; ++j) {
    h[j] = heights[x + j];
    i[j] = ids[x + j];
    v[j] = tile_row[x + j];
  }
  for (std::int64_t j = 0; j < block; ++j) raise_cell(h[j], i[j], v[j], base, instance_id);
  for (std::int64_t j = 0; j < block; ++j) {
    heights[x + j] = h[j];
    ids[x + j] = i[j];
  }
}

// Notes in `raises` which of `block` cells from x on the tile would raise.
template <std::int64_t block>
inline void note_raises(std::uint32_t* raises, const float* heights, const float* tile_row, std::int64_t x,
                        float base) {
  for (std::int64_t j = 0; j < block; ++j)
    raises[j] |= static_cast<std::uint32_t>(stamped_value(tile_row[x + j], base) > heights[x + j]);
}

// Whether the tile raises any of `count` cells. Where instances crowd, most
// rows raise nothing, and this pass only reads; its blocks may overlap.
// Blocks of fixed size vectorise, and their notes are gathered only once.
inline bool raises_any(const float* heights, const float* tile_row, std::int64_t count, float base) {
  std::uint32_t raises[16] = {};
  if (count >= 16) {
    for (std::int64_t x = 0; x + 16 <= count; x += 16) note_raises<16>(raises, heights, tile_row, x, base);
    if (count % 16 != 0) note_raises<16>(raises, heights, tile_row, count - 16, base);
  } else if (count >= 8) {
    note_raises<8>(raises, heights, tile_row, 0, base);
    note_raises<8>(raises, heights, tile_row, count - 8, base);
  } else if (count >= 4) {
    note_raises<4>(raises, heights, tile_row, 0, base);
    note_raises<4>(raises, heights, tile_row, count - 4, base);
  } else {
    note_raises<1>(raises, heights, tile_row, 0, base);
    note_raises<1>(raises, heights, tile_row, count - 1, base);
    note_raises<1>(raises, heights, tile_row, count / 2, base);
  }
  std::uint32_t any = 0;
  for (std::int64_t j = 0; j < 16; ++j) any |= raises[j];
  return any != 0;
}

// `count` cells of one tile row onto one image row: blocks of 16, then one
// of 8 and one of 4, then single cells. These blocks never overlap: a load
// that straddles a store still in flight stalls the core.
inline void raise_row(float* heights, float* ids, const float* tile_row, std::int64_t count, float base,
                      float instance_id) {
  if (!raises_any(heights, tile_row, count, base)) return;
  std::int64_t x = 0;
  for (; x + 16 <= count; x += 16) raise_block<16>(heights, ids, tile_row, x, base, instance_id);
  if (x + 8 <= count) {
    raise_block<8>(heights, ids, tile_row, x, base, instance_id);
    x += 8;
  }
  if (x + 4 <= count) {
    raise_block<4>(heights, ids, tile_row, x, base, instance_id);
    x += 4;
  }
  for (; x < count; ++x) raise_cell(heights[x], ids[x], tile_row[x], base, instance_id);
}

// One work item per band x slab tile; groups of one item, so the runtime
// balances tiles of very different work (instances crowded in one place).
sycl::nd_range<2> tile_launch(const Banding& banding) {
  return sycl::nd_range<2>(sycl::range<2>(std::size_t(banding.bands), std::size_t(banding.slabs)),
                           sycl::range<2>(1, 1));
}

void stamp_tiles(sycl::queue& queue, const TileWork& work) {
  float* const heights = work.heights;
  float* const ids = work.ids;
  const float* const stamps = work.stamps;
  const Instance* const instances = work.instances;
  const std::uint64_t* const band_starts = work.band_starts;
  const std::uint32_t* const band_lists = work.band_lists;
  const std::int64_t w = work.width, h = work.height;
  const TileGeometry geometry = work.geometry;
  const std::int64_t fw = geometry.fw, fh = geometry.fh;
  const std::int64_t band_rows = work.banding.band_rows, slab_columns = work.banding.slab_columns;
  // No two items write the same pixel, and each pixel sees its instances in
  // its band's order whatever the schedule.
  queue.parallel_for(tile_launch(work.banding), [=](sycl::nd_item<2> item) {
    const std::int64_t band = std::int64_t(item.get_global_id(0)), slab = std::int64_t(item.get_global_id(1));
    const std::int64_t row_begin = band * band_rows, row_end = std::min(row_begin + band_rows, h);
    const std::int64_t column_begin = slab * slab_columns;
    const std::int64_t column_end = std::min(column_begin + slab_columns, w);
    for (std::uint64_t e = band_starts[band]; e < band_starts[band + 1]; ++e) {
      const std::uint32_t m = band_lists[e];
      const Instance instance = instances[m];
      std::int64_t left, top;
      if (!geometry.origin(instance, left, top)) continue;
      const std::int64_t x_begin = std::max(left, column_begin), x_end = std::min(left + fw, column_end);
      if (x_begin >= x_end) continue;
      const std::int64_t y_begin = std::max(top, row_begin), y_end = std::min(top + fh, row_end);
      const float* tile = stamps + std::uint64_t{instance.stamp} * geometry.tile_cells;
      const float instance_id = instance_id_value(m);
      for (std::int64_t y = y_begin; y < y_end; ++y) {
        const std::int64_t pixel = y * w + x_begin;
        raise_row(heights + pixel, ids + pixel, tile + (y - top) * fw + (x_begin - left), x_end - x_begin,
                  instance.base, instance_id);
      }
    }
  });
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const StampKernels stamp_kernels{&stamp_tiles};
}  // namespace VANTOR_KERNEL_VARIANT

}  // namespace stamp_instancer
