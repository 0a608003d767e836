// What one work-item of each debris kernel does: placement, warp noise, the
// render preparation, the rock rasterizer's footprint and height, and one
// sliding step. The launches live in debris.cpp; everything here also runs on
// the host, so tests call it directly.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "debris/records.hpp"
#include "device/kernel_math.hpp"
#include "device/hash_random.hpp"
#include "device/unit_vector.hpp"

namespace debris {

// ---------------------------------------------------------------------------
// Conversions. A plain cast of NaN or of a value outside the integer's range
// is undefined in C++; this one truncates toward zero and saturates as GPU
// conversions do, NaN going to the lower bound (kernel_math::clamped_count is
// the unsigned counterpart).
inline int32_t to_int32_saturated(float x) {
  return static_cast<int32_t>(kernel_math::smaller(kernel_math::larger(x, -2147483648.0f), 2147483520.0f));
}
// Truncated cell index of a coordinate in cells, clamped to [0, cells - 1]
// (NaN gives 0).
inline uint32_t clamped_cell(float x, uint32_t cells) {
  return static_cast<uint32_t>(kernel_math::smaller(kernel_math::larger(x, 0.0f), static_cast<float>(cells - 1u)));
}

// ---------------------------------------------------------------------------
// Random numbers of the debris kernels.

// Raw value of a state: (x * 625341313 - 1) mod 2^32 as the nearest float.
inline float raw_draw(uint32_t x) { return static_cast<float>(x * hash_random_multiplier - 1u); }

// The batch value of the next batch; `state` is the call's sequence.
inline uint32_t next_batch_value(uint32_t& state) {
  xorshift32(state);
  return (state * hash_random_multiplier - 1u) & 0x7fffffffu;
}

// Warp texture seeds: ((seed ^ mask) * FNV prime) mod modulus; the masks are
// the FNV index hashes of 0 and 1.
inline constexpr uint32_t warp1_mask = 0x50C5D1Fu, warp1_modulus = 431u;
inline constexpr uint32_t warp2_mask = 0x40C5B8Cu, warp2_modulus = 479u;
inline uint32_t warp_seed(uint32_t seed, uint32_t mask, uint32_t modulus) {
  return ((seed ^ mask) * 16777619u) % modulus;
}

// ---------------------------------------------------------------------------
// Placement: the rock of one slot, fixed by the slot and the batch value.
struct PlacedRock {
  float x, y;  // world units
  float size;
  float relative_size;
  uint32_t seed;  // 31 bits
};

inline PlacedRock place_rock(uint32_t slot, uint32_t batch_value, const Parameters& p) {
  // Two FNV-1a steps; 0 only when the slot's hash equals the batch value.
  uint32_t s = fnv1a_words(slot, batch_value);
  if (s == 0u) s = hash_random_zero_replacement;
  uint32_t state[8];
  state[0] = s;
  for (int k = 1; k < 8; ++k) {
    state[k] = state[k - 1];
    xorshift32(state[k]);
  }
  PlacedRock rock;
  rock.x = raw_draw(state[1]) * 0x1p-32f * p.world_size;
  rock.y = raw_draw(state[2]) * 0x1p-32f * p.world_size;
  float d = raw_draw(state[3]) * 0x1p-32f;
  if (p.size_distribution != 0u) {
    const float m = (d + ((raw_draw(state[4]) + raw_draw(state[5])) + raw_draw(state[6])) * 0x1p-32f) * 0.25f;
    const float m2 = m * m, m4 = m2 * m2;
    d = m4 * m4;
  }
  rock.size = d * (p.max_size - p.min_size) + p.min_size;
  rock.relative_size = rock.size / p.max_size;
  rock.seed = (state[7] * hash_random_multiplier - 1u) & 0x7fffffffu;
  return rock;
}

// ---------------------------------------------------------------------------
// Warp noise: classic 2-D gradient noise (permutation polynomial mod 289,
// gradients on a ring), times 2.3.
namespace detail {
inline float mod289(float t) { return t - sycl::floor(t * (1.0f / 289.0f)) * 289.0f; }
inline float permute(float t) { return mod289((t * 34.0f + 10.0f) * t); }
inline float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
// The corner value: ring gradient of the hashed corner, scaled by the
// first-order inverse square root, dotted with the offset.
inline float corner_value(float hash, float fx, float fy) {
  const float scaled = hash * (1.0f / 41.0f);
  float gx = (scaled - sycl::floor(scaled)) * 2.0f - 1.0f;
  const float gy = sycl::fabs(gx) - 0.5f;
  gx = gx - sycl::floor(gx + 0.5f);
  const float norm = 1.79284291400159f - 0.85373472095314f * (gx * gx + gy * gy);
  return (gx * norm) * fx + (gy * norm) * fy;
}
}  // namespace detail

inline float perlin_noise(sycl::float2 P) {
  using detail::corner_value;
  using detail::mod289;
  using detail::permute;
  // Written per corner rather than on 4-lane vectors: the same operations,
  // without the lanes that only repeat the two axes.
  const float x0 = sycl::floor(P.x()), y0 = sycl::floor(P.y());
  const float ix0 = permute(mod289(x0)), ix1 = permute(mod289(x0 + 1.0f));
  const float iy0 = mod289(y0), iy1 = mod289(y0 + 1.0f);
  const float fx0 = P.x() - x0, fy0 = P.y() - y0;
  const float fx1 = fx0 - 1.0f, fy1 = fy0 - 1.0f;
  const float c00 = corner_value(permute(ix0 + iy0), fx0, fy0);
  const float c10 = corner_value(permute(ix1 + iy0), fx1, fy0);
  const float c01 = corner_value(permute(ix0 + iy1), fx0, fy1);
  const float c11 = corner_value(permute(ix1 + iy1), fx1, fy1);
  const float fade_x = detail::fade(fx0), fade_y = detail::fade(fy0);
  const float e0 = c00 * (1.0f - fade_x) + c10 * fade_x;
  const float e1 = c01 * (1.0f - fade_x) + c11 * fade_x;
  const float exy = e0 + (e1 - e0) * fade_y;
  return 2.3f * exy;
}

// Texel (x, y) of a warp texture of `columns` columns: six octaves, each
// shifted by the seed, the frequency doubling and the amplitude halving from
// the second on. Written out octave by octave: a loop over the octaves would
// be the innermost loop, and the vectoriser takes only innermost loops, here
// the one over consecutive texels.
inline float warp_texel(uint32_t x, uint32_t y, uint32_t seed, float columns) {
  const auto octave = [=](uint32_t k, float f, float a) {
    const uint32_t u = k * (seed + 7u) + x;
    const uint32_t v = k * (seed + 3u) + y;
    return perlin_noise(sycl::float2(static_cast<float>(u) * f, static_cast<float>(v) * f)) * a;
  };
  const float f = 6.0f / columns;
  float sum = 0.0f;
  sum += octave(0u, f, 0.8f);
  sum += octave(1u, f * 2.0f, 0.8f);
  sum += octave(2u, f * 4.0f, 0.8f * 0.5f);
  sum += octave(3u, f * 8.0f, 0.8f * 0.25f);
  sum += octave(4u, f * 16.0f, 0.8f * 0.125f);
  sum += octave(5u, f * 32.0f, 0.8f * 0.0625f);
  return sum;
}

// ---------------------------------------------------------------------------
// Render preparation.

// Whole cells of a rock's size; larger rocks are cut to this many, so the
// footprint's row width and work count stay within 32 bits.
inline constexpr uint32_t max_footprint_cells = 65535;

inline uint32_t footprint_cells(float cell_size) {
  const uint32_t s = kernel_math::clamped_count<uint32_t>(cell_size);
  return s < max_footprint_cells ? s : max_footprint_cells;
}

// (3s + 1)^2 work items, saturated at 2^32 - 1 instead of wrapping (from
// s = 21846 on). The rock's visible rows come first, so a saturated count
// still covers every rock below max_footprint_cells.
inline uint32_t work_count_of(float cell_size) {
  const uint64_t side = 3ull * footprint_cells(cell_size) + 1ull;
  const uint64_t count = side * side;
  return count < 0xFFFFFFFFull ? static_cast<uint32_t>(count) : 0xFFFFFFFFu;
}

// Render kernel 1 for one rock: cell position, size in cells, work count.
inline void prepare_work(ParticleRen& ren, const ParticlePos& pos, const GlobalContext& context) {
  const float k = context.cells_per_unit;
  const sycl::float4 p = pos.position;
  ren.cell_position = sycl::float2(p.x() * k, p.y() * k);
  ren.cell_size = k * p.w();
  const bool unmoved = p.x() == ren.placed_position.x() && p.y() == ren.placed_position.y();
  ren.work_count = context.params.render_all == 0 && unmoved ? 0u : work_count_of(ren.cell_size);
}

// Render kernel 2 for one rock: the terrain under it (five samples of a
// window reaching one cell past its size).
template <class Heights>
void prepare_terrain(ParticleRen& ren, const Heights& heights, uint32_t n, float scale, float slope_scale) {
  const int64_t last = static_cast<int64_t>(n) - 1;
  const auto clamp = [last](int64_t v) { return v < 0 ? int64_t{0} : (v > last ? last : v); };
  const int64_t reach = int64_t{to_int32_saturated(ren.cell_size)} + 1;
  const int64_t ix = to_int32_saturated(ren.cell_position.x());
  const int64_t iy = to_int32_saturated(ren.cell_position.y());
  const int64_t x0 = clamp(ix - reach), x1 = clamp(ix + reach);
  const int64_t y0 = clamp(iy - reach), y1 = clamp(iy + reach);
  const int64_t xc = clamp(ix), yc = clamp(iy);
  const auto at = [&](int64_t y, int64_t x) {
    return heights[sycl::id<2>(static_cast<std::size_t>(y), static_cast<std::size_t>(x))];
  };
  // h_rc: r = 1 for the far row (y1), c = 1 for the far column (x1).
  const float h00 = at(y0, x0), h01 = at(y0, x1), h10 = at(y1, x0), h11 = at(y1, x1);
  const float hc = at(yc, xc);
  // A window collapsed to one column divides by 0: IEEE infinity or NaN.
  const float width = static_cast<float>(static_cast<uint32_t>(x1 - x0));
  const float height = static_cast<float>(static_cast<uint32_t>(y1 - y0));
  const float gx = ((h01 + h11) - (h00 + h10)) * 0.5f / width;
  const float gy = ((h10 + h11) - (h00 + h01)) * 0.5f / height;
  sycl::float2 gradient(gx * 0.9f, gy * 0.9f);
  float length = sycl::fast_length(gradient);
  if (length == 0.0f) {
    // The rasterizer divides by both.
    gradient = sycl::float2(1e-24f, 0.0f);
    length = 1e-24f;
  }
  ren.gradient = gradient;
  ren.gradient_length = length;
  const float twist = (h10 - h00) + (h01 - h00) - (h11 - h00);
  ren.strength = ((0.3f - ren.relative_size * 0.1f) * ren.cell_size) * scale /
                 (sycl::fabs(twist) * slope_scale * 0.16667f + 1.0f);
  const float top = kernel_math::larger(kernel_math::larger(kernel_math::larger(h00, h01), kernel_math::larger(h10, h11)), hc);
  const float bottom = kernel_math::smaller(kernel_math::smaller(kernel_math::smaller(h00, h01), kernel_math::smaller(h10, h11)), hc);
  const float mean = ((((h00 + h01) + h10) + h11) + hc) * 0.2f;
  ren.base_height = hc - 0.25f * sycl::fabs(0.5f * (top + bottom) - mean);
}

// ---------------------------------------------------------------------------
// Rock rasterizer.

// The footprint of a rock: rows of `side` cells starting half a side before
// the centre, row after row for as many items as the rock has.
struct Footprint {
  uint32_t side;
  sycl::float2 start;  // cell coordinates of item 0
};

inline Footprint footprint_of(sycl::float2 cell_position, float cell_size) {
  const uint32_t side = footprint_cells(cell_size) + 1u;
  const float half = static_cast<float>(side >> 1);
  return Footprint{side, sycl::float2(cell_position.x() - half, cell_position.y() - half)};
}

namespace detail {
// First index in [0, limit] for which start + float(index) >= bound (limit
// when there is none). The sum rises with the index, so this is exact even
// where float spacing exceeds 1.
inline uint64_t first_at_least(float start, float bound, uint64_t limit) {
  uint64_t lo = 0, hi = limit;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (start + static_cast<float>(mid) >= bound) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}
}  // namespace detail

// The footprint rows and columns whose cells lie on the N x N grid.
inline FootprintWindow footprint_window(sycl::float2 cell_position, float cell_size, uint32_t work_count,
                                        uint32_t n) {
  const Footprint f = footprint_of(cell_position, cell_size);
  const uint64_t rows = (uint64_t{work_count} + f.side - 1) / f.side;
  const float grid = static_cast<float>(n);
  FootprintWindow w;
  w.row_begin = static_cast<uint32_t>(detail::first_at_least(f.start.y(), 0.0f, rows));
  w.row_end = static_cast<uint32_t>(detail::first_at_least(f.start.y(), grid, rows));
  w.column_begin = static_cast<uint32_t>(detail::first_at_least(f.start.x(), 0.0f, f.side));
  w.column_end = static_cast<uint32_t>(detail::first_at_least(f.start.x(), grid, f.side));
  if (w.row_end < w.row_begin) w.row_end = w.row_begin;  // NaN start: both searches run to the end
  if (w.column_end < w.column_begin) w.column_end = w.column_begin;
  return w;
}

inline uint64_t window_items(const FootprintWindow& w) {
  return uint64_t{w.row_end - w.row_begin} * uint64_t{w.column_end - w.column_begin};
}

// Owner of work item g among rocks offset .. offset + count - 1 by binary
// search in the inclusive prefix sums: the first rock whose sum exceeds
// g + base; index is the item's position within that rock.
struct WorkItem {
  uint32_t slot;
  uint64_t index;
};

template <class Prefix>
WorkItem find_work_item(const Prefix& prefix, uint64_t g, uint32_t offset, uint32_t count, uint64_t base) {
  const uint64_t item = g + base;
  uint32_t lo = offset, hi = offset + count - 1u;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2u;
    if (item < prefix[mid]) {
      hi = mid;
    } else {
      lo = mid + 1u;
    }
  }
  return WorkItem{lo, lo == offset ? g : item - prefix[lo - 1u]};
}

