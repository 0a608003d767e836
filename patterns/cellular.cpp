// Cellular3D: grid sizing, feature points, column bounds and the cut.
#include "patterns/cellular.hpp"

#include <cmath>
#include <limits>

#include "device/node_frame.hpp"

namespace cellular {

namespace {

constexpr float kMaxCellScale = 512.0f;
constexpr float kMaxCells = 1e8f;

bool usable_cells_per_unit(float v) { return std::isfinite(v) && v >= 0.0f; }

// trunc(v) + 5 as a cell count; v is finite, non-negative and bounded by the
// volume cap, so the conversion is defined.
std::int64_t cell_count(float cells_across) {
  return static_cast<std::int64_t>(std::trunc(cells_across)) + 5;
}

}  // namespace

bool plan_grid(const Cellular3DParameters& p, GridPlan& plan, const char** refusal) {
  const auto refused = [refusal](const char* message) {
    if (refusal != nullptr) *refusal = message;
    return false;
  };
  if (p.width <= 0 || p.height <= 0) return refused("Error: width and height must be > 0");
  // std::fmin would turn a NaN scale into 512 as well; written out to say so.
  float s = std::isnan(p.cell_scale) ? kMaxCellScale : std::fmin(p.cell_scale, kMaxCellScale);
  float x_cells = s * p.extent_x + 5.0f;
  float y_cells = s * p.extent_y + 5.0f;
  float z_cells = ((p.extent_z * s) * p.z_scale_numerator) / p.z_scale_denominator + 5.0f;
  const float volume = (y_cells * x_cells) * z_cells;
  if (volume > kMaxCells) {
    const float c = std::pow(kMaxCells / volume, 0.33333334f);
    s *= c;
    x_cells *= c;
    y_cells *= c;
    z_cells *= c;
  }

  const float w = static_cast<float>(p.width);
  const float h = static_cast<float>(p.height);
  const float sx = s * p.extent_x / w;
  const float sy = s * p.extent_y / h;
  const float sz = ((p.extent_z * s) * p.z_scale_numerator) / p.z_scale_denominator;
  if (!usable_cells_per_unit(sx) || !usable_cells_per_unit(sy))
    return refused("Error: cell_scale x extent_x and cell_scale x extent_y must be finite and >= 0");
  if (!usable_cells_per_unit(sz))
    return refused(
        "Error: extent_z x cell_scale x z_scale_numerator / z_scale_denominator must be finite and >= 0");
  // The cap bounds the counts only when it applied to finite sizes; check.
  const float x_span = sx * static_cast<float>(p.width - 1);
  const float y_span = sy * static_cast<float>(p.height - 1);
  constexpr float kSpanLimit = 2147483647.0f / 8.0f;
  constexpr const char* kTooManyCells = "Error: the cell grid must hold fewer than 2^31 cells";
  if (x_span >= kSpanLimit || y_span >= kSpanLimit || sz >= kSpanLimit) return refused(kTooManyCells);
  const std::int64_t X = cell_count(x_span), Y = cell_count(y_span), Z = cell_count(sz);
  if (X * Y * Z >= (std::int64_t{1} << 31)) return refused(kTooManyCells);

  plan.cell_scale = s;
  plan.sx = sx;
  plan.sy = sy;
  plan.sz = sz;
  plan.X = static_cast<std::int32_t>(X);
  plan.Y = static_cast<std::int32_t>(Y);
  plan.Z = static_cast<std::int32_t>(Z);
  const float image_bytes = static_cast<float>(std::int64_t{12} * p.width * p.height);
  const float cell_bytes = ((x_cells * 24.0f) * y_cells) * z_cells;
  const float estimate = image_bytes + cell_bytes;
  plan.estimate_bytes = estimate > 0.0f ? static_cast<std::uint64_t>(estimate) : 0;
  return true;
}

Cellular3D::Cellular3D(const NodeCall& call, const Cellular3DParameters& p, const GridPlan& g)
    : ProgressTracker(call),
      node_queue(call.queue),
      params(p),
      plan(g),
      grid_scale(g.sx, g.sy, g.sz, 0.0f),
      grid_inverse_scale(1.0f / g.sx, 1.0f / g.sy, 1.0f / g.sz, 0.0f),
      grid_max(g.X + kGridMin - 1, g.Y + kGridMin - 1, g.Z + kGridMin - 1),
      grid_size(g.X, g.Y, g.Z) {
  const std::size_t n = static_cast<std::size_t>(g.cells());
  points = usm_ptr<sycl::float4>(sycl::range<1>(n), node_queue);
  cell_inset = usm_ptr<float>(sycl::range<1>(n), node_queue);
  cell_value = usm_ptr<float>(sycl::range<1>(n), node_queue);
}

namespace {

// The feature point, solidity and value of cell i.
template <int G>
struct FeaturePoints {
  std::int32_t X, Y;
  std::uint32_t seed;
  sycl::float3 jitter;
  float inset;
  sycl::float4 inverse_scale;
  std::int32_t w, h;
  const float* heights;
  const float* mask;  // null: no mask
  sycl::float4* points;
  float* cell_inset;
  float* cell_value;

