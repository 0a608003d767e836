#include "bench/reference/cellular_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "device/hash_random.hpp"

namespace cellular_reference {

namespace {

// The first cell layer: two cells below and beside the image.
constexpr std::int32_t kGridMin = -2;
// The longest run: two vectors of floats at AVX-512.
constexpr int kMaxLanes = 32;
// Neighbours of a cell, so faces of a block at most.
constexpr int kFaces = 26;

// 16-bit outputs of the linear congruential generator (record generator 0).
struct Congruential {
  std::uint32_t state;
  explicit Congruential(std::uint32_t start) : state(start) {}
  float next() {
    state = state * 1402024253u + 586950981u;
    return static_cast<float>(state & 0xffffu) * 1.5259022e-05f;
  }
};

// The hash random numbers' xorshift (any other generator).
struct Xorshift {
  HashRandom random;
  explicit Xorshift(std::uint32_t start) : random(start) {}
  float next() { return random.next_float(); }
};

// trunc(v) clamped to [0, last]; NaN and huge values clamp.
inline std::int32_t clamped_index(float v, std::int32_t last) {
  const float t = std::trunc(v);
  if (!(t > 0.0f)) return 0;
  if (t >= static_cast<float>(last)) return last;
  return static_cast<std::int32_t>(t);
}

// fmin and fmax as the C library answers them (a NaN operand gives the other,
// of equal operands the first), written out so they inline and vectorise.
inline float first_unless_greater(float x, float y) {
  const float other = y != y ? x : y;
  return x <= y ? x : other;
}
inline float first_unless_smaller(float x, float y) {
  const float other = y != y ? x : y;
  return x >= y ? x : other;
}

inline std::int32_t column_of(float f) { return static_cast<std::int32_t>(std::trunc(f)); }

struct Point {
  float x, y, z, unused;
};

// The face between a block's point P and a neighbouring point Q, moved toward
// P by the inset distance: unit normal d (from P to Q) and a point o on it.
struct Face {
  float dx, dy, dz, ox, oy, oz;
};

// The per-cell arrays, layer by layer, each layer Y rows of X; the per-column
// arrays Y rows of X.
struct Cells {
  std::int32_t X = 0, Y = 0, Z = 0;
  std::vector<Point> points;
  std::vector<float> inset, value;
  std::vector<std::int32_t> top, top_max;

  // Faces of the blocks the cut can look at, worked out once each: they
  // depend only on the pair of cells, not on the pixel. Block s has kFaces
  // slots from s * kFaces: first the faces that lower its top (pointing up),
  // then those that raise its bottom, then the vertical ones. Faces of
  // coincident points bound nothing and are left out.
  std::vector<std::int32_t> block;  // per cell: its block, -1 for none
  std::unique_ptr<Face[]> faces;
  std::vector<std::uint8_t> downs, ups, verticals;  // per block

