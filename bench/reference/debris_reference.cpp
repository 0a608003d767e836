#include "bench/reference/debris_reference.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "device/hash_random.hpp"
#include "device/kernel_math.hpp"

namespace debris_reference {

namespace {

using kernel_math::larger;
using kernel_math::smaller;

constexpr uint32_t kBatch = 1024;
constexpr uint32_t kSteps = 1000;
constexpr int kWarpRows = 512, kWarpColumns = 256;
constexpr uint32_t kMaxFootprintCells = 65535;
constexpr float kGravity = 9.81f, kTimeStep = 0.03f;
// Grid rows per rendering task.
constexpr uint32_t kBandRows = 8;

inline float raw_draw(uint32_t x) { return static_cast<float>(x * hash_random_multiplier - 1u); }

// Truncated cell of a coordinate in cells, clamped to [0, cells - 1]; NaN gives 0.
inline uint32_t clamped_cell(float x, uint32_t cells) {
  return static_cast<uint32_t>(smaller(larger(x, 0.0f), static_cast<float>(cells - 1u)));
}

inline int32_t to_int32_saturated(float x) {
  return static_cast<int32_t>(smaller(larger(x, -2147483648.0f), 2147483520.0f));
}

// ---------------------------------------------------------------------------
// Warp noise: six octaves of ring-gradient noise (permutation mod 289).

inline float mod289(float t) { return t - std::floor(t * (1.0f / 289.0f)) * 289.0f; }
inline float permute(float t) { return mod289((t * 34.0f + 10.0f) * t); }

inline float lattice_value(float hash, float fx, float fy) {
  const float h = hash * (1.0f / 41.0f);
  const float ring = (h - std::floor(h)) * 2.0f - 1.0f;
  const float gy = std::fabs(ring) - 0.5f;
  const float gx = ring - std::floor(ring + 0.5f);
  const float inverse_length = 1.79284291400159f - 0.85373472095314f * (gx * gx + gy * gy);
  return (gx * inverse_length) * fx + (gy * inverse_length) * fy;
}

inline float gradient_noise(float px, float py) {
  const float fx = std::floor(px), fy = std::floor(py);
  const float row0 = permute(mod289(fx)), row1 = permute(mod289(fx + 1.0f));
  const float col0 = mod289(fy), col1 = mod289(fy + 1.0f);
  const float ox = px - fx, oy = py - fy;
  const float a = lattice_value(permute(row0 + col0), ox, oy);
  const float b = lattice_value(permute(row1 + col0), ox - 1.0f, oy);
  const float c = lattice_value(permute(row0 + col1), ox, oy - 1.0f);
  const float d = lattice_value(permute(row1 + col1), ox - 1.0f, oy - 1.0f);
  const float sx = ox * ox * ox * (ox * (ox * 6.0f - 15.0f) + 10.0f);
  const float sy = oy * oy * oy * (oy * (oy * 6.0f - 15.0f) + 10.0f);
  const float near = a * (1.0f - sx) + b * sx;
  const float far = c * (1.0f - sx) + d * sx;
  return 2.3f * (near + (far - near) * sy);
}

// One octave along a row of the warp texture: columns shift .. shift + 255
// of the octave's lattice, all in row py.
[[gnu::noinline]] void add_octave(float* row, int shift, float py, float frequency, float amplitude) {
  for (int x = 0; x < kWarpColumns; ++x) {
    row[x] = row[x] + gradient_noise(float(shift + x) * frequency, py) * amplitude;
  }
}

// Row y of the warp texture of the given seed: six octaves, octave by octave
// so that the loop along the row vectorises.
void warp_row(float* row, uint32_t y, uint32_t seed) {
  for (int x = 0; x < kWarpColumns; ++x) row[x] = 0.0f;
  float frequency = 6.0f / float(kWarpColumns), amplitude = 0.8f;
  for (uint32_t k = 0; k < 6; ++k) {
    // The texture seeds are below 479, so the shifted column fits an int.
    add_octave(row, int(k * (seed + 7u)), float(k * (seed + 3u) + y) * frequency, frequency, amplitude);
    frequency = frequency * 2.0f;
    amplitude = amplitude * (k == 0 ? 1.0f : 0.5f);
  }
}

// The sum of the two warp textures (kWarpRows x kWarpColumns), the only way
// the rocks read them.
void warp_sum(float* sum, uint32_t seed1, uint32_t seed2) {
#pragma omp parallel for schedule(static)
  for (int y = 0; y < kWarpRows; ++y) {
    float second[kWarpColumns];
    float* row = sum + std::size_t(y) * kWarpColumns;
    warp_row(row, uint32_t(y), seed1);
    warp_row(second, uint32_t(y), seed2);
    for (int x = 0; x < kWarpColumns; ++x) row[x] = row[x] + second[x];
  }
}

// ---------------------------------------------------------------------------
// Rock shapes: the lowest of five planes a*x + b*y + c over the unit square.

struct Plane {
  float a, b, c;
};

struct Shape {
  Plane plane[5];
  float height(float x, float y) const {
    float h[5];
    for (int i = 0; i < 5; ++i) h[i] = plane[i].a * x + plane[i].b * y + plane[i].c;
    const auto low = [](float p, float q) { return p < q ? p : q; };
    return low(low(low(h[0], h[1]), low(h[2], h[3])), h[4]);
  }
};

struct Point3 {
  float x, y, z;
};

Plane plane_through(Point3 p, Point3 q, Point3 r) {
  const float d = p.x * (q.y - r.y) + q.x * (r.y - p.y) + r.x * (p.y - q.y);
  const float inverse = 1.0f / d;
  return Plane{(p.z * (q.y - r.y) + q.z * (r.y - p.y) + r.z * (p.y - q.y)) * inverse,
               (p.x * (q.z - r.z) + q.x * (r.z - p.z) + r.x * (p.z - q.z)) * inverse,
               (p.x * (q.y * r.z - r.y * q.z) + q.x * (r.y * p.z - p.y * r.z) + r.x * (p.y * q.z - q.y * p.z)) *
                   inverse};
}

Shape make_shape(uint32_t seed, float phase) {
  uint32_t state[12];
  state[0] = seed + 47u != 0u ? seed + 47u : hash_random_zero_replacement;
  for (int i = 1; i < 12; ++i) {
    state[i] = state[i - 1];
    xorshift32(state[i]);
  }
  const auto draw = [&](int i, float k) { return raw_draw(state[i]) * k; };
  constexpr float k01 = 0.1f * 0x1p-32f, k02 = 0.2f * 0x1p-32f, k08 = 0.8f * 0x1p-32f, k17 = 1.7f * 0x1p-32f;
  const float alpha = phase + draw(1, k01);
  const float angle[4] = {alpha + draw(2, k02), (alpha + 0.25f) + draw(3, k02), (alpha + 0.5f) + draw(4, k02),
                          (alpha + 0.75f) + draw(5, k02)};
  Point3 base[4];
  for (int i = 0; i < 4; ++i) {
    const float a = angle[i] - 0.25f, b = angle[i];
    const float s = 2.0f * (a - std::floor(a)) - 1.0f;
    const float t = 2.0f * (b - std::floor(b)) - 1.0f;
    base[i] = Point3{0.5f * ((4.0f * s) * (1.0f - std::fabs(s))) + 0.5f,
                     0.5f * ((-4.0f * t) * (1.0f - std::fabs(t))) + 0.5f, 0.0f};
  }
  const float w = 0.1f + draw(6, k08), w2 = 0.9f - draw(6, k08);
  const float v = 0.1f + draw(7, k08), v2 = 0.9f - draw(7, k08);
  const Point3 apex{v * (w * base[0].x + w2 * base[1].x) + v2 * (w * base[2].x + w2 * base[3].x),
                    v * (w * base[0].y + w2 * base[1].y) + v2 * (w * base[2].y + w2 * base[3].y), 2.0f};
  const bool up = unit_float(state[11]) < 0.5f;
  const Point3 t0{0.5f, up ? 1.0f : 0.0f, 0.3f + draw(8, k17)};
  const Point3 t1{up ? 0.0669873f : 0.9330127f, up ? 0.25f : 0.75f, 0.3f + draw(9, k17)};
  const Point3 t2{up ? 0.9330127f : 0.0669873f, up ? 0.25f : 0.75f, 0.3f + draw(10, k17)};
  Shape shape;
  for (int i = 0; i < 4; ++i) shape.plane[i] = plane_through(base[i], base[(i + 1) % 4], apex);
  shape.plane[4] = plane_through(t0, t1, t2);
  return shape;
}

// ---------------------------------------------------------------------------
// Sliding.

struct Context {
  uint32_t n;
  float world;
  float cells_per_unit;  // n / world
  float slope_scale;     // (n * 0.5) * height_scale / world
  float cell;            // world / n
  float friction, bounce;
};

struct TrailStore {
  uint32_t cell;
  float value;
};

struct Rock {
  float x, y, size, relative_size;
  float placed_x, placed_y;
  uint32_t seed;
};

Rock place(uint32_t slot, uint32_t batch_value, const DebrisParameters& p) {
  HashRandom random(fnv1a_words(slot, batch_value));
  Rock r;
  r.x = random.next_float() * p.world_size;
  r.y = random.next_float() * p.world_size;
  const float u3 = random.next_float(), u4 = random.next_float(), u5 = random.next_float(),
              u6 = random.next_float();
  // Scaling by 2^-32 is exact, so adding the scaled draws rounds as adding
  // the raw ones and scaling their sum.
  const float mean = (u3 + ((u4 + u5) + u6)) * 0.25f;
  const float mean_2 = mean * mean, mean_4 = mean_2 * mean_2;
  const float fraction = p.size_distribution != 0u ? mean_4 * mean_4 : u3;
  r.size = fraction * (p.max_size - p.min_size) + p.min_size;
  r.relative_size = r.size / p.max_size;
  r.placed_x = r.x;
  r.placed_y = r.y;
  r.seed = (random.next_uint() * hash_random_multiplier - 1u) & 0x7fffffffu;
  return r;
}

// The unit normal of (-gx, -gy, 1) when its squared length over- or
// underflows, or a slope is not finite: rescaled first, as the engine does.
[[gnu::cold]] void unusual_normal(float gx, float gy, float n[3]) {
  const float v[3] = {-gx, -gy, 1.0f};
  if (std::isnan(gx) || std::isnan(gy)) {
    n[0] = n[1] = n[2] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  float s[3];
  if (std::isinf(gx) || std::isinf(gy)) {
    for (int i = 0; i < 3; ++i) s[i] = std::isinf(v[i]) ? std::copysign(1.0f, v[i]) : std::copysign(0.0f, v[i]);
  } else {
    const int e = std::ilogb(std::fmax(std::fmax(std::fabs(v[0]), std::fabs(v[1])), 1.0f));
    for (int i = 0; i < 3; ++i) s[i] = std::ldexp(v[i], -e);
  }
  const float length = std::sqrt((s[0] * s[0] + s[1] * s[1]) + s[2] * s[2]);
  for (int i = 0; i < 3; ++i) n[i] = s[i] / length;
}

// One sliding rock. Stores into the trail are logged; of consecutive stores
// into one cell only the last can stand, so only it is kept.
struct Slider {
  float x, y, reach;
  float vx, vy, sx, sy, sz;
  TrailStore* log;
  uint32_t logged;

  // At rest where the rock was placed.
  void start(const Rock& rock, TrailStore* trail_log) {
    x = rock.x;
    y = rock.y;
    reach = larger(rock.size, 0.501f) * 1.5f + 1.5f;
    vx = vy = sx = sy = sz = 0.0f;
    log = trail_log;
    logged = 0;
  }

  // One step over h; false once the rock has left the world (it stays where
  // it left and stores no more) or come to rest (every later step would
  // repeat this one, storing the same value into the same cell).
  bool step(const Context& c, const float* h) {
    const float before[7] = {x, y, vx, vy, sx, sy, sz};
    const uint32_t n = c.n;
    const float k = c.cells_per_unit;
    const uint32_t cell = clamped_cell(y * k, n) * n + clamped_cell(x * k, n);
    const float trail = std::sqrt(vx * vx + vy * vy) * 0.001f;
    if (logged != 0 && log[logged - 1].cell == cell) {
      log[logged - 1].value = trail;
    } else {
      log[logged++] = TrailStore{cell, trail};
    }
    // Slope from the corners of a window around the rock.
    const float cx = x * k, cy = y * k;
    const uint32_t x0 = clamped_cell(cx - reach, n), x1 = clamped_cell(cx + reach, n);
    const uint32_t y0 = clamped_cell(cy - reach, n), y1 = clamped_cell(cy + reach, n);
    const float* r0 = h + std::size_t(y0) * n;
    const float* r1 = h + std::size_t(y1) * n;
    const float h00 = r0[x0], h01 = r0[x1], h10 = r1[x0], h11 = r1[x1];
    const float gx = ((h01 + h11) - (h00 + h10)) / float(x1 - x0 > 1u ? x1 - x0 : 1u) * c.slope_scale;
    const float gy = ((h10 + h11) - (h00 + h01)) / float(y1 - y0 > 1u ? y1 - y0 : 1u) * c.slope_scale;
    float normal[3];
    const float squared = (gx * gx + gy * gy) + 1.0f;
    if (squared <= std::numeric_limits<float>::max()) {
      const float root = std::sqrt(squared);
      normal[0] = -gx / root;
      normal[1] = -gy / root;
      normal[2] = 1.0f / root;
    } else {
      unusual_normal(gx, gy, normal);
    }
    const float s = std::sqrt(gx * gx + gy * gy);
    const float theta = std::atan(s);
    const float ux = s > 0.0f ? gx / s : 0.0f, uy = s > 0.0f ? gy / s : 0.0f;
    const float fall = kGravity * std::sin(theta) * kTimeStep;
    vx = vx - ux * fall;
    vy = vy - uy * fall;
    const float speed = std::sqrt(vx * vx + vy * vy);
    if (speed > 0.0f) {
      const float slowed = larger(0.0f, speed - c.friction * kGravity * std::cos(theta) * kTimeStep);
      vx = vx * slowed / speed;
      vy = vy * slowed / speed;
    }
    // Bounce when the last direction of travel runs into the surface.
    float mx = sx, my = sy, mz = sz;
    const float m_length = std::sqrt((mx * mx + my * my) + mz * mz);
    if (m_length > 0.0f) {
      mx = mx / m_length;
      my = my / m_length;
      mz = mz / m_length;
    }
    const float d = (mx * normal[0] + my * normal[1]) + mz * normal[2];
    if (d < 0.0f) {
      const float damp = (1.0f - c.bounce) * (1.0f + 0.75f * d);
      vx = damp * vx + c.bounce * (vx + (2.0f * d) * ux);
      vy = damp * vy + c.bounce * (vy + (2.0f * d) * uy);
    }
    // The velocity bent into the surface, carrying the full speed.
    const float along = (vx * normal[0] + vy * normal[1]) + 0.0f * normal[2];
    const float px = vx - along * normal[0], py = vy - along * normal[1], pz = 0.0f - along * normal[2];
    const float p_length = std::sqrt((px * px + py * py) + pz * pz);
    if (p_length == 0.0f) {
      sx = sy = sz = 0.0f;
    } else {
      const float stretch = std::sqrt(vx * vx + vy * vy) / p_length;
      sx = px * stretch;
      sy = py * stretch;
      sz = pz * stretch;
    }
    x = x + sx * kTimeStep / c.cell;
    y = y + sy * kTimeStep / c.cell;
    // A rock that left the world stays where it left and stores no more.
    if (x < 0.0f || y < 0.0f || x > c.world || y > c.world) return false;
    const float after[7] = {x, y, vx, vy, sx, sy, sz};
    return std::memcmp(before, after, sizeof before) != 0;
  }
};

// Slides rocks[0 .. count) for kSteps steps in lockstep: the steps of one rock
// are one long chain of dependent operations, and interleaving several rocks
// lets the core overlap their chains.
constexpr uint32_t kLanes = 8;

void slide(Rock* rocks, uint32_t count, const Context& c, const float* h, TrailStore* logs, uint32_t* logged) {
  Slider lanes[kLanes];
  bool moving[kLanes];
  for (uint32_t i = 0; i < count; ++i) {
    lanes[i].start(rocks[i], logs + std::size_t(i) * kSteps);
    moving[i] = true;
  }
  for (uint32_t step = 0; step < kSteps; ++step) {
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
      if (moving[i]) moving[i] = lanes[i].step(c, h);
      any = any || moving[i];
    }
    if (!any) break;
  }
  for (uint32_t i = 0; i < count; ++i) {
    rocks[i].x = lanes[i].x;
    rocks[i].y = lanes[i].y;
    logged[i] = lanes[i].logged;
  }
}

// ---------------------------------------------------------------------------
// Rendering.

// What every footprint cell of a rock needs.
struct Drawn {
  float cx, cy, r;          // centre and size in cells
  float start_x, start_y;   // footprint item 0
  uint32_t side, work_count;
  float base_height, strength;
  float gx, gy;             // terrain gradient under the rock
  float dx, dy, ex, ey;     // along and across the slope
  float along_bend, bend, lift;
  float warp_row_offset;
  float id;
  Shape a, b;
};

inline uint32_t footprint_cells(float cell_size) {
  const uint32_t s = kernel_math::clamped_count<uint32_t>(cell_size);
  return s < kMaxFootprintCells ? s : kMaxFootprintCells;
}

// Placement, render preparation and shapes of a rock that has slid; h is the
// terrain before the batch is drawn.
Drawn prepare(const Rock& rock, const DebrisParameters& p, const Context& c, const float* h, float scale) {
  Drawn w;
  const float k = c.cells_per_unit;
  w.cx = rock.x * k;
  w.cy = rock.y * k;
  w.r = k * rock.size;
  const uint32_t cells = footprint_cells(w.r);
  const uint64_t items = (3ull * cells + 1ull) * (3ull * cells + 1ull);
  const bool unmoved = rock.x == rock.placed_x && rock.y == rock.placed_y;
  w.work_count = p.render_all == 0 && unmoved ? 0u : (items < 0xFFFFFFFFull ? uint32_t(items) : 0xFFFFFFFFu);
  w.side = cells + 1u;
  const float half = float(w.side >> 1);
  w.start_x = w.cx - half;
  w.start_y = w.cy - half;

  // Five samples of a window one cell wider than the rock.
  const int64_t last = int64_t(c.n) - 1;
  const auto clamp = [last](int64_t v) { return v < 0 ? int64_t{0} : (v > last ? last : v); };
  const int64_t reach = int64_t{to_int32_saturated(w.r)} + 1;
  const int64_t ix = to_int32_saturated(w.cx), iy = to_int32_saturated(w.cy);
  const int64_t x0 = clamp(ix - reach), x1 = clamp(ix + reach), y0 = clamp(iy - reach), y1 = clamp(iy + reach);
  const auto at = [&](int64_t y, int64_t x) { return h[std::size_t(y) * c.n + std::size_t(x)]; };
  const float h00 = at(y0, x0), h01 = at(y0, x1), h10 = at(y1, x0), h11 = at(y1, x1);
  const float hc = at(clamp(iy), clamp(ix));
  const float slope_x = ((h01 + h11) - (h00 + h10)) * 0.5f / float(uint32_t(x1 - x0)) * 0.9f;
  const float slope_y = ((h10 + h11) - (h00 + h01)) * 0.5f / float(uint32_t(y1 - y0)) * 0.9f;
  float length = std::sqrt(slope_x * slope_x + slope_y * slope_y);
  w.gx = slope_x;
  w.gy = slope_y;
  if (length == 0.0f) {
    w.gx = 1e-24f;
    w.gy = 0.0f;
    length = 1e-24f;
  }
  const float twist = (h10 - h00) + (h01 - h00) - (h11 - h00);
  w.strength = ((0.3f - rock.relative_size * 0.1f) * w.r) * scale / (std::fabs(twist) * c.slope_scale * 0.16667f + 1.0f);
  const float top = larger(larger(larger(h00, h01), larger(h10, h11)), hc);
  const float bottom = smaller(smaller(smaller(h00, h01), smaller(h10, h11)), hc);
  const float mean = ((((h00 + h01) + h10) + h11) + hc) * 0.2f;
  w.base_height = hc - 0.25f * std::fabs(0.5f * (top + bottom) - mean);

  const float steep = length / scale;
  w.dx = w.gx / length;
  w.dy = w.gy / length;
  w.ex = -w.dy;
  w.ey = w.dx;
  w.along_bend = 1.0f + steep * 0.255f;
  w.bend = 1.0f - 1.0f / (1.0f + steep * 6.0f);
  w.lift = 1.0f + steep * 0.7f;
  uint32_t state = rock.seed != 0u ? rock.seed : hash_random_zero_replacement;
  w.warp_row_offset = unit_float(xorshift32(state)) * float(kWarpColumns);
  xorshift32(state);
  w.id = unit_float(xorshift32(state));
  w.a = make_shape(rock.seed, 0.0f);
  w.b = make_shape(rock.seed + 1234u, 0.1f);
  return w;
}

// The rock's height at footprint point (px, py).
inline float rock_height(const Drawn& w, float px, float py, const float* warp) {
  const float qx = std::floor(px) + 0.5f - w.cx, qy = std::floor(py) + 0.5f - w.cy;
  const float u = w.ex * qx + w.ey * qy;
  const float v = w.dx * qx + w.dy * qy;
  const float t = 0.5f - v * w.along_bend / w.r;
  const float vs = (0.5f - ((t * t - t) * w.bend + t)) * w.r;
  constexpr float top = float(kWarpColumns - 1), centre = float(kWarpColumns >> 1);
  const float tx = larger(smaller(u * top / w.r + centre, top), 0.0f);
  const float ty = larger(smaller(vs * top / w.r + centre, top), 0.0f);
  uint32_t row = uint32_t(ty + w.warp_row_offset), column = uint32_t(tx);
  row = row < 2u * kWarpColumns - 1u ? row : 2u * kWarpColumns - 1u;
  column = column < kWarpColumns - 1u ? column : kWarpColumns - 1u;
  const float warp_value = warp[std::size_t(row) * kWarpColumns + column];
  const float ox = u * w.ex + vs * w.dx, oy = u * w.ey + vs * w.dy;
  const float shrink = 1.2f / w.r;
  const float lx = 0.5f - ox * shrink, ly = 0.5f - oy * shrink;
  const float ha = w.a.height(lx, ly), hb = w.b.height(lx, ly);
  float f = ((ha + hb) + (ha < hb ? ha : hb)) * 0.22f;
  if (f < 0.0f) f = f > -1.0f ? f / (f + 1.0f) : -99999.9f;
  return w.base_height + ((f + warp_value * 0.025f) * w.lift) * w.strength + (ox * w.gx + oy * w.gy);
}

// Heights in the order of their float values, -0 below +0.
inline uint32_t order_key(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) != 0u ? ~b : (b | 0x80000000u);
}
inline uint64_t claim(float height, float id) {
  return (uint64_t{order_key(height)} << 32) | std::bit_cast<uint32_t>(id);
}

// The first row in [0, rows] whose footprint row start_y + row lies at or
// beyond y (rows when none does). The sum rises with the row, so a binary
// search is exact, rounding included.
inline uint64_t first_row_from(float start_y, float y, uint64_t rows) {
  uint64_t lo = 0, hi = rows;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (start_y + float(mid) >= y) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Draws the footprint cells of rocks[0 .. count) that lie in grid rows
// [band_begin, band_end). A cell takes a rock when the rock stands above the
// cell's height before the batch; among the rocks that do, the higher claim
// wins. `taken` marks the cells already taken in this batch.
void draw_band(uint32_t band_begin, uint32_t band_end, const Drawn* drawn, uint32_t count, const float* warp,
               uint32_t n, float* heights, float* ids, uint32_t* taken, uint32_t batch_mark) {
  const float grid = float(n);
  for (uint32_t rock = 0; rock < count; ++rock) {
    const Drawn& w = drawn[rock];
    const uint64_t rows = (uint64_t{w.work_count} + w.side - 1) / w.side;
    const uint64_t row_end = first_row_from(w.start_y, float(band_end), rows);
    for (uint64_t row = first_row_from(w.start_y, float(band_begin), rows); row < row_end; ++row) {
      const float py = w.start_y + float(row);
      const uint32_t y = uint32_t(py);
      const uint64_t first_item = row * w.side;
      for (uint32_t column = 0; column < w.side && first_item + column < w.work_count; ++column) {
        const float px = w.start_x + float(column);
        if (!(px >= 0.0f && px < grid)) continue;
        const float h = rock_height(w, px, py, warp);
        const std::size_t at = std::size_t(y) * n + uint32_t(px);
        const bool wins = taken[at] == batch_mark ? h == h && claim(h, w.id) > claim(heights[at], ids[at])
                                                   : h > heights[at];
        if (wins) {
          heights[at] = h;
          ids[at] = w.id;
          taken[at] = batch_mark;
        }
      }
    }
  }
}

}  // namespace

void simulate(const DebrisParameters& p, float* heights, float* rock_ids, float* rock_mask, float* speed_trail) {
  const uint32_t n = p.resolution;
  const std::size_t cells = std::size_t(n) * n;
  const float fn = float(n);
  Context c;
  c.n = n;
  c.world = p.world_size;
  c.cells_per_unit = fn / p.world_size;
  c.slope_scale = (fn * 0.5f) * p.height_scale / p.world_size;
  c.cell = p.world_size / fn;
  c.friction = p.friction;
  c.bounce = p.bounce;
  const float scale = p.world_size / (fn * p.height_scale);

  std::vector<float> warp(std::size_t(kWarpRows) * kWarpColumns);
  warp_sum(warp.data(), ((p.seed ^ 0x50C5D1Fu) * 16777619u) % 431u, ((p.seed ^ 0x40C5B8Cu) * 16777619u) % 479u);

#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < cells; ++i) rock_ids[i] = 0.0f;

  std::vector<uint32_t> taken(p.particle_count != 0 ? cells : 0, 0u);
  // Room for every step of every slot; only the logged part is read.
  const std::unique_ptr<TrailStore[]> trail_log(new TrailStore[std::size_t(kBatch) * kSteps]);
  std::vector<uint32_t> logged(kBatch);
  std::vector<Drawn> drawn(kBatch);
  const uint32_t bands = (n + kBandRows - 1) / kBandRows;

  uint32_t state = p.seed != 0u ? p.seed : hash_random_zero_replacement;
  uint32_t batch_mark = 0;
  for (uint64_t offset = 0; offset < p.particle_count; offset += kBatch) {
    const uint32_t count = uint32_t(p.particle_count - offset < kBatch ? p.particle_count - offset : kBatch);
    xorshift32(state);
    const uint32_t batch_value = (state * hash_random_multiplier - 1u) & 0x7fffffffu;
    ++batch_mark;

    // One parallel region a batch: threads waiting between regions would
    // spin against the thread that has work.
#pragma omp parallel
    {
      // Rocks slide independently over the terrain as the earlier batches
      // left it.
#pragma omp for schedule(dynamic, 1)
      for (uint32_t first = 0; first < count; first += kLanes) {
        const uint32_t lanes = count - first < kLanes ? count - first : kLanes;
        Rock rocks[kLanes];
        for (uint32_t i = 0; i < lanes; ++i) rocks[i] = place(first + i, batch_value, p);
        slide(rocks, lanes, c, heights, trail_log.get() + std::size_t(first) * kSteps, logged.data() + first);
        for (uint32_t i = 0; i < lanes; ++i) drawn[first + i] = prepare(rocks[i], p, c, heights, scale);
      }
      // The trail as a sequential run leaves it, slot after slot, while the
      // other threads draw.
#pragma omp single nowait
      for (uint32_t slot = 0; slot < count; ++slot) {
        const TrailStore* log = trail_log.get() + std::size_t(slot) * kSteps;
        for (uint32_t i = 0; i < logged[slot]; ++i) speed_trail[log[i].cell] = log[i].value;
      }
#pragma omp for schedule(dynamic, 1)
      for (uint32_t band = 0; band < bands; ++band) {
        const uint32_t band_end = band * kBandRows + kBandRows < n ? band * kBandRows + kBandRows : n;
        draw_band(band * kBandRows, band_end, drawn.data(), count, warp.data(), n, heights, rock_ids, taken.data(),
                  batch_mark);
      }
    }
  }

#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < cells; ++i) rock_mask[i] = rock_ids[i] > 0.0f ? 1.0f : 0.0f;
}

}  // namespace debris_reference