  void operator()(sycl::id<1> id) const {
    const std::int32_t i = static_cast<std::int32_t>(id[0]);
    const std::int32_t cx = i % X + kGridMin;
    const std::int32_t cy = (i / X) % Y + kGridMin;
    const std::int32_t cz = i / (X * Y) + kGridMin;
    CellRandom<G> random(cell_hash(cx, cy, cz, seed));
    const float u1 = random.next();
    const float u2 = random.next();
    const float u3 = random.next();
    const float u4 = random.next();
    const sycl::float4 p(((u1 - 0.5f) * jitter.x() + static_cast<float>(cx)) + 0.5f,
                         ((u2 - 0.5f) * jitter.y() + static_cast<float>(cy)) + 0.5f,
                         ((u3 - 0.5f) * jitter.z() + static_cast<float>(cz)) + 0.5f, 0.0f);
    const float qx = p.x() * inverse_scale.x();
    const float qy = p.y() * inverse_scale.y();
    const float qz = p.z() * inverse_scale.z();
    // 64-bit: an image may hold 2^31 pixels or more.
    const std::size_t row = static_cast<std::size_t>(clamped_index(qy, h - 1));
    const std::size_t k =
        row * static_cast<std::size_t>(w) + static_cast<std::size_t>(clamped_index(qx, w - 1));
    const float m = mask != nullptr ? inset * mask[k] : inset;
    points[i] = p;
    // A NaN inset distance (a NaN mask cell) bounds no face: such a cell is
    // empty, so cell_inset is never NaN.
    cell_inset[i] = qz < heights[k] && !sycl::isnan(m) ? 1.0f - m : 0.0f;
    cell_value[i] = u4;
  }
};

// The tile of pixels a CPU work item cuts: its pixels over one column of
// cells are cut together.
constexpr std::int32_t cut_cpu_tile = 16;

// The cut: the highest block top over each pixel, and that block's value.
struct Cut {
  float sx, sy, height_per_cell;
  std::int32_t X, Y, w, h, top_layer;
  const std::int32_t* top_max;
  const float* inset;
  const sycl::float4* pts;
  const float* value;
  float* heights;
  float* values;

  std::int32_t cell(std::int32_t cx, std::int32_t cy, std::int32_t cz) const {
    return ((cz + 2) * Y + (cy + 2)) * X + (cx + 2);
  }
  std::int32_t column_of(float f) const { return static_cast<std::int32_t>(sycl::trunc(f)); }

