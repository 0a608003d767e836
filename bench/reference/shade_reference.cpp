#include "bench/reference/shade_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <omp.h>

namespace shade_reference {

namespace {

using Fixed = int32_t;

struct Line {
  Fixed x0, y0, sx, sy;
  float dh;
  int32_t lines, steps;
};

inline int clamp_index(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Line i of ray r in 16.16 fixed point; a ray without a horizontal part
// marches along the rows, lit from above and dark from below.
inline Line line_of(const Ray& r, int32_t i, int32_t cols, int32_t rows, float zstep) {
  Line s;
  const float ax = std::fabs(r.dx), ay = std::fabs(r.dy);
  const bool x_major = ax > ay;
  const float m = x_major ? ax : ay;
  const Fixed ox = static_cast<Fixed>(r.ox * 65536.0f);
  const Fixed oy = static_cast<Fixed>(r.oy * 65536.0f);
  if (!(m > 0.0f && m <= 3.4028235e38f)) {
    s.sx = 65536;
    s.sy = 0;
    s.dh = r.dz > 0.0f ? -INFINITY : INFINITY;
    s.lines = rows;
    s.steps = cols;
    s.x0 = ox;
    s.y0 = (i << 16) + oy;
    return s;
  }
  const float vx = -r.dx / m, vy = -r.dy / m;
  s.dh = -r.dz * zstep / m;
  // An underflowed rise keeps its sign as the smallest float.
  if (s.dh == 0.0f && r.dz != 0.0f && zstep != 0.0f) s.dh = std::copysign(0x1p-149f, s.dh);
  s.sx = static_cast<Fixed>(vx * 65536.0f);
  s.sy = static_cast<Fixed>(vy * 65536.0f);
  if (x_major) {
    s.lines = rows;
    s.steps = cols;
    s.y0 = (i << 16) + oy;
    s.x0 = vx > 0.0f ? ox : (cols << 16) - 65536 + ox;
  } else {
    s.lines = cols;
    s.steps = rows;
    s.x0 = (i << 16) + ox;
    s.y0 = vy > 0.0f ? oy : (rows << 16) - 65536 + oy;
  }
  return s;
}

// Positions from v (inside) that stay in [0, limit).
inline int32_t steps_inside(Fixed v, Fixed step, Fixed limit) {
  if (step > 0) return (limit - 1 - v) / step + 1;
  if (step < 0) return v / -step + 1;
  return INT32_MAX;
}

inline bool wrap(Fixed& v, Fixed limit) {
  if (v < 0) {
    v += limit;
    return true;
  }
  if (v >= limit) {
    v -= limit;
    return true;
  }
  return false;
}

// Bilinear height, cell values at cell centres, indices clamped per axis;
// inside the field (kInField) the lower index needs no clamp.
template <bool kInField>
inline float bilinear(const float* h, int64_t x, int64_t y, int32_t cols, int32_t rows) {
  const float cx = static_cast<float>(x) * 0x1p-16f - 0.5f;
  const float cy = static_cast<float>(y) * 0x1p-16f - 0.5f;
  const int tx = static_cast<int>(cx), ty = static_cast<int>(cy);
  const int x0 = kInField ? tx : clamp_index(tx, cols - 1);
  const int x1 = kInField ? (tx + 1 < cols ? tx + 1 : cols - 1) : clamp_index(tx + 1, cols - 1);
  const int y0 = kInField ? ty : clamp_index(ty, rows - 1);
  const int y1 = kInField ? (ty + 1 < rows ? ty + 1 : rows - 1) : clamp_index(ty + 1, rows - 1);
  const float fx = cx - static_cast<float>(x0);
  const float fy = cy - static_cast<float>(y0);
  const float* r0 = h + std::ptrdiff_t{y0} * cols;
  const float* r1 = h + std::ptrdiff_t{y1} * cols;
  const float top = r0[x0] == r0[x1] ? r0[x0] : r0[x0] * (1.0f - fx) + r0[x1] * fx;
  const float bottom = r1[x0] == r1[x1] ? r1[x0] : r1[x0] * (1.0f - fx) + r1[x1] * fx;
  return top + fy * (bottom - top);
}

// terrain - ground > steps x dh, exactly: on a tie of the rounded values the
// rounding errors decide.
inline bool above_ray(float terrain, float ground, int32_t steps, float dh) {
  const float n = static_cast<float>(steps);
  const float rise = terrain - ground;
  const float drop = n * dh;
  // Above first: one compare and branch on most steps (see lighting::above_ray).
  if (rise > drop) return true;
  if (rise != drop) return false;
  const float back = rise - terrain;
  return (terrain - (rise - back)) - (ground + back) > std::fma(n, dh, -drop);
}

// Walks one line; reach(cell index) for every cell the ray reaches.
// Bilinear: the shadow tracer's sampling and seeding one step back; else the
// containing cell.
template <bool kBilinear, typename Reach>
inline void march(const Line& s, const float* h, int32_t cols, int32_t rows, Reach&& reach) {
  const Fixed x_limit = cols << 16, y_limit = rows << 16;
  const auto seed = [&](Fixed x, Fixed y) {
    if constexpr (kBilinear) {
      return bilinear<false>(h, int64_t{x} - s.sx, int64_t{y} - s.sy, cols, rows);
    } else {
      return h[std::ptrdiff_t{clamp_index(y >> 16, rows - 1)} * cols + clamp_index(x >> 16, cols - 1)];
    }
  };
  Fixed x = s.x0, y = s.y0;
  float ground = seed(x, y);  // the ray left this height `steps` steps ago
  int32_t steps = 0;
  for (int32_t t = 0; t < s.steps;) {
    const bool moved_y = wrap(y, y_limit);
    const bool moved_x = wrap(x, x_limit);
    if (moved_x || moved_y) {
      ground = seed(x, y);
      steps = 0;
    }
    // No wrap to test until the next edge.
    int32_t run = std::min(steps_inside(x, s.sx, x_limit), steps_inside(y, s.sy, y_limit));
    run = std::min(s.steps - t, std::max(run, 1));
    for (int32_t j = 0; j < run; ++j) {
      ++steps;
      const std::ptrdiff_t c = std::ptrdiff_t{y >> 16} * cols + (x >> 16);
      float terrain;
      if constexpr (kBilinear) {
        terrain = bilinear<true>(h, x, y, cols, rows);
      } else {
        terrain = h[c];
      }
      if (above_ray(terrain, ground, steps, s.dh)) {
        reach(c);
        ground = terrain;
        steps = 0;
      }
      x += s.sx;
      y += s.sy;
    }
    t += run;
  }
}

inline int32_t saturating_int(float v) {
  if (v >= -2147483648.0f && v <= 2147483520.0f) return static_cast<int32_t>(v);
  if (v > 0.0f) return 2147483520;
  return v < 0.0f ? INT32_MIN : 0;
}

// Every line of every ray, in chunks of 16 neighbouring lines of one ray
// taken as threads come free, the same 16 lines of the next ray after them
// (nearly parallel rays walk nearly the same cells, still in cache); each
// thread counts into its own image (the first into f.counts), summed at the
// end: no atomics and no wait between rays.
// add(counts, ray, cell) adds what a reached cell gets.
template <bool kBilinear, typename Add>
void sweep(const Field& f, const Ray* rays, int32_t ray_count, float zstep, Add&& add) {
  const int32_t lines = ((f.rows > f.cols ? f.rows : f.cols) + 15) & ~15;
  const int64_t total = int64_t{ray_count} * lines;
  const std::ptrdiff_t cells = std::ptrdiff_t{f.rows} * f.cols;
  std::vector<std::vector<int32_t>> own(static_cast<size_t>(omp_get_max_threads()));
#pragma omp parallel
  {
    const int thread = omp_get_thread_num();
    int32_t* counts = f.counts;
    if (thread > 0) {
      own[thread].assign(static_cast<size_t>(cells), 0);
      counts = own[thread].data();
    }
#pragma omp for schedule(dynamic, 16)
    for (int64_t g = 0; g < total; ++g) {
      const int32_t k = static_cast<int32_t>(g / 16 % ray_count);
      const int32_t i = static_cast<int32_t>(g / (16 * int64_t{ray_count}) * 16 + g % 16);
      const Line s = line_of(rays[k], i, f.cols, f.rows, zstep);
      if (i >= s.lines) continue;
      march<kBilinear>(s, f.heights, f.cols, f.rows, [&](std::ptrdiff_t c) { add(counts, k, c); });
    }
#pragma omp for schedule(static)
    for (std::ptrdiff_t c = 0; c < cells; ++c) {
      int32_t sum = f.counts[c];
      for (size_t t = 1; t < own.size(); ++t)
        if (!own[t].empty()) sum += own[t][c];
      f.counts[c] = sum;
    }
  }
}

}  // namespace

void trace_shadows(const Field& f, const Ray* rays, int32_t ray_count, float zstep, float* shadow) {
  const float total_rays = static_cast<float>(ray_count);
  const std::ptrdiff_t cells = std::ptrdiff_t{f.rows} * f.cols;
  sweep<true>(f, rays, ray_count, zstep, [](int32_t* counts, int32_t, std::ptrdiff_t c) { counts[c] += 1; });
  int32_t* counts = f.counts;
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t c = 0; c < cells; ++c) {
    shadow[c] = static_cast<float>(counts[c]) / total_rays;
    counts[c] = 0;
  }
}

void trace_occlusion(const Field& f, const Ray* rays, int32_t ray_count, int32_t direction_count,
                     float zstep, float* occlusion) {
  const float factor = 0x1p-16f / static_cast<float>(direction_count);
  const std::ptrdiff_t cells = std::ptrdiff_t{f.rows} * f.cols;
  const Normal* normals = f.normals;
  sweep<false>(f, rays, ray_count, zstep, [&](int32_t* counts, int32_t k, std::ptrdiff_t c) {
    const Normal n = normals[c];
    const Ray& d = rays[k];
    const float dot = (n.x * d.dx + n.y * d.dy) + n.z * d.dz;
    counts[c] += saturating_int(dot * 262144.0f);
  });
  const int32_t* counts = f.counts;
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t c = 0; c < cells; ++c) {
    const float v = static_cast<float>(counts[c]) * factor;
    occlusion[c] = v < 0.0f ? 0.0f : v;
  }
}

}  // namespace shade_reference