  // Cell (cx, cy, cz) of the grid, whose first cell is (-2, -2, -2).
  std::int32_t cell(std::int32_t cx, std::int32_t cy, std::int32_t cz) const {
    return ((cz - kGridMin) * Y + (cy - kGridMin)) * X + (cx - kGridMin);
  }
};

// Feature point, solidity and value of every cell; rows of cells split
// evenly (every cell costs the same). No mask.
template <class Random>
void feature_points(const Cellular3DParameters& p, const Grid& g, const float* heights, Cells& c) {
  const float inverse_x = 1.0f / g.sx, inverse_y = 1.0f / g.sy, inverse_z = 1.0f / g.sz;
  const std::int32_t w = p.width, h = p.height;
  const float m = p.inset;
  // A NaN inset bounds no face: no cell is solid.
  const bool bounded = !std::isnan(m);
#pragma omp for collapse(2) schedule(static)
  for (std::int32_t z = 0; z < c.Z; ++z) {
    for (std::int32_t y = 0; y < c.Y; ++y) {
      const std::int32_t row = (z * c.Y + y) * c.X;
      const std::int32_t cz = z + kGridMin, cy = y + kGridMin;
      for (std::int32_t x = 0; x < c.X; ++x) {
        const std::int32_t cx = x + kGridMin;
        Random random(fnv1a_words(cx, cy, cz) + static_cast<std::uint32_t>(p.seed));
        const float u1 = random.next();
        const float u2 = random.next();
        const float u3 = random.next();
        const float u4 = random.next();
        const Point q{((u1 - 0.5f) * p.jitter_x + static_cast<float>(cx)) + 0.5f,
                      ((u2 - 0.5f) * p.jitter_y + static_cast<float>(cy)) + 0.5f,
                      ((u3 - 0.5f) * p.jitter_z + static_cast<float>(cz)) + 0.5f, 0.0f};
        const float qx = q.x * inverse_x, qy = q.y * inverse_y, qz = q.z * inverse_z;
        const float terrain = heights[clamped_index(qy, h - 1) * w + clamped_index(qx, w - 1)];
        c.points[row + x] = q;
        c.inset[row + x] = qz < terrain && bounded ? 1.0f - m : 0.0f;
        c.value[row + x] = u4;
      }
    }
  }
}

// Per column: the layer of its highest solid cell (-3 for none), then the
// highest of those over the 3 x 3 columns around it.
void column_bounds(Cells& c) {
#pragma omp for schedule(static)
  for (std::int32_t j = 0; j < c.Y; ++j) {
    for (std::int32_t i = 0; i < c.X; ++i) {
      std::int32_t k = c.Z - 1;
      while (k >= 0 && c.inset[(k * c.Y + j) * c.X + i] == 0.0f) --k;
      c.top[j * c.X + i] = k + kGridMin;
    }
  }
#pragma omp for schedule(static)
  for (std::int32_t j = 0; j < c.Y; ++j) {
    for (std::int32_t i = 0; i < c.X; ++i) {
      std::int32_t m = std::numeric_limits<std::int32_t>::min();
      for (std::int32_t jj = std::max(j - 1, 0); jj <= std::min(j + 1, c.Y - 1); ++jj)
        for (std::int32_t ii = std::max(i - 1, 0); ii <= std::min(i + 1, c.X - 1); ++ii)
          m = std::max(m, c.top[jj * c.X + ii]);
      c.top_max[j * c.X + i] = m;
    }
  }
}

// Numbers the solid cells the cut can look at (those with all 26 neighbours
// in the grid, below the top layer) as blocks. One thread: a running count.
void number_blocks(Cells& c, std::int32_t top_layer) {
  std::int32_t blocks = 0;
  for (std::int32_t k = kGridMin + 1; k < top_layer; ++k)
    for (std::int32_t cy = kGridMin + 1; cy < c.Y + kGridMin - 1; ++cy)
      for (std::int32_t cx = kGridMin + 1; cx < c.X + kGridMin - 1; ++cx) {
        const std::int32_t i = c.cell(cx, cy, k);
        if (c.inset[i] != 0.0f) c.block[i] = blocks++;
      }
  c.faces.reset(new Face[static_cast<std::size_t>(blocks) * kFaces]);
  c.downs.resize(static_cast<std::size_t>(blocks));
  c.ups.resize(c.downs.size());
  c.verticals.resize(c.downs.size());
}

// Each block's faces, in the engine's order and arithmetic.
void work_out_faces(Cells& c, std::int32_t top_layer) {
#pragma omp for collapse(2) schedule(dynamic, 8)
  for (std::int32_t k = kGridMin + 1; k < top_layer; ++k) {
    for (std::int32_t cy = kGridMin + 1; cy < c.Y + kGridMin - 1; ++cy) {
      for (std::int32_t cx = kGridMin + 1; cx < c.X + kGridMin - 1; ++cx) {
        const std::int32_t i = c.cell(cx, cy, k);
        const std::int32_t s = c.block[i];
        if (s < 0) continue;
        const float r = 1.0f - c.inset[i];
        const Point P = c.points[i];
        Face down[kFaces], up[kFaces], vertical[kFaces];
        int downs = 0, ups = 0, verticals = 0;
        for (std::int32_t nz = k - 1; nz <= k + 1; ++nz)
          for (std::int32_t ny = cy - 1; ny <= cy + 1; ++ny)
            for (std::int32_t nx = cx - 1; nx <= cx + 1; ++nx) {
              if (nx == cx && ny == cy && nz == k) continue;
              const Point Q = c.points[c.cell(nx, ny, nz)];
              const float ex = Q.x - P.x, ey = Q.y - P.y, ez = Q.z - P.z;
              const float length = std::sqrt(ex * ex + ey * ey + ez * ez);
              if (!(length > 0.0f)) continue;
              Face f;
              f.dx = ex / length;
              f.dy = ey / length;
              f.dz = ez / length;
              f.ox = (Q.x + P.x) * 0.5f - f.dx * r;
              f.oy = (Q.y + P.y) * 0.5f - f.dy * r;
              f.oz = (Q.z + P.z) * 0.5f - f.dz * r;
              if (f.dz == 0.0f)
                vertical[verticals++] = f;
              else if (f.dz > 0.0f)
                up[ups++] = f;
              else
                down[downs++] = f;
            }
        Face* out = &c.faces[static_cast<std::size_t>(s) * kFaces];
        out = std::copy(up, up + ups, out);
        out = std::copy(down, down + downs, out);
        std::copy(vertical, vertical + verticals, out);
        c.downs[s] = static_cast<std::uint8_t>(downs);
        c.ups[s] = static_cast<std::uint8_t>(ups);
        c.verticals[s] = static_cast<std::uint8_t>(verticals);
      }
    }
  }
}

// A run of pixels of a row over one column of cells.
struct Run {
  std::int32_t x, count;
};

struct Cut {
  const Cells& c;
  float sy, height_per_cell;
  std::int32_t top_layer;

