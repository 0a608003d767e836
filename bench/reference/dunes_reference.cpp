#include "bench/reference/dunes_reference.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/hash_random.hpp"
#include "device/kernel_math.hpp"

namespace dunes_reference {

namespace {

using kernel_math::larger;
using kernel_math::positive_part;
using kernel_math::smaller;

constexpr int kWalkSteps = 16;
constexpr int kHops = 16;
constexpr float kDiagonal = 0.7071f;

// ---- shelter walk ------------------------------------------------------

// A coordinate in [0, extent] moved by at most about one cell, plus one
// extent, back into [0, extent): at most two extents come off, each exactly;
// NaN gives 0.
inline float wrap_short(float shifted, float extent) {
  const float once = shifted >= extent ? shifted - extent : shifted;
  const float two_extents = extent + extent;
  const float wrapped = shifted >= two_extents ? shifted - two_extents : once;
  return wrapped >= 0.0f && wrapped < extent ? wrapped : 0.0f;
}

// ---- lift --------------------------------------------------------------

// fmod(shifted, extent) for a hop of any length: one subtraction for the
// hops that stay within an extent (all of them on wide levels), fmod for
// the rest; what still falls outside [0, extent) becomes 0.
inline float wrap(float shifted, float extent) {
  const float once = shifted >= extent ? shifted - extent : shifted;
  if (once >= 0.0f && once < extent) return once;
  const float r = std::fmod(shifted, extent);
  const float positive = r < 0.0f ? r + extent : r;
  return positive >= 0.0f && positive < extent ? positive : 0.0f;
}

// The grains of one row, one lane per cell: their hops are chains of
// dependent loads, and taking a row's chains hop by hop side by side lets
// them run in vector lanes and overlap. A lane's grain lands where its hops
// end; `amount` 0 lifts nothing.
struct RowGrains {
  explicit RowGrains(int cols)
      : amount(cols),
        px(cols),
        py(cols),
        hop_length(cols),
        jx(cols),
        jy(cols),
        long_hop(cols),
        cell(cols),
        active(cols),
        odd(cols) {}
  std::vector<float> amount, px, py, hop_length, jx, jy, long_hop;
  std::vector<std::int32_t> cell, active, odd;
};

// Each cell's lifted amount and its grain's start, from the cell's random
// values (drawn for every cell, used for the lifting ones).
void start_grains(const Wind& w, const float* sand, const float* exposure, float full_lift, std::uint32_t iteration,
                  int y, RowGrains& g) {
  const auto width = static_cast<std::uint32_t>(w.cols);
  const std::uint32_t seed_offset = width * static_cast<std::uint32_t>(w.rows) * iteration;
  const std::int32_t row_start = y * w.cols;
  float* amount = g.amount.data();
  float* px = g.px.data();
  float* py = g.py.data();
  float* hop_length = g.hop_length.data();
  float* jx = g.jx.data();
  float* jy = g.jy.data();
  float* long_hop = g.long_hop.data();
  std::int32_t* cell = g.cell.data();
  std::int32_t* active = g.active.data();
#pragma omp simd simdlen(16)
  for (int x = 0; x < w.cols; ++x) {
    const std::int32_t c = row_start + x;
    // Bare or sheltered cells lift nothing.
    const float lifted = smaller(sand[c], positive_part(full_lift * exposure[c]));
    amount[x] = lifted;
    active[x] = lifted != 0.0f;
    HashRandom random(static_cast<std::uint32_t>(c) + seed_offset);
    const float u1 = random.next_float();
    const float u2 = random.next_float();
    const float u3 = random.next_float();
    const float u4 = random.next_float();
    const float u5 = random.next_float();
    const float u6 = random.next_float();
    hop_length[x] = 0.4f + 0.6f * u1;
    // Both components are multiples of 2^-32 in [-0.5, 0.5]: the squared
    // length is 0 (the zero vector stays zero) or a normal float.
    const float vx = u2 - 0.5f, vy = u3 - 0.5f;
    const float squared = vx * vx + vy * vy;
    const bool plain = squared >= std::numeric_limits<float>::min();
    const float root = std::sqrt(squared);
    jx[x] = 0.25f * (plain ? vx / root : vx);
    jy[x] = 0.25f * (plain ? vy / root : vy);
    px[x] = static_cast<float>(x) + 0.99f * u4;
    py[x] = static_cast<float>(y) + 0.99f * u5;
    long_hop[x] = 20.0f * u6;
    cell[x] = c;
  }
}

// Up to 16 hops of the row's active grains; a grain stops once a hop started
// from a cell not fully exposed.
void hop_grains(const Wind& w, const float* exposure, RowGrains& g) {
  const std::int32_t width = w.cols;
  const float fw = static_cast<float>(w.cols), fh = static_cast<float>(w.rows);
  float* px = g.px.data();
  float* py = g.py.data();
  const float* hop_length = g.hop_length.data();
  const float* jx = g.jx.data();
  const float* jy = g.jy.data();
  const float* long_hop = g.long_hop.data();
  std::int32_t* cell = g.cell.data();
  std::int32_t* active = g.active.data();
  std::int32_t* odd = g.odd.data();
  for (int hop = 0; hop < kHops; ++hop) {
    int live = 0;
    int any_odd = 0;
#pragma omp simd simdlen(16) reduction(+ : live) reduction(| : any_odd)
    for (int x = 0; x < w.cols; ++x) {
      if (active[x]) {
        const std::int32_t c = cell[x];
        const float e = exposure[c];
        // A hop that starts fully sheltered is carried further by the lee
        // eddy.
        const float stretch = e == 0.0f ? long_hop[x] : 1.0f;
        const float sx = (w.dir_x[c] * hop_length[x] + jx[x]) * stretch;
        const float sy = (w.dir_y[c] * hop_length[x] + jy[x]) * stretch;
        const float shifted_x = (px[x] + sx) + fw;
        const float shifted_y = (py[x] + sy) + fh;
        // One extent off is the whole wrap of every hop shorter than the
        // level; the others keep their shifted position for wrap() below.
        const float once_x = shifted_x >= fw ? shifted_x - fw : shifted_x;
        const float once_y = shifted_y >= fh ? shifted_y - fh : shifted_y;
        const bool done = once_x >= 0.0f && once_x < fw && once_y >= 0.0f && once_y < fh;
        px[x] = done ? once_x : shifted_x;
        py[x] = done ? once_y : shifted_y;
        const std::int32_t ix = static_cast<std::int32_t>(done ? once_x : 0.0f);
        const std::int32_t iy = static_cast<std::int32_t>(done ? once_y : 0.0f);
        cell[x] = width * iy + ix;
        odd[x] = !done;
        any_odd |= !done;
        const bool on = !(e < 1.0f);
        active[x] = on;
        live += on;
      }
    }
    if (any_odd)
      for (int x = 0; x < w.cols; ++x)
        if (odd[x]) {
          px[x] = wrap(px[x], fw);
          py[x] = wrap(py[x], fh);
          cell[x] = width * static_cast<std::int32_t>(py[x]) + static_cast<std::int32_t>(px[x]);
          odd[x] = 0;
        }
    if (live == 0) break;
  }
}

// Moves each lifting cell's amount from the cell to the four cells around
// where its grain landed, in cell order. With other threads depositing into
// the same array the adds are atomic.
template <bool Shared>
void deposit_grains(const Wind& w, int y, const RowGrains& g, float* delta) {
  const auto width = static_cast<std::uint32_t>(w.cols);
  const auto height = static_cast<std::uint32_t>(w.rows);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  const auto add = [&](std::uint32_t index, float value) {
    if constexpr (Shared) {
#pragma omp atomic
      delta[index] += value;
    } else {
      delta[index] += value;
    }
  };
  for (int x = 0; x < w.cols; ++x) {
    const float amount = g.amount[x];
    if (amount == 0.0f) continue;
    add(static_cast<std::uint32_t>(y) * width + static_cast<std::uint32_t>(x), -amount);
    // The landing spread over the four cells around it (centres at +0.5),
    // clamped to the grid.
    const float qx = g.px[x] - 0.5f, qy = g.py[x] - 0.5f;
    const float fx0 = smaller(larger(std::floor(qx), 0.0f), fw);
    const float fy0 = smaller(larger(std::floor(qy), 0.0f), fh);
    const std::uint32_t ix = std::min(static_cast<std::uint32_t>(fx0), width - 2u);
    const std::uint32_t iy = std::min(static_cast<std::uint32_t>(fy0), height - 2u);
    const float fx = smaller(positive_part(qx - static_cast<float>(ix)), 1.0f);
    const float fy = smaller(positive_part(qy - static_cast<float>(iy)), 1.0f);
    const std::uint32_t b = iy * width + ix;
    add(b, amount * (1.0f - fx) * (1.0f - fy));
    add(b + 1u, amount * fx * (1.0f - fy));
    add(b + width, amount * (1.0f - fx) * fy);
    add(b + width + 1u, amount * fx * fy);
  }
}

// ---- avalanche sweep ---------------------------------------------------

// Share of a neighbour at height n below a cell at height h.
inline float share(float h, float n, float weight, float threshold) {
  const float drop = (h - n) * weight;
  const float excess = drop > threshold ? drop : 0.0f;
  return 0.4f * positive_part(excess - threshold) + 0.6f * positive_part(excess);
}

// What a neighbour with the given share receives of out; the fraction
// share / total first where the plain product over- or underflows.
inline float transfer(float s, float out, float total) {
  const float given = s * out * (1.0f / total);
  return std::fabs(given) < std::numeric_limits<float>::infinity() ? given : s / total * out;
}

inline bool inside(int y, int x, int dy, int dx, int rows, int cols) {
  return !(x == 0 && dx < 0) && !(y == 0 && dy < 0) && !(x + 1 >= cols && dx > 0) && !(y + 1 >= rows && dy > 0);
}

// Cell (y, x)'s outflow and the sum of its neighbours' shares. The shares
// are taken column by column, the engine's order for largest and total.
template <bool Border>
inline void outflow_cell(const float* surface, const float* sand, int rows, int cols, int y, int x, float threshold,
                         float* out, float* total) {
  const std::ptrdiff_t c = std::ptrdiff_t{y} * cols + x;
  const float h = surface[c];
  float largest = 0.0f;
  float sum = 0.0f;
  const auto take = [&](int dx, int dy, float weight) {
    float s = 0.0f;
    if (!Border || inside(y, x, dy, dx, rows, cols)) s = share(h, surface[c + dy * cols + dx], weight, threshold);
    largest = larger(largest, s);
    sum = sum + s;
  };
  take(-1, -1, kDiagonal);
  take(-1, 0, 1.0f);
  take(-1, 1, kDiagonal);
  take(0, -1, 1.0f);
  take(0, 1, 1.0f);
  take(1, -1, kDiagonal);
  take(1, 0, 1.0f);
  take(1, 1, kDiagonal);
  out[c] = sum > 0.0f ? smaller(largest / (largest / sum + 1.0f), sand[c]) : 0.0f;
  total[c] = sum;
}

// Cell (y, x)'s net change: what its upper neighbours give it and its own
// outflow, summed in cell order.
template <bool Border>
inline void inflow_cell(const float* surface, const float* out, const float* total, int rows, int cols, int y, int x,
                        float threshold, float* delta) {
  const std::ptrdiff_t c = std::ptrdiff_t{y} * cols + x;
  const float h = surface[c];
  float sum = 0.0f;
  const auto take = [&](int dx, int dy, float weight) {
    if (Border && !inside(y, x, dy, dx, rows, cols)) return;
    const std::ptrdiff_t n = c + dy * cols + dx;
    const float t = total[n];
    const float s = share(surface[n], h, weight, threshold);
    sum = t > 0.0f && s > 0.0f ? sum + transfer(s, out[n], t) : sum;
  };
  take(-1, -1, kDiagonal);
  take(0, -1, 1.0f);
  take(1, -1, kDiagonal);
  take(-1, 0, 1.0f);
  const float own = out[c];
  sum = own != 0.0f ? sum + -own : sum;
  take(1, 0, 1.0f);
  take(-1, 1, kDiagonal);
  take(0, 1, 1.0f);
  take(1, 1, kDiagonal);
  delta[c] = sum;
}

// Calls cell(border, x) for every cell of row y, the interior ones in a
// loop the compiler vectorises.
template <typename Cell>
inline void for_row(int y, int rows, int cols, Cell&& cell) {
  if (y == 0 || y == rows - 1 || cols < 3) {
    for (int x = 0; x < cols; ++x) cell(std::true_type{}, x);
    return;
  }
  cell(std::true_type{}, 0);
#pragma omp simd simdlen(16)
  for (int x = 1; x < cols - 1; ++x) cell(std::false_type{}, x);
  cell(std::true_type{}, cols - 1);
}

// 1 / total of the rows around the one being summed: a cell's reciprocal
// serves up to eight neighbours, and a row's is worked out once for the
// consecutive rows of a thread's chunk.
class RowReciprocals {
 public:
  RowReciprocals(const float* total, int cols) : total_(total), cols_(cols), rows_(3 * std::size_t(cols)) {}