  // The rows y .. y + rows - 1 of columns x .. x + columns - 1, all over
  // one column of cells, so they look at the same blocks: each face is worked
  // out once for all of them. Lane l is pixel l of the block row by row;
  // lanes past the block repeat its last pixel and store nothing.
  template <int Lanes>
  void cut_pixels(std::int32_t y, std::int32_t rows, std::int32_t x, std::int32_t columns) const {
    const std::int32_t count = rows * columns;
    float fx[Lanes], fy[Lanes];
    for (int l = 0; l < Lanes; ++l) {
      const std::int32_t p = sycl::min(l, count - 1);
      fx[l] = static_cast<float>(x + p % columns) * sx;
      fy[l] = static_cast<float>(y + p / columns) * sy;
    }
    const std::int32_t ix = column_of(fx[0]);
    const std::int32_t iy = column_of(fy[0]);
    const std::int32_t column = sycl::clamp(iy + 2, 0, Y - 1) * X + sycl::clamp(ix + 2, 0, X - 1);
    const std::int32_t k0 = sycl::min(top_max[column], top_layer - 1);

    float best[Lanes], best_value[Lanes];
    // A pixel is done one layer after the layer where it found a top.
    std::int32_t found[Lanes], done[Lanes];
    for (int l = 0; l < Lanes; ++l) {
      best[l] = best_value[l] = 0.0f;
      found[l] = done[l] = 0;
    }
    for (std::int32_t k = k0; k > kGridMin; --k) {
      for (std::int32_t cy = iy - 1; cy <= iy + 1; ++cy) {
        for (std::int32_t cx = ix - 1; cx <= ix + 1; ++cx) {
          const std::int32_t c = cell(cx, cy, k);
          const float v = inset[c];
          if (v == 0.0f) continue;
          const float r = 1.0f - v;
          const sycl::float4 P = pts[c];
          BlockSpans<Lanes> span;
          // Faces only lower a top, raise a bottom or make a line miss, and
          // give the same span in any order: the faces above come first, and
          // once no pixel still searching could rise above its best, the
          // block is left.
          // The test is made a row of neighbours at a time, where it costs
          // less than it saves.
          for (std::int32_t nz = k + 1; nz >= k - 1 && span.any_higher(done, best); --nz)
            for (std::int32_t ny = cy - 1; ny <= cy + 1 && span.any_higher(done, best); ++ny)
              for (std::int32_t nx = cx - 1; nx <= cx + 1; ++nx)
                if (nx != cx || ny != cy || nz != k)
                  span.apply(BlockFace(P, pts[cell(nx, ny, nz)], r), fx, fy, height_per_cell);
          const float block_value = value[c];
          for (int l = 0; l < Lanes; ++l) {
            const bool higher = span.higher(l, done[l], best[l]);
            best[l] = higher ? span.top[l] : best[l];
            best_value[l] = higher ? block_value : best_value[l];
          }
        }
      }
      std::int32_t open = 0;
      for (int l = 0; l < Lanes; ++l) {
        done[l] |= found[l];
        found[l] = best[l] > 0.0f;
        open |= done[l] ^ 1;
      }
      if (open == 0) break;
    }
    for (int l = 0; l < count; ++l) {
      const std::size_t i = static_cast<std::size_t>(y + l / columns) * static_cast<std::size_t>(w) +
                            static_cast<std::size_t>(x + l % columns);
      heights[i] = best[l];
      values[i] = best_value[l];
    }
  }

  // Where the pixels first .. end - 1 along one axis, scale cells a pixel,
  // stop lying over the same cells as the first.
  std::int32_t same_cells_end(std::int32_t first, std::int32_t end, float scale) const {
    const std::int32_t cells = column_of(static_cast<float>(first) * scale);
    std::int32_t next = first + 1;
    while (next < end && column_of(static_cast<float>(next) * scale) == cells) ++next;
    return next;
  }

  // The pixels of a block of rows x columns, in lanes enough for them: a
  // tile's pixels over one column of cells number from one (cells smaller
  // than pixels) to the whole tile.
  template <int TileSize>
  void cut_block(std::int32_t y, std::int32_t rows, std::int32_t x, std::int32_t columns) const {
    const std::int32_t count = rows * columns;
    if constexpr (TileSize == 1) {
      cut_pixels<1>(y, rows, x, columns);
    } else {
      if (count <= TileSize) {
        cut_pixels<TileSize>(y, rows, x, columns);
      } else if (count <= 4 * TileSize) {
        cut_pixels<4 * TileSize>(y, rows, x, columns);
      } else {
        cut_pixels<TileSize * TileSize>(y, rows, x, columns);
      }
    }
  }