  // The cut of one run: blocks layer by layer from the highest any of the
  // 3 x 3 columns holds, each face crossed with all of the run's pixels in
  // one vector loop (fx: their x in cells; lanes past count repeat the
  // last). A line misses a block when the block's bottom over it lies above
  // its top, or it passes outside a vertical face: the same answer the
  // engine's face-by-face test gives, whatever the order of the faces.
  template <int Lanes>
  void run(std::int32_t y, const Run& run, const float* fx, float* heights, float* values) const {
    const float fy = static_cast<float>(y) * sy;
    const float hpc = height_per_cell;
    const std::int32_t ix = column_of(fx[0]);
    const std::int32_t iy = column_of(fy);
    const std::int32_t column = std::clamp(iy + 2, 0, c.Y - 1) * c.X + std::clamp(ix + 2, 0, c.X - 1);
    const std::int32_t k0 = std::min(c.top_max[column], top_layer - 1);

    alignas(64) float best[Lanes], best_value[Lanes], top[Lanes], bottom[Lanes];
    // A pixel is done one layer after the layer where it found a top.
    alignas(64) std::int32_t found[Lanes], done[Lanes], misses[Lanes];
#pragma omp simd
    for (int l = 0; l < Lanes; ++l) {
      best[l] = best_value[l] = 0.0f;
      found[l] = done[l] = 0;
    }
    for (std::int32_t k = k0; k > kGridMin; --k) {
      for (std::int32_t cy = iy - 1; cy <= iy + 1; ++cy) {
        for (std::int32_t cx = ix - 1; cx <= ix + 1; ++cx) {
          const std::int32_t i = c.cell(cx, cy, k);
          const std::int32_t s = c.block[i];
          if (s < 0) continue;
          const Face* f = &c.faces[static_cast<std::size_t>(s) * kFaces];
#pragma omp simd
          for (int l = 0; l < Lanes; ++l) top[l] = 3.4028235e38f;
          for (const Face* end = f + c.ups[s]; f != end; ++f) {
            const float row_term = f->dy * (fy - f->oy);
#pragma omp simd
            for (int l = 0; l < Lanes; ++l)
              top[l] = first_unless_greater(top[l], (f->oz - (f->dx * (fx[l] - f->ox) + row_term) / f->dz) * hpc);
          }
          // A block whose top lies below what each open pixel has found
          // changes nothing, whatever its bottom; most blocks do.
          std::int32_t higher_top = 0;
#pragma omp simd reduction(| : higher_top)
          for (int l = 0; l < Lanes; ++l) higher_top |= (done[l] == 0) & (top[l] > best[l]);
          if (higher_top == 0) continue;
#pragma omp simd
          for (int l = 0; l < Lanes; ++l) bottom[l] = 0.0f;
          for (const Face* end = f + c.downs[s]; f != end; ++f) {
            const float row_term = f->dy * (fy - f->oy);
#pragma omp simd
            for (int l = 0; l < Lanes; ++l)
              bottom[l] =
                  first_unless_smaller(bottom[l], (f->oz - (f->dx * (fx[l] - f->ox) + row_term) / f->dz) * hpc);
          }
#pragma omp simd
          for (int l = 0; l < Lanes; ++l) misses[l] = bottom[l] > top[l];
          for (const Face* end = f + c.verticals[s]; f != end; ++f) {
            const float row_term = f->dy * (fy - f->oy);
#pragma omp simd
            for (int l = 0; l < Lanes; ++l) misses[l] |= f->dx * (fx[l] - f->ox) + row_term > 0.0f;
          }
          const float block_value = c.value[i];
#pragma omp simd
          for (int l = 0; l < Lanes; ++l) {
            const bool higher = (done[l] | misses[l]) == 0 && top[l] > best[l];
            best[l] = higher ? top[l] : best[l];
            best_value[l] = higher ? block_value : best_value[l];
          }
        }
      }
      std::int32_t open = 0;
#pragma omp simd reduction(| : open)
      for (int l = 0; l < Lanes; ++l) {
        done[l] |= found[l];
        found[l] = best[l] > 0.0f;
        open |= done[l] ^ 1;
      }
      if (open == 0) break;
    }
    for (int l = 0; l < run.count; ++l) {
      heights[run.x + l] = best[l];
      values[run.x + l] = best_value[l];
    }
  }
};

// The cut of every row, Lanes (no fewer than the longest run) a run.
template <int Lanes>
void cut_rows(const Cut& cut, const std::vector<Run>& runs, const std::vector<float>& fx, std::int32_t w,
              std::int32_t h, float* heights, float* values) {
#pragma omp for schedule(dynamic, 2)
  for (std::int32_t y = 0; y < h; ++y) {
    float* heights_row = heights + static_cast<std::ptrdiff_t>(y) * w;
    float* values_row = values + static_cast<std::ptrdiff_t>(y) * w;
    for (std::size_t r = 0; r < runs.size(); ++r)
      cut.run<Lanes>(y, runs[r], fx.data() + r * Lanes, heights_row, values_row);
  }
}

}  // namespace

void render(const Cellular3DParameters& p, const Grid& g, float* heights, float* values) {
  const std::int32_t w = p.width, h = p.height;
  const std::size_t n = static_cast<std::size_t>(g.X) * static_cast<std::size_t>(g.Y) * g.Z;
  const std::size_t columns = static_cast<std::size_t>(g.X) * g.Y;
  Cells c;
  c.X = g.X;
  c.Y = g.Y;
  c.Z = g.Z;
  c.points.resize(n);
  c.inset.resize(n);
  c.value.resize(n);
  c.top.resize(columns);
  c.top_max.resize(columns);
  c.block.assign(n, -1);
  const std::int32_t top_layer = g.Z + kGridMin - 1;

  // Every row splits into the same runs: stretches over one column of cells,
  // kMaxLanes pixels at most. The vectors are as wide as the longest run
  // needs; each run's x in cells, padded with its last.
  std::vector<Run> runs;
  int longest = 1;
  for (std::int32_t x = 0; x < w;) {
    const std::int32_t ix = column_of(static_cast<float>(x) * g.sx);
    std::int32_t next = x + 1;
    while (next < w && next - x < kMaxLanes && column_of(static_cast<float>(next) * g.sx) == ix) ++next;
    runs.push_back({x, next - x});
    longest = std::max(longest, next - x);
    x = next;
  }
  const int lanes = longest > 16 ? 32 : longest > 8 ? 16 : 8;
  std::vector<float> fx;
  fx.reserve(runs.size() * static_cast<std::size_t>(lanes));
  for (const Run& run : runs)
    for (int l = 0; l < lanes; ++l) fx.push_back(static_cast<float>(run.x + std::min(l, run.count - 1)) * g.sx);
  const Cut cut{c, g.sy, 1.0f / g.sz, top_layer};

#pragma omp parallel
  {
    if (p.generator == 0)
      feature_points<Congruential>(p, g, heights, c);
    else
      feature_points<Xorshift>(p, g, heights, c);
    column_bounds(c);
#pragma omp single
    number_blocks(c, top_layer);
    work_out_faces(c, top_layer);
    // The cut overwrites the terrain the feature points read: the loops
    // above end in barriers.
    if (lanes == 32)
      cut_rows<32>(cut, runs, fx, w, h, heights, values);
    else if (lanes == 16)
      cut_rows<16>(cut, runs, fx, w, h, heights, values);
    else
      cut_rows<8>(cut, runs, fx, w, h, heights, values);
  }
}

}  // namespace cellular_reference
