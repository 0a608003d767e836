// The six step kernels of thermal erosion: weathering, outflow and gather, in
// a main form and a finishing form for the late steps of the top level.
#include <bit>
#include <cstdint>

#include "thermal/thermal.hpp"

namespace thermal {

namespace {

constexpr float kDiagonalWeight = 0.7071f;
constexpr float kMainWeatheringFactor = 0.0044f;
// Close to 0.6 x 0.0044; the bit pattern pins the exact single-precision value.
constexpr float kFinishingWeatheringFactor = std::bit_cast<float>(0x3B2D03D9u);
constexpr float kMainRelaxation = 0.2f;
constexpr float kFinishingRelaxation = 0.14f;

// Weathering rate of a cell with scaled slope s and scaled curvature q.
inline float weathering_rate_at(float s, float q, float c, float k1, float k2) {
  if (!(s > c)) return 0.0f;
  const float base = 1.0f - k1;
  const float f = q > 0.0f ? (base + 1.6f * k1) * (1.0f + (q * k1) * (13.0f * k1 + 7.0f)) : base;
  return base + k2 * (f * s - base);
}

// Material loosened at a cell; a thick loose cover protects the ground below.
inline float loosened_amount(float rate, float s, float loose, float b, float inv_b,
                             float weathering_rate, float factor) {
  const float amount = (rate * b) * (weathering_rate * factor) *
                       positive_part(1.0f - (loose * 0.15f) * inv_b);
  return smaller(amount, s * b);
}

}  // namespace

StepSet step_set_for(int64_t step, int64_t steps, int run_index, bool top_level) {
  // Compared in integers: a float step counter stops counting at 2^24.
  const int64_t window = steps / 2 < 20 ? steps / 2 : 20;  // floor: steps are whole
  const int64_t closing_start = run_index != 0 ? steps - 8 : 0;
  if (step >= closing_start) return StepSet::main_without_thresholds;
  // For a whole h, h >= n - n/2 holds exactly when h >= n - floor(n/2).
  if (top_level && step >= steps - window) return StepSet::finishing;
  return StepSet::main;
}

void run_main_step(sycl::queue& queue, LaplacianLevel& level, Buffer& slope,
                   const StepValues& v) {
  const sycl::range<2> size = level.size;

  // #1 weathering: loosen material on cells steeper than the talus threshold.
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor mask{level.weathering_mask, cgh, sycl::read_only};
    sycl::accessor loose{level.loose, cgh, sycl::read_write};
    sycl::accessor loosened{level.loosened, cgh, sycl::read_write};
    sycl::accessor slope_out{slope, cgh, sycl::write_only};
    const float inv_b = v.reciprocal, c = v.talus_threshold, k1 = v.k1, k2 = v.k2,
                b = v.height_scale, rate = v.weathering_rate;
    const bool use_mask = v.weathering_in_use;
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      float cell_slope, curvature;
      sycl::vec<float, 2> gradient;
      find_slope_and_curvature(item, heights, cell_slope, curvature, gradient);
      slope_out[i] = cell_slope;
      const float s = cell_slope * inv_b;
      const float q = curvature * inv_b;
      const float r = weathering_rate_at(s, q, c, k1, k2);
      float amount = loosened_amount(r, s, loose[i], b, inv_b, rate, kMainWeatheringFactor);
      if (use_mask) amount = amount * mask[i];
      loose[i] += amount;
      loosened[i] += amount;
    });
  });

  // #2 outflow: steep cells offer their loose material to lower neighbours.
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor loose{level.loose, cgh, sycl::read_only};
    sycl::accessor slope_in{slope, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::write_only};
    sycl::accessor next_loose{level.next_loose, cgh, sycl::write_only};
    const float cb = v.drop_threshold;
    const int cols = v.cols, rows = v.rows;
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      const int y = static_cast<int>(i[0]), x = static_cast<int>(i[1]);
      float sum = 0.0f;
      if (slope_in[i] > cb) {
        const float z = heights[i];
        const bool interior = x > 0 && x < cols - 1 && y > 0 && y < rows - 1;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const int ny = y + dy, nx = x + dx;
            if (!interior && (ny < 0 || ny >= rows || nx < 0 || nx >= cols)) continue;
            const float w = dx * dy == 0 ? 1.0f : kDiagonalWeight;
            sum += positive_part((z - heights[sycl::id<2>(ny, nx)]) * w);
          }
        }
      }
      drop_sum[i] = sum;
      next_loose[i] = -smaller(loose[i], sum);
    });
  });

  // #3 gather: interior cells collect their shares from steep higher neighbours.
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor loose{level.loose, cgh, sycl::read_only};
    sycl::accessor slope_in{slope, cgh, sycl::read_only};
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor mask{level.removal_mask, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::read_only};
    sycl::accessor next_loose{level.next_loose, cgh, sycl::read_write};
    sycl::accessor next_heights{level.next_heights, cgh, sycl::write_only};
    const int cols = v.cols, rows = v.rows;
    const float cb = v.drop_threshold, removal_strength = v.removal_strength;
    const bool use_mask = v.removal_in_use;
    const bool finest = false;
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      const int y = static_cast<int>(i[0]), x = static_cast<int>(i[1]);
      const float z = heights[i];
      float in = 0.0f;
      if (x > 0 && x < cols - 1 && y > 0 && y < rows - 1) {
        for (int dx = -1; dx <= 1; ++dx) {
          for (int dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0) continue;
            const sycl::id<2> n(y + dy, x + dx);
            if (slope_in[n] > cb) {
              const float w = dx * dy == 0 ? 1.0f : kDiagonalWeight;
              const float d = positive_part((heights[n] - z) * w);
              const float offered = drop_sum[n];
              if (offered > 0.0f) in += (d * smaller(loose[n], offered)) / offered;
            }
          }
        }
      }
      const float mk = use_mask ? mask[i] : 1.0f;
      const float relaxation = finest ? kFinishingRelaxation : kMainRelaxation;
      const float delta = (in * (1.0f - mk * removal_strength) + next_loose[i]) * relaxation;
      next_heights[i] = z + delta;
      next_loose[i] = loose[i] + delta;
    });
  });
}