// The grid cell of item `index` of a rock's window. Not valid for the items
// past the rock's work count in its last, partial row, or off the grid.
struct FootprintCell {
  bool valid;
  uint32_t x, y;
  sycl::float2 p;  // the footprint point in cells
};

// The cell at (row, column) of a rock's footprint f.
inline FootprintCell footprint_cell_at(const Footprint& f, uint64_t row, uint64_t column, uint32_t work_count,
                                       uint32_t n) {
  FootprintCell cell;
  cell.p = sycl::float2(f.start.x() + static_cast<float>(column), f.start.y() + static_cast<float>(row));
  const float grid = static_cast<float>(n);
  cell.valid = row * f.side + column < work_count && cell.p.x() >= 0.0f && cell.p.x() < grid &&
               cell.p.y() >= 0.0f && cell.p.y() < grid;
  cell.x = cell.valid ? static_cast<uint32_t>(cell.p.x()) : 0u;
  cell.y = cell.valid ? static_cast<uint32_t>(cell.p.y()) : 0u;
  return cell;
}

// The row and column of item `index` of a rock's window.
struct WindowPlace {
  uint32_t row, column;
  explicit WindowPlace(const FootprintWindow& w, uint64_t index)
      : row(static_cast<uint32_t>(w.row_begin + index / (w.column_end - w.column_begin))),
        column(static_cast<uint32_t>(w.column_begin + index % (w.column_end - w.column_begin))) {}
  void advance(const FootprintWindow& w) {
    if (++column == w.column_end) {
      column = w.column_begin;
      ++row;
    }
  }
};

