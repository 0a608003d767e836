// Thermal pyramid levels and the quantities derived from the parameter record.
#include <cmath>

#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"
#include "thermal/thermal.hpp"

namespace thermal {

float talus_threshold_of(float talus_angle_degrees) {
  // The factor is 1/180, so this is the angle in units of pi. 45 degrees gives 0.25, then 0.7854
  // radians and a threshold of about 0.666.
  const float radians_over_pi = talus_angle_degrees * 0.0055555557f;
  const float c = static_cast<float>(std::atan(static_cast<double>(radians_over_pi) * 3.141592653589793));
  // NaN passes: every comparison with it is false, so nothing divides by s.
  return c < 0.0f ? 0.0f : c;
}

float height_scale_of(const Parameters& params, int32_t cols) {
  return resampling::cell_size(params.horizontal_size, params.vertical_scale,
                               static_cast<size_t>(cols));
}

float level_count_argument(const Parameters& params) {
  // A ratio of 8 gives 3. A zero level_scale gives minus infinity and a negative ratio gives NaN;
  // both are passed on unfiltered.
  return std::log2(static_cast<float>(params.width) * params.level_scale / params.horizontal_size);
}

float iteration_budget(const Parameters& params) { return params.duration * 2560.0f; }

int level_steps(int run_index, float fraction, float budget) {
  // 2^-(t + (e^(-6t) - 1)/6), arranged as the thermal node has always computed
  // it: the shared pyramid_falloff(t, 6) rounds differently for some t, which
  // changes the step count for some budgets.
  const auto falloff = [](float t) {
    // 0.6931472 is ln 2, so this exponential is a power of two. t = 0 gives 1, t = 1 gives about
    // 0.56, and for large t the value halves with each further unit.
    return std::exp(-0.6931472f * (std::exp(-6.0f * t) * 0.16666667f + (t - 0.16666667f)));
  };
  return resampling::pyramid_iteration_schedule(run_index, fraction, 2.5f, budget, falloff);
}

// The range is read from heights_ before that buffer is moved from, which holds because size is
// declared ahead of heights. The queue is kept as a pointer, so it must outlive the level.
LaplacianLevel::LaplacianLevel(Buffer&& heights_, Buffer&& loose_, Buffer&& loosened_,
                               Buffer&& weathering_mask_, Buffer&& removal_mask_,
                               sycl::queue& queue_)
    : queue(&queue_),
      size(heights_.get_range()),
      parent(nullptr),
      heights(std::move(heights_)),
      loose(std::move(loose_)),
      loosened(std::move(loosened_)),
      next_heights(size),
      next_loose(size),
      drop_sum(size),
      detail(size),
      weathering_mask(std::move(weathering_mask_)),
      removal_mask(std::move(removal_mask_)) {
  clear_loose_layer();
}

// Copying a buffer copies a handle to the same storage, so a mask passed on from the finer level
// costs no memory. The remaining buffers belong to this level alone.
LaplacianLevel::LaplacianLevel(const Buffer& heights_, const Buffer& weathering_mask_,
                               const Buffer& removal_mask_, sycl::queue& queue_,
                               LaplacianLevel* parent_)
    : queue(&queue_),
      size(heights_.get_range()),
      parent(parent_),
      heights(heights_),
      loose(size),
      loosened(size),
      next_heights(size),
      next_loose(size),
      drop_sum(size),
      detail(size),
      weathering_mask(weathering_mask_),
      removal_mask(removal_mask_) {
  clear_loose_layer();
}

void LaplacianLevel::clear_loose_layer() {
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor loose_out{loose, cgh, sycl::write_only};
    sycl::accessor loosened_out{loosened, cgh, sycl::write_only};
    cgh.parallel_for(size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      loose_out[i] = 0.0f;
      loosened_out[i] = 0.0f;
    });
  });
}

// Must run before this level is simulated, since the coarse heights and the detail band both come
// from its current heights. The new level keeps a raw pointer to this one, which therefore has to
// stay alive and in place.
std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level(Parameters& params) {
  Buffer coarse = resampling::downsample_magic(heights, *queue);
  // Masks whose flag is clear are shared, never downsampled.
  Buffer coarse_weathering = params.use_weathering_mask
                                 ? resampling::downsample_magic(weathering_mask, *queue)
                                 : weathering_mask;
  Buffer coarse_removal =
      params.use_removal_mask ? resampling::downsample_magic(removal_mask, *queue) : removal_mask;

  resampling::store_detail_band(*queue, heights, coarse, detail);

  return std::make_unique<LaplacianLevel>(coarse, coarse_weathering, coarse_removal, *queue, this);
}

