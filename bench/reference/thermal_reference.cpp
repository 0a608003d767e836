/*
 * Runs one thermal erosion step on the CPU in two passes. The first loosens material, adds it to
 * the loose layer and records in drop_sum how much a cell offers downhill; the second works out
 * what arrives from the neighbours and writes next_heights and next_loose. The whole first pass
 * must finish before the second starts, because a gathering cell reads the loose layer and drop
 * sums of the adjacent rows. The finishing step also hands a tilt vector per cell from the first
 * pass to the second.
 */
#include "bench/reference/thermal_reference.hpp"

#include <bit>
#include <cmath>
#include <cstddef>

#include "device/kernel_math.hpp"

namespace thermal_reference {

namespace {

// Close to 1 / sqrt(2), it turns a diagonal height difference into a drop per cell width. More
// digits would change the results in their last bits.
constexpr float kDiagonal = 0.7071f;
constexpr float kMainFactor = 0.0044f;
constexpr float kFinishingFactor = std::bit_cast<float>(0x3B2D03D9u);

using kernel_math::larger;
using kernel_math::smaller;
inline float positive(float x) { return kernel_math::positive_part(x); }

struct Block {
  float UL, U, UR, L, C, R, DL, D, DR;
};

// The block around an interior cell at p.
inline Block interior_block(const float* p, std::ptrdiff_t cols) {
  return Block{p[-cols - 1], p[-cols], p[-cols + 1], p[-1], p[0], p[1], p[cols - 1], p[cols], p[cols + 1]};
}

// The block of any cell, the edge repeated beyond the field.
inline Block clamped_block(const float* h, int y, int x, int rows, int cols) {
  const std::ptrdiff_t u = y > 0 ? y - 1 : 0, d = y + 1 < rows ? y + 1 : rows - 1, r0 = y;
  const int l = x > 0 ? x - 1 : 0, r = x + 1 < cols ? x + 1 : cols - 1;
  const float* up = h + u * cols;
  const float* own = h + r0 * cols;
  const float* down = h + d * cols;
  return Block{up[l], up[x], up[r], own[l], own[x], own[r], down[l], down[x], down[r]};
}

// The block with every neighbour outside the field replaced by the cell.
inline Block inside_field(const Block& n, int y, int x, int rows, int cols) {
  // In the top row the clamped UL repeats L, whose drop would then count twice. The cell's own
  // height gives z - z = 0 instead, so nothing is offered across the border.
  const bool up = y > 0, down = y + 1 < rows, left = x > 0, right = x + 1 < cols;
  const float z = n.C;
  return Block{up && left ? n.UL : z,   up ? n.U : z,   up && right ? n.UR : z,
               left ? n.L : z,          z,              right ? n.R : z,
               down && left ? n.DL : z, down ? n.D : z, down && right ? n.DR : z};
}

struct Shape {
  float curvature, gx, gy, slope;
};

// The curvature weights add up to 1 (4/6 + 4/12), so a flat block gives about 0 and a peak a
// positive value. A ramp rising 1 per cell gives gx = (3 x 4 + 10 x 2) / 32 = 1. The steepest drop
// covers shapes whose gradient cancels: a lone peak of height 1 has g = 0 but slope 0.7.
inline Shape shape_of(const Block& n) {
  Shape s;
  s.curvature = n.C - ((((n.L + n.U) + n.D) + n.R) * 0.16666667f +
                       (((n.UL + n.UR) + n.DL) + n.DR) * 0.083333336f);
  s.gx = (3.0f * ((n.UR + n.DR) - (n.UL + n.DL)) + 10.0f * (n.R - n.L)) * 0.03125f;
  s.gy = (3.0f * ((n.DL + n.DR) - (n.UL + n.UR)) + 10.0f * (n.D - n.U)) * 0.03125f;
  const float g = std::sqrt(s.gx * s.gx + s.gy * s.gy);
  const float C = n.C;
  const float diagonal = larger(larger(C - n.UL, C - n.UR), larger(C - n.DL, C - n.DR));
  const float orthogonal = larger(larger(C - n.U, C - n.L), larger(C - n.R, C - n.D));
  s.slope = larger(g, 0.7f * positive(larger(diagonal * kDiagonal, orthogonal)));
  return s;
}

// Loosens material at cell c with scaled slope s; returns nothing, updates
// loose and loosened.
inline void weather(const Fields& f, const StepConstants& k, std::ptrdiff_t c, float s, float curvature,
                    float factor) {
  const float q = curvature * k.reciprocal;
  const float base = 1.0f - k.k1;
  const float bent = (base + 1.6f * k.k1) * (1.0f + (q * k.k1) * (13.0f * k.k1 + 7.0f));
  const float f_ = q > 0.0f ? bent : base;
  const float rate = s > k.talus_threshold ? base + k.k2 * (f_ * s - base) : 0.0f;
  // The amount reaches zero once the loose layer is about 6.7 cell sizes thick (1 / 0.15), and it
  // is capped at s * height_scale, the slope in height units.
  const float amount = smaller((rate * k.height_scale) * (k.weathering_rate * factor) *
                                   positive(1.0f - (f.loose[c] * 0.15f) * k.reciprocal),
                               s * k.height_scale);
  f.loose[c] += amount;
  f.loosened[c] += amount;
}

// Share of a neighbour's offer that arrives, for its drop d towards the cell.
inline float share(float d, float neighbour_loose, float offered) {
  // A drop of 2 out of 8 offered, with 4 loose, gives 2 x 4 / 8 = 1. The division runs before the
  // test, which avoids a branch; with nothing offered its result is discarded.
  const float part = (d * smaller(neighbour_loose, offered)) / offered;
  return offered > 0.0f ? part : 0.0f;
}

// The new height and loose layer of cell c from what arrived.
inline void settle(const Fields& f, const StepConstants& k, std::ptrdiff_t c, float in, float relaxation) {
  const float lying = f.loose[c];
  // A cell gives up at most its loose layer. With in = 3, no removal, 2 lying, 5 offered and
  // relaxation 0.2, delta is (3 - 2) x 0.2 = 0.2. Height and loose layer move by the same delta,
  // so the ground under the loose layer keeps its level.
  const float delta = (in * (1.0f - k.removal_strength) + -smaller(lying, f.drop_sum[c])) * relaxation;
  f.next_heights[c] = f.heights[c] + delta;
  f.next_loose[c] = lying + delta;
}

// Calls edge(x) for the cells of row y with a neighbour outside the field and
// inner(x) for the others, in a loop the compiler vectorises.
template <typename Edge, typename Inner>
inline void for_row(int y, int rows, int cols, Edge&& edge, Inner&& inner) {
  // Fewer than three columns leave no interior cell. A single column would otherwise reach edge(0)
  // twice, and weathering, which adds in place, would count double.
  if (y == 0 || y == rows - 1 || cols < 3) {
    for (int x = 0; x < cols; ++x) edge(x);
    return;
  }
  edge(0);
#pragma omp simd
  for (int x = 1; x < cols - 1; ++x) inner(x);
  edge(cols - 1);
}

// ---- main step ---------------------------------------------------------

inline void main_weather(const Fields& f, const StepConstants& k, int y, int x, const Block& n,
                         const Block& m) {
  const std::ptrdiff_t c = std::ptrdiff_t{y} * f.cols + x;
  const Shape shape = shape_of(n);
  weather(f, k, c, shape.slope * k.reciprocal, shape.curvature, kMainFactor);
  const float z = n.C;
  float sum = 0.0f;
  sum += positive((z - m.UL) * kDiagonal);
  sum += positive((z - m.U) * 1.0f);
  sum += positive((z - m.UR) * kDiagonal);
  sum += positive((z - m.L) * 1.0f);
  sum += positive((z - m.R) * 1.0f);
  sum += positive((z - m.DL) * kDiagonal);
  sum += positive((z - m.D) * 1.0f);
  sum += positive((z - m.DR) * kDiagonal);
  // Zero on shallow slopes works in both directions: settle takes nothing from this cell, and
  // share passes nothing on to its neighbours.
  f.drop_sum[c] = shape.slope > k.drop_threshold ? sum : 0.0f;
}

void main_weather_row(const Fields& f, const StepConstants& k, int y) {
  const int rows = f.rows, cols = f.cols;
  const float* row = f.heights + std::ptrdiff_t{y} * cols;
  for_row(
      y, rows, cols,
      [&](int x) {
        const Block n = clamped_block(f.heights, y, x, rows, cols);
        main_weather(f, k, y, x, n, inside_field(n, y, x, rows, cols));
      },
      [&](int x) {
        const Block n = interior_block(row + x, cols);
        main_weather(f, k, y, x, n, n);
      });
}

void main_gather_row(const Fields& f, const StepConstants& k, int y) {
  const std::ptrdiff_t start = std::ptrdiff_t{y} * f.cols, w = f.cols;
  const float* h = f.heights;
  const float* lying = f.loose;
  const float* offered = f.drop_sum;
  // Border cells take in nothing here, yet settle still removes what they offered.
  for_row(
      y, f.rows, f.cols, [&](int x) { settle(f, k, start + x, 0.0f, 0.2f); },
      [&](int x) {
        const std::ptrdiff_t c = start + x;
        const float z = h[c];
        float in = 0.0f;
        // Repeats the drop that the neighbour added to its own drop_sum. Heights do not change
        // between the passes, so the share handed out here matches what settle takes from that
        // neighbour.
        const auto take = [&](std::ptrdiff_t n, float g) {
          in += share(positive((h[n] - z) * g), lying[n], offered[n]);
        };
        take(c - w - 1, kDiagonal);
        take(c - 1, 1.0f);
        take(c + w - 1, kDiagonal);
        take(c - w, 1.0f);
        take(c + w, 1.0f);
        take(c - w + 1, kDiagonal);
        take(c + 1, 1.0f);
        take(c + w + 1, kDiagonal);
        settle(f, k, c, in, 0.2f);
      });
}

// ---- finishing step ----------------------------------------------------

// Finishing weathering of cell (y, x); interior cells also shed by their
// drops measured against their own tilt.
template <bool Interior>
inline void finishing_weather(const Fields& f, float* tilt_x, float* tilt_y, const StepConstants& k, int y,
                              int x, const Block& n) {
  const std::ptrdiff_t c = std::ptrdiff_t{y} * f.cols + x;
  const Shape shape = shape_of(n);
  const float s = shape.slope * k.reciprocal;
  const float t = k.talus_threshold;
  const float r = t / s;  // used only where s > t/2 >= 0
  // With t = 0.5, s = 0.4 gives m = 1.25, while s = 1 gives 0.5 cubed = 0.125, so the tilt shrinks
  // quickly above the threshold.
  const float m = r * (s > t ? r * r : 1.0f);
  const bool tilted = s > t * 0.5f;
  const float vx = tilted ? shape.gx * m : 0.0f;
  const float vy = tilted ? shape.gy * m : 0.0f;
  tilt_x[c] = vx;
  tilt_y[c] = vy;
  weather(f, k, c, s, shape.curvature, kFinishingFactor);
  float sum = 0.0f;
  if constexpr (Interior) {
    const float z = n.C;
    // Only the part of a drop beyond the tilt counts: with z = 10, L = 7, vx = 2 and vy = 0, the
    // cell offers 10 - 7 - 2 = 1 to its left. Border cells skip this and offer 0.
    sum += positive(((z - n.UL) + (-1.0f * vx + -1.0f * vy)) * kDiagonal);
    sum += positive(((z - n.L) + (-1.0f * vx + 0.0f * vy)) * 1.0f);
    sum += positive(((z - n.DL) + (-1.0f * vx + 1.0f * vy)) * kDiagonal);
    sum += positive(((z - n.U) + (0.0f * vx + -1.0f * vy)) * 1.0f);
    sum += positive(((z - n.D) + (0.0f * vx + 1.0f * vy)) * 1.0f);
    sum += positive(((z - n.UR) + (1.0f * vx + -1.0f * vy)) * kDiagonal);
    sum += positive(((z - n.R) + (1.0f * vx + 0.0f * vy)) * 1.0f);
    sum += positive(((z - n.DR) + (1.0f * vx + 1.0f * vy)) * kDiagonal);
  }
  f.drop_sum[c] = sum;
}

void finishing_weather_row(const Fields& f, float* tilt_x, float* tilt_y, const StepConstants& k, int y) {
  const int rows = f.rows, cols = f.cols;
  const float* row = f.heights + std::ptrdiff_t{y} * cols;
  for_row(
      y, rows, cols,
      [&](int x) {
        finishing_weather<false>(f, tilt_x, tilt_y, k, y, x, clamped_block(f.heights, y, x, rows, cols));
      },
      [&](int x) { finishing_weather<true>(f, tilt_x, tilt_y, k, y, x, interior_block(row + x, cols)); });
}

void finishing_gather_row(const Fields& f, const float* tilt_x, const float* tilt_y, const StepConstants& k,
                          int y) {
  const std::ptrdiff_t start = std::ptrdiff_t{y} * f.cols, w = f.cols;
  const float* h = f.heights;
  const float* lying = f.loose;
  const float* offered = f.drop_sum;
  for_row(
      y, f.rows, f.cols, [&](int x) { settle(f, k, start + x, 0.0f, 0.14f); },
      [&](int x) {
        const std::ptrdiff_t c = start + x;
        const float z = h[c];
        float in = 0.0f;
        const auto take = [&](std::ptrdiff_t n, float dx, float dy, float g) {
          // Uses the neighbour's tilt, not the cell's, so that e equals the term the neighbour
          // summed. A left neighbour at 10 with tilt_x = -2 above a cell at 7 gives 10 - (7 + 2) =
          // 1.
          const float e = h[n] - (z + (dx * tilt_x[n] + dy * tilt_y[n]));
          in += share(positive(e * g), lying[n], offered[n]);
        };
        take(c - w - 1, -1.0f, -1.0f, kDiagonal);
        take(c - 1, -1.0f, 0.0f, 1.0f);
        take(c + w - 1, -1.0f, 1.0f, kDiagonal);
        take(c - w, 0.0f, -1.0f, 1.0f);
        take(c + w, 0.0f, 1.0f, 1.0f);
        take(c - w + 1, 1.0f, -1.0f, kDiagonal);
        take(c + 1, 1.0f, 0.0f, 1.0f);
        take(c + w + 1, 1.0f, 1.0f, kDiagonal);
        settle(f, k, c, in, 0.14f);
      });
}

}  // namespace

void main_step(const Fields& f, const StepConstants& k) {
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, 8)
    for (int y = 0; y < f.rows; ++y) main_weather_row(f, k, y);
#pragma omp for schedule(dynamic, 8)
    // The loop above ends in an implicit barrier. With nowait, this one could read loose layers
    // and drop sums of rows not yet weathered.
    for (int y = 0; y < f.rows; ++y) main_gather_row(f, k, y);
  }
}

// Both tilt arrays need rows x cols floats. The first loop overwrites them completely before the
// second reads them, so their contents on entry do not matter.
void finishing_step(const Fields& f, float* tilt_x, float* tilt_y, const StepConstants& k) {
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, 8)
    for (int y = 0; y < f.rows; ++y) finishing_weather_row(f, tilt_x, tilt_y, k, y);
#pragma omp for schedule(dynamic, 8)
    for (int y = 0; y < f.rows; ++y) finishing_gather_row(f, tilt_x, tilt_y, k, y);
  }
}

}  // namespace thermal_reference