inline FootprintCell footprint_cell(const ParticleRen& ren, const FootprintWindow& w, uint64_t index, uint32_t n) {
  const WindowPlace at(w, index);
  return footprint_cell_at(footprint_of(ren.cell_position, ren.cell_size), at.row, at.column, ren.work_count, n);
}

// Footprint items g .. g + n - 1 (numbered as for find_work_item) in order,
// a rock at a time: visit(slot, rock, window, first, end) for the items
// first .. end - 1 of each rock's window. Only the first item's owner is
// searched for; the rest follow along the windows.
template <class Prefix, class Rocks, class Windows, class Visit>
void for_footprint_spans(const Prefix& prefix, const Rocks& rocks, const Windows& windows, uint64_t g, uint64_t n,
                         uint32_t offset, uint32_t count, uint64_t base, Visit&& visit) {
  if (n == 0) return;
  const WorkItem first = find_work_item(prefix, g, offset, count, base);
  uint64_t index = first.index;
  for (uint32_t slot = first.slot; slot - offset < count; ++slot, index = 0) {
    const FootprintWindow w = windows[slot];
    const uint64_t items = window_items(w);
    if (index >= items) continue;
    const uint64_t end = items - index < n ? items : index + n;
    visit(slot, rocks[slot], w, index, end);
    n -= end - index;
    if (n == 0) return;
  }
}

