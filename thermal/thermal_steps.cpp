// The step kernels of thermal erosion: weathering, outflow and gather, in a
// main form and a finishing form for the late steps of the top level. Each
// form runs as two launches: weathering with outflow, then gather, each over
// the interior cells and then the border ring.
//
// Compiled once per instruction-set level (device/kernel_variants.hpp):
// everything here has internal linkage except the level's table at the end.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "thermal/step_kernels.hpp"

namespace thermal {

namespace {

constexpr float kDiagonalWeight = 0.7071f;
constexpr float kMainWeatheringFactor = 0.0044f;
// Close to 0.6 x 0.0044; the bit pattern pins the exact single-precision value.
constexpr float kFinishingWeatheringFactor = std::bit_cast<float>(0x3B2D03D9u);
constexpr float kMainRelaxation = 0.2f;
constexpr float kFinishingRelaxation = 0.14f;

// Weathering rate of a cell with scaled slope s and scaled curvature q.
// Written as selects so that the interior kernels vectorise.
inline float weathering_rate_at(float s, float q, float c, float k1, float k2) {
  const float base = 1.0f - k1;
  const float f = q > 0.0f ? (base + 1.6f * k1) * (1.0f + (q * k1) * (13.0f * k1 + 7.0f)) : base;
  const float rate = base + k2 * (f * s - base);
  return s > c ? rate : 0.0f;
}

// Material loosened at a cell; a thick loose cover protects the ground below.
inline float loosened_amount(float rate, float s, float loose, float b, float inv_b,
                             float weathering_rate, float factor) {
  const float amount = (rate * b) * (weathering_rate * factor) *
                       positive_part(1.0f - (loose * 0.15f) * inv_b);
  return smaller(amount, s * b);
}

using kernel_math::cells_of;

// Weighted drop from a cell at height z to a neighbour at height n; never negative.
inline float drop_to(float z, float n, float w) { return positive_part((z - n) * w); }

// Share of a neighbour's offer that arrives, for the neighbour's drop d towards
// the cell. A neighbour that offers nothing adds +0, which leaves the running
// sum unchanged: it starts at +0 and so never becomes -0.
inline float share_of(float d, float neighbour_loose, float offered) {
  const float share = (d * smaller(neighbour_loose, offered)) / offered;
  return offered > 0.0f ? share : 0.0f;
}

// The block of a cell at (y, x) with every neighbour outside the field
// replaced by the cell itself, whose drop to itself adds +0 to a drop sum.
inline Neighbourhood inside_field(const Neighbourhood& n, size_t y, size_t x, size_t rows,
                                  size_t cols) {
  const bool up = y > 0, down = y + 1 < rows, left = x > 0, right = x + 1 < cols;
  const float z = n.C;
  return Neighbourhood{up && left ? n.UL : z,   up ? n.U : z,   up && right ? n.UR : z,
                       left ? n.L : z,          z,              right ? n.R : z,
                       down && left ? n.DL : z, down ? n.D : z, down && right ? n.DR : z};
}

// Weathering of cell c with scaled slope s and unscaled curvature: the
// material loosened (times `factor`, and the mask when in use) joins the
// loose layer and the loosened record.
template <bool WeatheringMask>
inline void weather(size_t c, float s, float curvature, const StepValues& v, float factor,
                    const float* mask, float* loose, float* loosened) {
  const float q = curvature * v.reciprocal;
  const float r = weathering_rate_at(s, q, v.talus_threshold, v.k1, v.k2);
  float amount =
      loosened_amount(r, s, loose[c], v.height_scale, v.reciprocal, v.weathering_rate, factor);
  if constexpr (WeatheringMask) amount = amount * mask[c];
  loose[c] += amount;
  loosened[c] += amount;
}

// The end of a gather at cell c (height z, loose layer `lying`, drop sum
// `offered`): the cell sheds its outflow, -min(loose, drop sum), and keeps its
// inflow less what the removal mask takes; the relaxed change goes to the
// height and the loose layer alike.
template <bool RemovalMask>
inline void settle(size_t c, float in, float z, float lying, float offered, const StepValues& v,
                   float relaxation, const float* mask, float* next_heights, float* next_loose) {
  const float outflow = -smaller(lying, offered);
  const float k = RemovalMask ? mask[c] : 1.0f;
  const float delta = (in * (1.0f - k * v.removal_strength) + outflow) * relaxation;
  next_heights[c] = z + delta;
  next_loose[c] = lying + delta;
}

// Calls run(weathering, removal) with whether each mask is in use as a
// std::bool_constant: each choice gets a kernel body without that branch.
template <typename Run>
void with_masks(const StepValues& v, Run&& run) {
  const auto removal = [&](auto weathering) {
    if (v.removal_in_use)
      run(weathering, std::true_type{});
    else
      run(weathering, std::false_type{});
  };
  if (v.weathering_in_use)
    removal(std::true_type{});
  else
    removal(std::false_type{});
}

// The main step for a fixed choice of masks.
template <bool WeatheringMask, bool RemovalMask>
void main_step(sycl::queue& queue, LaplacianLevel& level, const StepValues& v) {
  const sycl::range<2> size = level.size;
  const size_t rows = size[0], cols = size[1];

  // Weathering and outflow in one launch: the outflow of a cell reads only
  // that cell's new slope and loose layer, and the heights, which neither
  // writes. The outflow itself, -min(loose, drop_sum), is formed by the gather.
  kernel_math::for_interior_and_border(queue, size, [&](sycl::handler& cgh) {
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor mask{level.weathering_mask, cgh, sycl::read_only};
    sycl::accessor loose{level.loose, cgh, sycl::read_write};
    sycl::accessor loosened{level.loosened, cgh, sycl::read_write};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::write_only};
    return [=](size_t y, size_t x, auto interior) {
      constexpr bool inner = decltype(interior)::value;
      const size_t c = y * cols + x;
      const Neighbourhood n = kernel_math::block_at<inner>(cells_of(heights), y, x, rows, cols);
      const float curvature = curvature_of(n);
      const float cell_slope = slope_of(n, gradient_of(n));
      weather<WeatheringMask>(c, cell_slope * v.reciprocal, curvature, v, kMainWeatheringFactor,
                              cells_of(mask), cells_of(loose), cells_of(loosened));

      // Steep cells offer their loose material to lower neighbours, rows
      // outer; neighbours outside the field add nothing.
      const float z = n.C;
      const Neighbourhood m = inner ? n : inside_field(n, y, x, rows, cols);
      float sum = 0.0f;
      sum += drop_to(z, m.UL, kDiagonalWeight);
      sum += drop_to(z, m.U, 1.0f);
      sum += drop_to(z, m.UR, kDiagonalWeight);
      sum += drop_to(z, m.L, 1.0f);
      sum += drop_to(z, m.R, 1.0f);
      sum += drop_to(z, m.DL, kDiagonalWeight);
      sum += drop_to(z, m.D, 1.0f);
      sum += drop_to(z, m.DR, kDiagonalWeight);
      cells_of(drop_sum)[c] = cell_slope > v.drop_threshold ? sum : 0.0f;
    };
  });