void run_finishing_step(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x,
                        Buffer& tilt_y, const StepValues& v) {
  const sycl::range<2> size = level.size;

  // #4 finishing weathering: as #1 at about 0.6 of the rate; records the tilt vector.
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor loose{level.loose, cgh, sycl::read_write};
    sycl::accessor loosened{level.loosened, cgh, sycl::read_write};
    sycl::accessor tilt_x_out{tilt_x, cgh, sycl::write_only};
    sycl::accessor tilt_y_out{tilt_y, cgh, sycl::write_only};
    sycl::accessor mask{level.weathering_mask, cgh, sycl::read_only};
    const float inv_b = v.reciprocal, c = v.talus_threshold, k1 = v.k1, k2 = v.k2,
                b = v.height_scale, rate = v.weathering_rate;
    const bool use_mask = v.weathering_in_use;
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      float cell_slope, curvature;
      sycl::vec<float, 2> gradient;
      find_slope_and_curvature(item, heights, cell_slope, curvature, gradient);
      const float s = cell_slope * inv_b;
      float vx = 0.0f, vy = 0.0f;
      // c >= 0 here, so s > c/2 implies s > 0 and the division is safe.
      if (s > c * 0.5f) {
        const float r = c / s;
        const float m = r * (s > c ? r * r : 1.0f);
        vx = gradient[0] * m;
        vy = gradient[1] * m;
      }
      tilt_x_out[i] = vx;
      tilt_y_out[i] = vy;
      const float q = curvature * inv_b;
      const float t = weathering_rate_at(s, q, c, k1, k2);
      float amount = loosened_amount(t, s, loose[i], b, inv_b, rate, kFinishingWeatheringFactor);
      if (use_mask) amount = amount * mask[i];
      loose[i] += amount;
      loosened[i] += amount;
    });
  });

  // #5 finishing outflow: drops measured against the cell's own tilt.
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::write_only};
    sycl::accessor loose{level.loose, cgh, sycl::read_only};
    sycl::accessor next_loose{level.next_loose, cgh, sycl::write_only};
    sycl::accessor tilt_x_in{tilt_x, cgh, sycl::read_only};
    sycl::accessor tilt_y_in{tilt_y, cgh, sycl::read_only};
    const int cols = v.cols, rows = v.rows;
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      const int y = static_cast<int>(i[0]), x = static_cast<int>(i[1]);
      float sum = 0.0f;
      if (x > 0 && x < cols - 1 && y > 0 && y < rows - 1) {
        const float z = heights[i];
        const float vx = tilt_x_in[i], vy = tilt_y_in[i];
        for (int dx = -1; dx <= 1; ++dx) {
          for (int dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0) continue;
            const float g = dx * dy == 0 ? 1.0f : kDiagonalWeight;
            const float e = (z - heights[sycl::id<2>(y + dy, x + dx)]) +
                            (static_cast<float>(dx) * vx + static_cast<float>(dy) * vy);
            sum += positive_part(e * g);
          }
        }
      }
      drop_sum[i] = sum;
      next_loose[i] = -smaller(loose[i], sum);
    });
  });

  // #6 finishing gather.
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor loose{level.loose, cgh, sycl::read_only};
    sycl::accessor heights{level.heights, cgh, sycl::read_only};
    sycl::accessor drop_sum{level.drop_sum, cgh, sycl::read_only};
    sycl::accessor next_loose{level.next_loose, cgh, sycl::read_write};
    sycl::accessor next_heights{level.next_heights, cgh, sycl::write_only};
    sycl::accessor tilt_x_in{tilt_x, cgh, sycl::read_only};
    sycl::accessor tilt_y_in{tilt_y, cgh, sycl::read_only};
    sycl::accessor mask{level.removal_mask, cgh, sycl::read_only};
    const int cols = v.cols, rows = v.rows;
    const float removal_strength = v.removal_strength;
    const bool use_mask = v.removal_in_use;
    const bool finest = true;
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      const int y = static_cast<int>(i[0]), x = static_cast<int>(i[1]);
      const float z = heights[i];
      float in = 0.0f;
      if (x > 0 && x < cols - 1 && y > 0 && y < rows - 1) {
        for (int dx = -1; dx <= 1; ++dx) {
          for (int dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0) continue;
            const sycl::id<2> n(y + dy, x + dx);
            const float g = dx * dy == 0 ? 1.0f : kDiagonalWeight;
            const float e = heights[n] - (z + (static_cast<float>(dx) * tilt_x_in[n] +
                                               static_cast<float>(dy) * tilt_y_in[n]));
            const float d = positive_part(e * g);
            const float offered = drop_sum[n];
            if (offered > 0.0f) in += (d * smaller(loose[n], offered)) / offered;
          }
        }
      }
      const float k = use_mask ? mask[i] : 1.0f;
      const float relaxation = finest ? kFinishingRelaxation : kMainRelaxation;
      const float delta = (in * (1.0f - k * removal_strength) + next_loose[i]) * relaxation;
      next_heights[i] = z + delta;
      next_loose[i] = loose[i] + delta;
    });
  });
}

}  // namespace thermal