// Footprint items g .. g + n - 1 in order: visit(slot, rock, cell) for each
// valid one. A run of items costs one search and one division rather than
// one of each an item.
template <class Prefix, class Rocks, class Windows, class Visit>
void for_footprint_cells(const Prefix& prefix, const Rocks& rocks, const Windows& windows, uint64_t g, uint64_t n,
                         uint32_t offset, uint32_t count, uint64_t base, uint32_t n_cells, Visit&& visit) {
  for_footprint_spans(prefix, rocks, windows, g, n, offset, count, base,
                      [&](uint32_t slot, const ParticleRen& ren, const FootprintWindow& w, uint64_t index, uint64_t end) {
                        const Footprint f = footprint_of(ren.cell_position, ren.cell_size);
                        for (WindowPlace at(w, index); index < end; ++index, at.advance(w)) {
                          const FootprintCell cell = footprint_cell_at(f, at.row, at.column, ren.work_count, n_cells);
                          if (cell.valid) visit(slot, ren, cell);
                        }
                      });
}

// Footprint items a work item covers: a CPU runs a stretch of them, sharing
// the search for their rock; a GPU has the parallelism without.
inline uint32_t footprint_items_per_work_item(const sycl::device& device) { return device.is_cpu() ? 32u : 1u; }

// Height and id of a rock at one footprint point.
struct RockSample {
  float height;
  float id;
};

