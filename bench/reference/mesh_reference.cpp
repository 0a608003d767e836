#include "bench/reference/mesh_reference.hpp"

#include <omp.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace mesh_reference {
namespace {

// fmin/fmax as the engine takes them: a NaN operand yields the other one.
inline float smaller(float a, float b) { return a < b ? a : (b != b ? a : b); }
inline float larger(float a, float b) { return a > b ? a : (b != b ? a : b); }

constexpr std::int64_t cell_limit = std::int64_t{16384} * 16384;

// The engine's cells of one triangle inside the image: rows `row` wide from
// the corners truncated towards zero, as many cells as the floor/ceil box
// holds; the last row may be partial. Answers false when nothing is drawn.
struct Rows {
  int x0, x1;          // columns of the full rows, clipped
  int y0, y1;          // rows, clipped
  int last_row, last_x1;  // the partial last row and its last column
};

inline bool rows_of(const Vertex& a, const Vertex& b, const Vertex& c, int width, int height, Rows& r) {
  const float min_x = smaller(smaller(a.x, b.x), c.x), max_x = larger(larger(a.x, b.x), c.x);
  const float min_y = smaller(smaller(a.y, b.y), c.y), max_y = larger(larger(a.y, b.y), c.y);
  const float bound = 1073741824.0f;
  if (!(a.x == a.x && b.x == b.x && c.x == c.x && a.y == a.y && b.y == b.y && c.y == c.y && min_x > -bound &&
        max_x < bound && min_y > -bound && max_y < bound))
    return false;
  const std::int64_t count = (std::int64_t(std::ceil(max_x)) - std::int64_t(std::floor(min_x)) + 1) *
                             (std::int64_t(std::ceil(max_y)) - std::int64_t(std::floor(min_y)) + 1);
  if (count >= cell_limit) return false;
  const std::int64_t xs = std::int64_t(min_x), ys = std::int64_t(min_y);
  const std::int64_t row = std::int64_t(max_x) - xs + 1;
  const std::int64_t rows = (count + row - 1) / row;
  const std::int64_t x0 = xs > 0 ? xs : 0, x1 = xs + row - 1 < width ? xs + row - 1 : width - 1;
  const std::int64_t y0 = ys > 0 ? ys : 0, y_end = ys + rows - 1 < height ? ys + rows - 1 : height - 1;
  if (x0 > x1 || y0 > y_end) return false;
  r.x0 = int(x0);
  r.x1 = int(x1);
  r.y0 = int(y0);
  r.y1 = int(y_end);
  r.last_row = int(ys + rows - 1 < height ? ys + rows - 1 : -1);
  const std::int64_t last_x1 = xs + (count - (rows - 1) * row) - 1;
  r.last_x1 = int(last_x1 < x1 ? last_x1 : x1);
  return true;
}

// The triangle enlarged by 1.005 about its centroid, with the weights' dot
// products formed once.
struct Enlarged {
  float ox, oy, e1x, e1y, e2x, e2y, d11, d12, d22, den, za, zb, zc;

  Enlarged(const Vertex& a, const Vertex& b, const Vertex& c) : za(a.z), zb(b.z), zc(c.z) {
    const float gx = (a.x + b.x + c.x) * 0.333333343f, gy = (a.y + b.y + c.y) * 0.333333343f;
    ox = (a.x - gx) * 1.005f + gx;
    oy = (a.y - gy) * 1.005f + gy;
    e1x = ((b.x - gx) * 1.005f + gx) - ox;
    e1y = ((b.y - gy) * 1.005f + gy) - oy;
    e2x = ((c.x - gx) * 1.005f + gx) - ox;
    e2y = ((c.y - gy) * 1.005f + gy) - oy;
    d11 = e1x * e1x + e1y * e1y;
    d12 = e1x * e2x + e1y * e2y;
    d22 = e2x * e2x + e2y * e2y;
    den = d11 * d22 - d12 * d12;
  }

  // The height at pixel centre (px, py), or -FLT_MAX outside.
  float at(float px, float py) const {
    const float dx = px - ox, dy = py - oy;
    const float d1 = dx * e1x + dy * e1y, d2 = dx * e2x + dy * e2y;
    const float v = (d22 * d1 - d12 * d2) / den;
    const float w = (d11 * d2 - d12 * d1) / den;
    const float u = 1.0f - (v + w);
    return u < 0.0f || v < 0.0f || w < 0.0f ? -FLT_MAX : u * za + v * zb + w * zc;
  }
};

// One thread: a plain max that vectorises along the row.
inline void raise_row(const Enlarged& e, float* row, int x0, int x1, float py) {
  for (int x = x0; x <= x1; ++x) {
    const float z = e.at(float(x) + 0.5f, py);
    row[x] = z > -FLT_MAX && z > row[x] ? z : row[x];
  }
}

// Several threads: the heights vectorise into a buffer, the few pixels that
// rise take a compare-exchange.
inline void raise_row_shared(const Enlarged& e, float* row, int x0, int x1, float py) {
  constexpr int block = 64;
  float z[block];
  for (int start = x0; start <= x1; start += block) {
    const int n = x1 - start + 1 < block ? x1 - start + 1 : block;
    for (int i = 0; i < n; ++i) z[i] = e.at(float(start + i) + 0.5f, py);
    for (int i = 0; i < n; ++i) {
      if (!(z[i] > -FLT_MAX)) continue;
      std::atomic_ref<float> cell(row[start + i]);
      float old = cell.load(std::memory_order_relaxed);
      while (z[i] > old && !cell.compare_exchange_weak(old, z[i], std::memory_order_relaxed)) {
      }
    }
  }
}

template <bool shared>
void render(const Vertex* vertices, const Triangle* triangles, std::size_t triangle_count, float* heights, int width,
            int height) {
#pragma omp parallel for schedule(dynamic, 4096) if (shared)
  for (std::size_t t = 0; t < triangle_count; ++t) {
    const Vertex& a = vertices[triangles[t].a];
    const Vertex& b = vertices[triangles[t].b];
    const Vertex& c = vertices[triangles[t].c];
    Rows r;
    if (!rows_of(a, b, c, width, height, r)) continue;
    const Enlarged e(a, b, c);
    for (int y = r.y0; y <= r.y1; ++y) {
      const int x1 = y == r.last_row ? r.last_x1 : r.x1;
      if (shared)
        raise_row_shared(e, heights + std::size_t(y) * width, r.x0, x1, float(y) + 0.5f);
      else
        raise_row(e, heights + std::size_t(y) * width, r.x0, x1, float(y) + 0.5f);
    }
  }
}

}  // namespace

void render_maximum(const Vertex* vertices, const Triangle* triangles, std::size_t triangle_count, float* heights,
                    int width, int height) {
  if (omp_get_max_threads() > 1)
    render<true>(vertices, triangles, triangle_count, heights, width, height);
  else
    render<false>(vertices, triangles, triangle_count, heights, width, height);
}

}  // namespace mesh_reference