  const float* row(int y) {
    const int slot = y % 3;
    float* r = rows_.data() + std::ptrdiff_t{slot} * cols_;
    if (held_[slot] != y) {
      const float* t = total_ + std::ptrdiff_t{y} * cols_;
#pragma omp simd simdlen(16)
      for (int x = 0; x < cols_; ++x) r[x] = 1.0f / t[x];
      held_[slot] = y;
    }
    return r;
  }

 private:
  const float* total_;
  int cols_;
  std::vector<float> rows_;
  int held_[3] = {-1, -1, -1};
};

// The net change of interior cell c with the plain product share x out x
// (1 / total) for every upper neighbour; r_up, r_own and r_down are the
// reciprocals of the totals of its three rows at its column. A product that
// over- or underflows (inf or NaN) leaves the sum not finite.
inline float interior_inflow(const float* surface, const float* out, const float* total, std::ptrdiff_t c,
                             std::ptrdiff_t w, const float* r_up, const float* r_own, const float* r_down,
                             float threshold) {
  const float h = surface[c];
  float sum = 0.0f;
  const auto take = [&](std::ptrdiff_t n, float reciprocal, float weight) {
    const float s = share(surface[n], h, weight, threshold);
    const float given = s * out[n] * reciprocal;
    sum = total[n] > 0.0f && s > 0.0f ? sum + given : sum;
  };
  take(c - w - 1, r_up[-1], kDiagonal);
  take(c - w, r_up[0], 1.0f);
  take(c - w + 1, r_up[1], kDiagonal);
  take(c - 1, r_own[-1], 1.0f);
  const float own = out[c];
  sum = own != 0.0f ? sum + -own : sum;
  take(c + 1, r_own[1], 1.0f);
  take(c + w - 1, r_down[-1], kDiagonal);
  take(c + w, r_down[0], 1.0f);
  take(c + w + 1, r_down[1], kDiagonal);
  return sum;
}

// The net changes of row y, the interior cells in vector lanes; a row with
// a sum that is not finite is summed again cell by cell with transfer()'s
// fallback, which gives every other row's sums unchanged.
void inflow_row(const float* surface, const float* out, const float* total, int rows, int cols, int y, float threshold,
                RowReciprocals& reciprocals, float* delta) {
  if (y == 0 || y == rows - 1 || cols < 3) {
    for (int x = 0; x < cols; ++x) inflow_cell<true>(surface, out, total, rows, cols, y, x, threshold, delta);
    return;
  }
  inflow_cell<true>(surface, out, total, rows, cols, y, 0, threshold, delta);
  inflow_cell<true>(surface, out, total, rows, cols, y, cols - 1, threshold, delta);
  const float* r_up = reciprocals.row(y - 1);
  const float* r_own = reciprocals.row(y);
  const float* r_down = reciprocals.row(y + 1);
  const std::ptrdiff_t start = std::ptrdiff_t{y} * cols;
  int any_odd = 0;
#pragma omp simd simdlen(16) reduction(| : any_odd)
  for (int x = 1; x < cols - 1; ++x) {
    const float sum = interior_inflow(surface, out, total, start + x, cols, r_up + x, r_own + x, r_down + x, threshold);
    delta[start + x] = sum;
    any_odd |= !(std::fabs(sum) < std::numeric_limits<float>::infinity());
  }
  if (any_odd)
    for (int x = 1; x < cols - 1; ++x) inflow_cell<false>(surface, out, total, rows, cols, y, x, threshold, delta);
}

}  // namespace

void wind_exposure(const Wind& w, const float* surface, float unit_rise, float* exposure) {
  const float exposed_rise = 0.1f * unit_rise;
  const float sheltered_rise = 0.27f * unit_rise;
  const float ramp = (0.27f - 0.1f) * unit_rise;
  const float fw = static_cast<float>(w.cols), fh = static_cast<float>(w.rows);
  const int width = w.cols;
#pragma omp parallel for schedule(dynamic, 4)
  for (int y = 0; y < w.rows; ++y) {
    // The walks of a row side by side in vector lanes.
#pragma omp simd simdlen(16)
    for (int x = 0; x < width; ++x) {
      const int start = y * width + x;
      const float h0 = surface[start];
      float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      int c = start;
      float rise = 0.0f;
#pragma GCC unroll 16
      for (int s = 1; s <= kWalkSteps; ++s) {
        px = wrap_short((px + -w.dir_x[c]) + fw, fw);
        py = wrap_short((py + -w.dir_y[c]) + fh, fh);
        c = width * static_cast<int>(py) + static_cast<int>(px);
        rise = larger(rise, (surface[c] - h0) / static_cast<float>(s));
      }
      const float t = larger(smaller(rise, sheltered_rise), exposed_rise);
      exposure[start] = 1.0f - (t - exposed_rise) / ramp;
    }
  }
}

void lift(const Wind& w, const float* sand, const float* exposure, float unit_rise, std::uint32_t iteration,
          float* sand_delta) {
  const float full_lift = 0.5f * unit_rise;
#pragma omp parallel
  {
    RowGrains grains(w.cols);
    const bool shared = omp_get_num_threads() > 1;
#pragma omp for schedule(dynamic, 4)
    for (int y = 0; y < w.rows; ++y) {
      start_grains(w, sand, exposure, full_lift, iteration, y, grains);
      hop_grains(w, exposure, grains);
      if (shared)
        deposit_grains<true>(w, y, grains, sand_delta);
      else
        deposit_grains<false>(w, y, grains, sand_delta);
    }
  }
}

void avalanche_sweep(int rows, int cols, const float* surface, const float* sand, float threshold, float* out,
                     float* total, float* sand_delta) {
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, 4)
    for (int y = 0; y < rows; ++y)
      for_row(y, rows, cols, [&](auto border, int x) {
        outflow_cell<decltype(border)::value>(surface, sand, rows, cols, y, x, threshold, out, total);
      });
    RowReciprocals reciprocals(total, cols);
#pragma omp for schedule(dynamic, 4)
    for (int y = 0; y < rows; ++y) inflow_row(surface, out, total, rows, cols, y, threshold, reciprocals, sand_delta);
  }
}

}  // namespace dunes_reference