// The shared part of rock_sample's work for one rock (records.hpp).
inline RockFrame rock_frame(const ParticleRen& ren, float scale, uint32_t warp_width) {
  const float r = ren.cell_size;
  const sycl::float2 G = ren.gradient;
  const float L = ren.gradient_length;
  RockFrame f;
  const float steep = L / scale;
  f.d = sycl::float2(G.x() / L, G.y() / L);
  f.stretch = 1.0f + steep * 0.255f;
  f.bend = 1.0f - 1.0f / (1.0f + steep * 6.0f);
  f.shrink = 1.2f / r;
  f.lift = 1.0f + steep * 0.7f;
  uint32_t state = ren.seed != 0u ? ren.seed : hash_random_zero_replacement;
  f.row_offset = unit_float(xorshift32(state)) * static_cast<float>(warp_width);
  xorshift32(state);
  f.id = unit_float(xorshift32(state));
  return f;
}

template <class Warp>
RockSample rock_sample(const ParticleRen& ren, const RockFrame& frame, sycl::float2 p, const SharpRock& rock_a,
                       const SharpRock& rock_b, const Warp& warp1, const Warp& warp2, uint32_t warp_width) {
  const sycl::float2 c = ren.cell_position;
  const float r = ren.cell_size;
  const sycl::float2 G = ren.gradient;
  const sycl::float2 d = frame.d;
  const sycl::float2 e(-d.y(), d.x());
  const sycl::float2 q(sycl::floor(p.x()) + 0.5f - c.x(), sycl::floor(p.y()) + 0.5f - c.y());
  const float u = e.x() * q.x() + e.y() * q.y();  // across the slope
  const float v = d.x() * q.x() + d.y() * q.y();  // along it
  // Bend the profile downhill on steep ground.
  const float vb = v * frame.stretch / r;
  const float t = 0.5f - vb;
  const float t2 = (t * t - t) * frame.bend + t;
  const float vs = (0.5f - t2) * r;
  // Warp sample; the random row offset gives every rock its own band.
  const float w = static_cast<float>(warp_width);
  const float top = w - 1.0f;
  const float centre = static_cast<float>(warp_width >> 1);
  const float tx = kernel_math::larger(kernel_math::smaller(u * static_cast<float>(warp_width - 1u) / r + centre, top), 0.0f);
  const float ty = kernel_math::larger(kernel_math::smaller(vs * static_cast<float>(warp_width - 1u) / r + centre, top), 0.0f);
  uint32_t yi = static_cast<uint32_t>(ty + frame.row_offset);
  uint32_t xi = static_cast<uint32_t>(tx);
  yi = sycl::min(yi, 2u * warp_width - 1u);
  xi = sycl::min(xi, warp_width - 1u);
  const sycl::id<2> texel(yi, xi);
  const float warp = warp1[texel] + warp2[texel];
  // Local point on the rock's unit square.
  const sycl::float2 o(u * e.x() + vs * d.x(), u * e.y() + vs * d.y());
  const float shrink = frame.shrink;
  const sycl::float2 l(0.5f - o.x() * shrink, 0.5f - o.y() * shrink);
  const float ha = rock_a.height(l), hb = rock_b.height(l);
  float f = ((ha + hb) + (ha < hb ? ha : hb)) * 0.22f;
  if (f < 0.0f) f = f > -1.0f ? f / (f + 1.0f) : -99999.9f;
  RockSample sample;
  sample.height = ren.base_height + ((f + warp * 0.025f) * frame.lift) * ren.strength +
                  (o.x() * G.x() + o.y() * G.y());
  sample.id = frame.id;
  return sample;
}