  // Gather: interior cells collect their shares from steep higher
  // neighbours; border cells collect nothing. Only a cell whose slope exceeds
  // the drop threshold has a positive drop sum, so the drop sum alone tells
  // which neighbours give.
  kernel_math::for_interior_and_border(queue, size, [&](sycl::handler& cgh) {
    sycl::accessor loose{level.loose, cgh, sycl::read_only};
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor mask{level.removal_mask, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::read_only};
    sycl::accessor next_loose{level.next_loose, cgh, sycl::write_only};
    sycl::accessor next_heights{level.next_heights, cgh, sycl::write_only};
    return [=](size_t y, size_t x, auto interior) {
      const size_t flat = y * cols + x;
      const float* h = cells_of(heights);
      const float* offered = cells_of(drop_sum);
      const float* lying = cells_of(loose);
      const float z = h[flat];
      float in = 0.0f;
      if constexpr (decltype(interior)::value) {
        // Columns outer: (-1,-1) (-1,0) (-1,1) (0,-1) (0,1) (1,-1) (1,0) (1,1) as (dx, dy).
        const auto gather = [&](size_t n, float w) {
          in += share_of(drop_to(h[n], z, w), lying[n], offered[n]);
        };
        gather(flat - cols - 1, kDiagonalWeight);
        gather(flat - 1, 1.0f);
        gather(flat + cols - 1, kDiagonalWeight);
        gather(flat - cols, 1.0f);
        gather(flat + cols, 1.0f);
        gather(flat - cols + 1, kDiagonalWeight);
        gather(flat + 1, 1.0f);
        gather(flat + cols + 1, kDiagonalWeight);
      }
      settle<RemovalMask>(flat, in, z, lying[flat], offered[flat], v, kMainRelaxation,
                          cells_of(mask), cells_of(next_heights), cells_of(next_loose));
    };
  });
}

// The finishing step for a fixed choice of masks.
template <bool WeatheringMask, bool RemovalMask>
void finishing_step(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x, Buffer& tilt_y,
                    const StepValues& v) {
  const sycl::range<2> size = level.size;
  const size_t rows = size[0], cols = size[1];

  // Finishing weathering (the main weathering at about 0.6 of the rate; also
  // records the tilt vector) and finishing outflow in one launch: the outflow
  // of a cell reads only that cell's tilt and loose layer, and the heights.
  kernel_math::for_interior_and_border(queue, size, [&](sycl::handler& cgh) {
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor loose{level.loose, cgh, sycl::read_write};
    sycl::accessor loosened{level.loosened, cgh, sycl::read_write};
    sycl::accessor tilt_x_out{tilt_x, cgh, sycl::write_only};
    sycl::accessor tilt_y_out{tilt_y, cgh, sycl::write_only};
    sycl::accessor mask{level.weathering_mask, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::write_only};
    return [=](size_t y, size_t x, auto interior) {
      constexpr bool inner = decltype(interior)::value;
      const size_t c = y * cols + x;
      const Neighbourhood n = kernel_math::block_at<inner>(cells_of(heights), y, x, rows, cols);
      const float curvature = curvature_of(n);
      const sycl::vec<float, 2> gradient = gradient_of(n);
      const float s = slope_of(n, gradient) * v.reciprocal;
      // The tilt is the gradient times (t/s)^3 above the threshold t and
      // times t/s down to half of it, none below. Formed at every cell and
      // kept where s > t/2 (which implies s > 0, as t >= 0 or NaN).
      const float t = v.talus_threshold;
      const float r = t / s;
      const float m = r * (s > t ? r * r : 1.0f);
      const bool tilted = s > t * 0.5f;
      const float vx = tilted ? gradient[0] * m : 0.0f;
      const float vy = tilted ? gradient[1] * m : 0.0f;
      cells_of(tilt_x_out)[c] = vx;
      cells_of(tilt_y_out)[c] = vy;
      weather<WeatheringMask>(c, s, curvature, v, kFinishingWeatheringFactor, cells_of(mask),
                              cells_of(loose), cells_of(loosened));

      // Interior cells shed by their drops measured against their own tilt,
      // columns outer; border cells shed nothing.
      float sum = 0.0f;
      if constexpr (inner) {
        const float z = n.C;
        const auto shed = [&](float neighbour, float dx, float dy, float g) {
          const float e = (z - neighbour) + (dx * vx + dy * vy);
          sum += positive_part(e * g);
        };
        shed(n.UL, -1.0f, -1.0f, kDiagonalWeight);
        shed(n.L, -1.0f, 0.0f, 1.0f);
        shed(n.DL, -1.0f, 1.0f, kDiagonalWeight);
        shed(n.U, 0.0f, -1.0f, 1.0f);
        shed(n.D, 0.0f, 1.0f, 1.0f);
        shed(n.UR, 1.0f, -1.0f, kDiagonalWeight);
        shed(n.R, 1.0f, 0.0f, 1.0f);
        shed(n.DR, 1.0f, 1.0f, kDiagonalWeight);
      }
      cells_of(drop_sum)[c] = sum;
    };
  });

  // Finishing gather: as the main gather, with every drop measured against
  // the giving neighbour's tilt.
  kernel_math::for_interior_and_border(queue, size, [&](sycl::handler& cgh) {
    sycl::accessor loose{level.loose, cgh, sycl::read_only};
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::read_only};
    sycl::accessor next_loose{level.next_loose, cgh, sycl::write_only};
    sycl::accessor next_heights{level.next_heights, cgh, sycl::write_only};
    sycl::accessor tilt_x_in{tilt_x, cgh, sycl::read_only};
    sycl::accessor tilt_y_in{tilt_y, cgh, sycl::read_only};
    sycl::accessor mask{level.removal_mask, cgh, sycl::read_only};
    return [=](size_t y, size_t x, auto interior) {
      const size_t flat = y * cols + x;
      const float* h = cells_of(heights);
      const float* offered = cells_of(drop_sum);
      const float* lying = cells_of(loose);
      const float z = h[flat];
      float in = 0.0f;
      if constexpr (decltype(interior)::value) {
        const float* tx = cells_of(tilt_x_in);
        const float* ty = cells_of(tilt_y_in);
        const auto gather = [&](size_t n, float dx, float dy, float g) {
          const float e = h[n] - (z + (dx * tx[n] + dy * ty[n]));
          in += share_of(positive_part(e * g), lying[n], offered[n]);
        };
        gather(flat - cols - 1, -1.0f, -1.0f, kDiagonalWeight);
        gather(flat - 1, -1.0f, 0.0f, 1.0f);
        gather(flat + cols - 1, -1.0f, 1.0f, kDiagonalWeight);
        gather(flat - cols, 0.0f, -1.0f, 1.0f);
        gather(flat + cols, 0.0f, 1.0f, 1.0f);
        gather(flat - cols + 1, 1.0f, -1.0f, kDiagonalWeight);
        gather(flat + 1, 1.0f, 0.0f, 1.0f);
        gather(flat + cols + 1, 1.0f, 1.0f, kDiagonalWeight);
      }
      settle<RemovalMask>(flat, in, z, lying[flat], offered[flat], v, kFinishingRelaxation,
                          cells_of(mask), cells_of(next_heights), cells_of(next_loose));
    };
  });
}

void run_main(sycl::queue& queue, LaplacianLevel& level, const StepValues& v) {
  with_masks(v, [&](auto weathering, auto removal) {
    main_step<decltype(weathering)::value, decltype(removal)::value>(queue, level, v);
  });
}

void run_finishing(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x, Buffer& tilt_y,
                   const StepValues& v) {
  with_masks(v, [&](auto weathering, auto removal) {
    finishing_step<decltype(weathering)::value, decltype(removal)::value>(queue, level, tilt_x,
                                                                          tilt_y, v);
  });
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const StepKernels step_kernels{&run_main, &run_finishing};
}

}  // namespace thermal