  // The tile of TileSize x TileSize pixels at (y0, x0), what of it lies in
  // the image, in blocks over one column of cells each.
  template <int TileSize>
  void cut_tile(std::int32_t y0, std::int32_t x0) const {
    const std::int32_t y_end = sycl::min(y0 + TileSize, h);
    const std::int32_t x_end = sycl::min(x0 + TileSize, w);
    for (std::int32_t y = y0; y < y_end;) {
      const std::int32_t y_next = same_cells_end(y, y_end, sy);
      for (std::int32_t x = x0; x < x_end;) {
        const std::int32_t x_next = same_cells_end(x, x_end, sx);
        cut_block<TileSize>(y, y_next - y, x, x_next - x);
        x = x_next;
      }
      y = y_next;
    }
  }
};

// A tile of TileSize x TileSize pixels a work item.
template <int TileSize>
void launch_cut(sycl::queue& queue, const Cut& c) {
  const std::int32_t tile_rows = (c.h + TileSize - 1) / TileSize;
  const std::int32_t tile_columns = (c.w + TileSize - 1) / TileSize;
  queue.parallel_for(
      sycl::range<2>(static_cast<std::size_t>(tile_rows), static_cast<std::size_t>(tile_columns)),
      [=](sycl::id<2> id) {
        c.cut_tile<TileSize>(static_cast<std::int32_t>(id[0]) * TileSize,
                             static_cast<std::int32_t>(id[1]) * TileSize);
      });
}

}  // namespace

template <int G>
void Cellular3D::render(float* heights, float* values, const float* mask) {
  const std::int32_t X = grid_size.x(), Y = grid_size.y(), Z = grid_size.z();
  const std::int32_t w = params.width, h = params.height;
  sycl::float4* pts = points.get();
  float* inset = cell_inset.get();
  float* value = cell_value.get();
  const std::size_t n = static_cast<std::size_t>(plan.cells());

  node_queue
      .parallel_for(sycl::range<1>(n),
                    FeaturePoints<G>{X, Y, static_cast<std::uint32_t>(params.seed),
                                     sycl::float3(params.jitter_x, params.jitter_y, params.jitter_z),
                                     params.inset, grid_inverse_scale, w, h, heights, mask, pts, inset,
                                     value})
      .wait();

  usm_ptr<std::int32_t, 2> column_top(sycl::range<2>(Y, X), node_queue);
  usm_ptr<std::int32_t, 2> column_top_max(sycl::range<2>(Y, X), node_queue);
  std::int32_t* top = column_top.get();
  std::int32_t* top_max = column_top_max.get();

  // Column top: z of the highest solid cell, -3 for none.
  node_queue.parallel_for(sycl::range<2>(Y, X), [=](sycl::id<2> id) {
    const std::int32_t j = static_cast<std::int32_t>(id[0]), i = static_cast<std::int32_t>(id[1]);
    std::int32_t k = Z - 1;
    while (k >= 0 && inset[(k * Y + j) * X + i] == 0.0f) --k;
    top[j * X + i] = k + kGridMin;
  });

  // Column maximum over the 3 x 3 columns the cut looks at.
  node_queue.parallel_for(sycl::range<2>(Y, X), [=](sycl::id<2> id) {
    const std::int32_t j = static_cast<std::int32_t>(id[0]), i = static_cast<std::int32_t>(id[1]);
    std::int32_t m = std::numeric_limits<std::int32_t>::min();
    for (std::int32_t dj = -1; dj <= 1; ++dj)
      for (std::int32_t di = -1; di <= 1; ++di)
        if (j + dj >= 0 && j + dj < Y && i + di >= 0 && i + di < X)
          m = sycl::max(m, top[(j + dj) * X + (i + di)]);
    top_max[j * X + i] = m;
  });

  const Cut c{plan.sx, plan.sy, grid_inverse_scale.z(), X, Y, w, h, grid_max.z(),
              top_max, inset, pts, value, heights, values};
  if (node_queue.get_device().is_cpu()) {
    launch_cut<cut_cpu_tile>(node_queue, c);
  } else {
    launch_cut<1>(node_queue, c);
  }
  node_queue.wait_and_throw();
}

template void Cellular3D::render<0>(float*, float*, const float*);
template void Cellular3D::render<1>(float*, float*, const float*);

}  // namespace cellular