// Needs a non-null parent. The parent's heights, loose and loosened are overwritten; of its
// earlier state only the detail band and the removal mask are used.
void LaplacianLevel::reconstruct_previous_level(const Parameters& params) {
  LaplacianLevel& p = *parent;
  const float hs = height_scale_of(params, static_cast<int32_t>(size[1]));
  const sycl::range<2> parent_size = p.size;
  const bool removal_flag = params.use_removal_mask && p.removal_mask.get_range() != sycl::range<2>(1, 1);
  const float removal_strength = params.removal_strength;

  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor coarse_heights{heights, cgh, sycl::read_only};
    sycl::accessor coarse_loose{loose, cgh, sycl::read_only};
    sycl::accessor coarse_loosened{loosened, cgh, sycl::read_only};
    sycl::accessor coarse_removal{removal_mask, cgh, sycl::read_only};
    sycl::accessor parent_detail{p.detail, cgh, sycl::read_only};
    sycl::accessor parent_removal{p.removal_mask, cgh, sycl::read_only};
    sycl::accessor parent_heights{p.heights, cgh, sycl::write_only};
    sycl::accessor parent_loose{p.loose, cgh, sycl::write_only};
    sycl::accessor parent_loosened{p.loosened, cgh, sycl::write_only};
    cgh.parallel_for(parent_size, [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      // A SYCL id is (row, column) while the sampler takes (x, y), hence the exchange.
      const sycl::int2 pos(static_cast<int>(i[1]), static_cast<int>(i[0]));
      float u = resampling::upsample_value_magic(coarse_heights, pos);
      float t = resampling::upsample_value_magic(coarse_loose, pos);
      const float v = resampling::upsample_value_magic(coarse_loosened, pos);
      const float l = parent_detail[i];
      // The coarse loose layer first fills the detail; detail rising above it
      // shows, damped where much material was loosened.
      if (t > 0.0f) {
        // Heights include the loose layer, so detail buried in it changes only the split: t = 0.5
        // and l = 0.2 leave u alone and t = 0.3. Negative detail is a hollow and deepens the
        // layer.
        if (t - l > 0.0f) {
          t = t - l;
        } else {
          // With hs = 1, v = 2, t = 0.2 and l = 0.5, the excess 0.3 is scaled by 1/4 and u rises
          // by 0.075. Up to v = hs/2 the excess is added in full.
          u = u + (l - t) * smaller(hs / larger(2.0f * v, hs), 1.0f);
          t = 0.0f;
        }
      } else {
        u = u + l;
      }
      // Only mask detail that the coarser level could not resolve counts here.
      const float e =
          removal_flag ? parent_removal[i] - resampling::upsample_value_magic(coarse_removal, pos) : 0.0f;
      // A difference of 0.25 gives half of removal_strength; 0.5 or more gives all of it.
      const float s = smaller(2.0f * positive_part(e), 1.0f) * removal_strength;
      const float r = (t > 0.0f && s > 0.0f) ? s * t : 0.0f;
      // Removed material leaves both fields, so the solid surface beneath, heights minus loose,
      // stays where it was.
      parent_loose[i] = t - r;
      parent_heights[i] = u - r;
      parent_loosened[i] = v;
    });
  });
}

StepValues step_values_for(const Parameters& params, const LaplacianLevel& level) {
  StepValues v;
  v.cols = static_cast<int32_t>(level.size[1]);
  v.rows = static_cast<int32_t>(level.size[0]);
  v.height_scale = height_scale_of(params, v.cols);
  v.reciprocal = 1.0f / v.height_scale;
  v.talus_threshold = talus_threshold_of(params.talus_angle);
  // The slope threshold as a height difference across one cell, so it grows with the cell size on
  // coarser levels.
  v.drop_threshold = v.talus_threshold * v.height_scale;
  // The two weights meet at a bias of 0.25: below it k1 is 0 while k2 climbs, above it k2 stays 1
  // and k1 climbs, reaching 1 at a bias of 1.
  v.k1 = curvature_k1(params.curvature_bias);
  v.k2 = curvature_k2(params.curvature_bias);
  v.weathering_rate = params.weathering_rate;
  v.removal_strength = params.removal_strength;
  // A mask is in use only as a real array that covers the level; the 1 x 1
  // placeholder of an absent mask is never read. (Over the one-cell level of a
  // null heights array a full-size mask is read at its first cell.)
  const sycl::range<2> one(1, 1);
  const auto covers_level = [&](const Buffer& mask) {
    const sycl::range<2> r = mask.get_range();
    // The size test alone would accept the placeholder on a one-cell level, so 1 x 1 is ruled out
    // first.
    return r != one && r[0] >= level.size[0] && r[1] >= level.size[1];
  };
  v.weathering_in_use = params.use_weathering_mask && covers_level(level.weathering_mask);
  v.removal_in_use = params.use_removal_mask && covers_level(level.removal_mask);
  return v;
}

}  // namespace thermal