// Height and id of a rock at one footprint point, its frame worked out here.
template <class Warp>
RockSample rock_sample(const ParticleRen& ren, sycl::float2 p, const SharpRock& rock_a, const SharpRock& rock_b,
                       const Warp& warp1, const Warp& warp2, float scale, uint32_t warp_width) {
  return rock_sample(ren, rock_frame(ren, scale, warp_width), p, rock_a, rock_b, warp1, warp2, warp_width);
}

// A cell's claim during rendering: the height's order key above the id's
// bits, so one 64-bit maximum keeps the highest height and, for equal
// heights, the larger id. 0 is never a claim of a non-NaN height.
inline uint32_t float_order_key(float f) {
  const uint32_t b = sycl::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) != 0u ? ~b : (b | 0x80000000u);
}
inline float float_from_order_key(uint32_t k) {
  return sycl::bit_cast<float>((k & 0x80000000u) != 0u ? (k & 0x7fffffffu) : ~k);
}
inline uint64_t height_claim(float height, float id) {
  return (uint64_t{float_order_key(height)} << 32) | sycl::bit_cast<uint32_t>(id);
}

// A cell's claim during the simulation: the later of two trail stores wins,
// with "later" the order of a sequential run (slot after slot, step after
// step), so the trail does not depend on how the slots were scheduled.
inline uint64_t trail_claim(uint32_t slot, uint32_t step, float value) {
  const uint64_t order = uint64_t{slot} * simulation_steps + step + 1u;
  return (order << 32) | sycl::bit_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Sliding.

// Slope under a particle from the corners of a window around it; the radius
// is taken as cells as it stands.
template <class Heights>
sycl::float2 sample_landscape(const GlobalContext& context, const Heights& heights, sycl::float2 position,
                              float radius) {
  const sycl::float2 c = position * context.cells_per_unit;
  const float r = kernel_math::larger(radius, 0.501f) * 1.5f + 1.5f;
  const auto range = heights.get_range();
  const uint32_t rows = static_cast<uint32_t>(range[0]);
  const uint32_t columns = static_cast<uint32_t>(range[1]);
  const uint32_t x0 = clamped_cell(c.x() - r, columns), x1 = clamped_cell(c.x() + r, columns);
  const uint32_t y0 = clamped_cell(c.y() - r, rows), y1 = clamped_cell(c.y() + r, rows);
  const float h00 = heights[sycl::id<2>(y0, x0)], h01 = heights[sycl::id<2>(y0, x1)];
  const float h10 = heights[sycl::id<2>(y1, x0)], h11 = heights[sycl::id<2>(y1, x1)];
  const float gx = ((h01 + h11) - (h00 + h10)) / static_cast<float>(sycl::max(x1 - x0, 1u));
  const float gy = ((h10 + h11) - (h00 + h01)) / static_cast<float>(sycl::max(y1 - y0, 1u));
  return sycl::float2(gx, gy) * context.slope_scale;
}

// The velocity bent into the plane of normal n, carrying the full speed.
inline sycl::float3 project_on_plane(sycl::float2 velocity, sycl::float3 n) {
  const sycl::float3 w(velocity.x(), velocity.y(), 0.0f);
  const sycl::float3 p = w - sycl::dot(w, n) * n;
  const float length = sycl::length(p);
  if (length == 0.0f) return sycl::float3(0.0f, 0.0f, 0.0f);
  return p * (sycl::length(velocity) / length);
}

// A sliding step in three parts, so that a kernel sliding several rocks in
// lockstep can run each part over all of them before the next: the angle's
// library calls of different rocks then overlap instead of forming one chain.
// simulate_step runs the three on one rock.

// What the first part hands on: the slope under the rock and the surface
// normal there.
struct SlopeSample {
  sycl::float2 g;
  sycl::float3 normal;
  float s;  // |g|
};

// Part one: the trail store, then the slope. `trail` is called as
// trail(row, column, value); `unit` makes the normal a unit vector
// (kernel_math::unit_vector, or its common case where a loop over rocks
// should vectorise).
template <class Heights, class Trail, class Unit>
SlopeSample slope_under(const ParticlePos& pos, const ParticleSim& sim, const GlobalContext& context,
                        const Heights& heights, Trail&& trail, Unit&& unit) {
  const uint32_t n = context.params.resolution;
  const float k = context.cells_per_unit;
  const sycl::float2 position(pos.position.x(), pos.position.y());
  trail(clamped_cell(position.y() * k, n), clamped_cell(position.x() * k, n),
        sycl::fast_length(sim.velocity) * 0.001f);
  SlopeSample slope;
  slope.g = sample_landscape(context, heights, position, pos.position.w());
  slope.normal = unit(sycl::float3(-slope.g.x(), -slope.g.y(), 1.0f));
  slope.s = sycl::length(slope.g);
  return slope;
}
template <class Heights, class Trail>
SlopeSample slope_under(const ParticlePos& pos, const ParticleSim& sim, const GlobalContext& context,
                        const Heights& heights, Trail&& trail) {
  return slope_under(pos, sim, context, heights, trail,
                     [](sycl::float3 v) { return kernel_math::unit_vector(v); });
}

// Part two: the slope angle's sine and cosine.
struct SlopeAngle {
  float sine, cosine;
};
inline SlopeAngle slope_angle(float s) {
  const float theta = sycl::atan(s);
  return SlopeAngle{sycl::sin(theta), sycl::cos(theta)};
}

// Part three: gravity, friction and the bounce, then the move; `cell` is
// world_size / N.
inline void slide_on(ParticlePos& pos, ParticleSim& sim, const GlobalContext& context, const SlopeSample& slope,
                     SlopeAngle angle, float cell) {
  const sycl::float4 p = pos.position;
  const sycl::float2 g = slope.g;
  const float s = slope.s;
  sycl::float2 velocity = sim.velocity;
  const sycl::float2 uphill = s > 0.0f ? g / s : sycl::float2(0.0f, 0.0f);
  velocity = velocity - uphill * (context.gravity * angle.sine * context.time_step);
  const float speed = sycl::length(velocity);
  if (speed > 0.0f) {
    // Friction stops the rock at exactly 0; it never reverses it.
    const float slowed =
        kernel_math::larger(0.0f, speed - context.params.friction * context.gravity * angle.cosine * context.time_step);
    velocity = velocity * slowed / speed;
  }
  const sycl::float4 sv = sim.surface_velocity;
  sycl::float3 m(sv.x(), sv.y(), sv.z());
  const float m_length = sycl::length(m);
  if (m_length > 0.0f) m = m / m_length;
  const float d = sycl::dot(m, slope.normal);
  if (d < 0.0f) {
    // The last direction of travel runs into the new surface.
    const float b = context.params.bounce;
    velocity = ((1.0f - b) * (1.0f + 0.75f * d)) * velocity + b * (velocity + (2.0f * d) * uphill);
  }
  const sycl::float3 t = project_on_plane(velocity, slope.normal);
  sim.velocity = velocity;
  sim.surface_velocity = sycl::float4(t.x(), t.y(), t.z(), sv.w());
  const float x = p.x() + t.x() * context.time_step / cell;
  const float y = p.y() + t.y() * context.time_step / cell;
  pos.position = sycl::float4(x, y, 0.0f, p.w());
  const float world = context.params.world_size;
  if (x < 0.0f || y < 0.0f || x > world || y > world) sim.active = 0;
}

// One whole step of an active particle.
template <class Heights, class Trail>
void simulate_step(ParticlePos& pos, ParticleSim& sim, const GlobalContext& context, const Heights& heights,
                   Trail&& trail, float cell) {
  if (sim.active == 0) return;
  const SlopeSample slope = slope_under(pos, sim, context, heights, trail);
  slide_on(pos, sim, context, slope, slope_angle(slope.s), cell);
}

// True when a step left the particle as it found it, bit for bit. A step
// reads nothing else that changes (the trail is only written), so every
// later step repeats it: same state, same trail store. Most rocks come to
// rest long before the last step.
inline bool unchanged_by_step(const ParticlePos& before_pos, const ParticleSim& before_sim, const ParticlePos& pos,
                              const ParticleSim& sim) {
  // 0 or 1 joined by &, not &&: no branches, so that a loop over rocks
  // vectorises.
  const auto same = [](float a, float b) {
    return sycl::bit_cast<uint32_t>(a) == sycl::bit_cast<uint32_t>(b) ? 1u : 0u;
  };
  const sycl::float4 p0 = before_pos.position, p1 = pos.position;
  const sycl::float4 m0 = before_sim.surface_velocity, m1 = sim.surface_velocity;
  return ((before_sim.active == sim.active ? 1u : 0u) & same(p0.x(), p1.x()) & same(p0.y(), p1.y()) &
          same(p0.z(), p1.z()) & same(p0.w(), p1.w()) & same(before_sim.velocity.x(), sim.velocity.x()) &
          same(before_sim.velocity.y(), sim.velocity.y()) & same(m0.x(), m1.x()) & same(m0.y(), m1.y()) &
          same(m0.z(), m1.z()) & same(m0.w(), m1.w())) != 0u;
}

}  // namespace debris
