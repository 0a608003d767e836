// Erosion pyramid levels: construction, clearing, the detail band and the
// reconstruction of a finer level from an eroded coarser one.
#include <sycl/sycl.hpp>

#include "parallel_erosion/parallel_erosion.hpp"
#include "resampling/resampling.hpp"

namespace parallel_erosion {

namespace {

// Halves both extents, rounding down: 5 x 3 becomes 2 x 1. An extent of 1 becomes 0, so the level
// plan has to stop before that.
sycl::range<2> halved(sycl::range<2> size) { return sycl::range<2>(size[0] >> 1, size[1] >> 1); }

// Masks are only ever read on levels of a field that came with a seed
// probability; elsewhere a one-cell placeholder saves the memory.
sycl::range<2> mask_range(const LaplacianLevel& parent) {
  return parent.has_masks() ? halved(parent.size) : sycl::range<2>(1, 1);
}

}  // namespace

// Builds the finest level from buffers handed in by the caller. size is read from the heights
// parameter, so it must be declared before the heights member, which moves that parameter away.
// init then clears flow, sediment and eroded, so whatever they held is lost.
LaplacianLevel::LaplacianLevel(sycl::queue* queue, FloatBuffer heights, FloatBuffer flow_map,
                               FloatBuffer sediment, FloatBuffer eroded,
                               FloatBuffer seed_probability, FloatBuffer mask_a,
                               FloatBuffer mask_b)
    : queue(queue),
      size(heights.get_range()),
      parent(nullptr),
      heights(std::move(heights)),
      flow_map(std::move(flow_map)),
      sediment(std::move(sediment)),
      eroded(std::move(eroded)),
      shape_delta(size),
      detail(size),
      changes(size),
      seed_probability(std::move(seed_probability)),
      mask_a(std::move(mask_a)),
      mask_b(std::move(mask_b)) {
  if (has_masks()) {
    init<true>();
  } else {
    init<false>();
  }
}

// Builds a coarser level by downsampling the parent, then writes the parent's detail band. It
// keeps a plain pointer to the parent, which must outlive this level.
LaplacianLevel::LaplacianLevel(sycl::queue* queue, LaplacianLevel* parent)
    : queue(queue),
      size(halved(parent->size)),
      parent(parent),
      heights(resampling::downsample_magic(parent->heights, *queue)),
      flow_map(size),
      sediment(size),
      eroded(size),
      shape_delta(size),
      detail(size),
      changes(size),
      seed_probability(resampling::downsample_magic(parent->seed_probability, *queue)),
      mask_a(mask_range(*parent)),
      mask_b(mask_range(*parent)) {
  // The variant follows the masks rather than the seed probability alone: a
  // one-cell coarsest level of a field with a seed probability still runs the
  // masked shaping pass and must not read uncleared masks.
  if (has_masks()) {
    init<true>();
  } else {
    init<false>();
  }
  // Must run while both levels still hold uneroded heights; later the band would no longer match
  // the pair it was taken from.
  store_parent_detail();
}

// Gives every working field a defined start, since new buffers hold undefined values.
template <bool masked>
void LaplacianLevel::init() {
  queue->submit([&](sycl::handler& h) {
    sycl::accessor flow{flow_map, h, sycl::write_only, sycl::no_init};
    sycl::accessor removed{eroded, h, sycl::write_only, sycl::no_init};
    sycl::accessor deposited{sediment, h, sycl::write_only, sycl::no_init};
    sycl::accessor delta{shape_delta, h, sycl::write_only, sycl::no_init};
    sycl::accessor change{changes, h, sycl::write_only, sycl::no_init};
    auto clear = [=](sycl::id<2> cell) {
      flow[cell] = 0.0f;
      removed[cell] = 0.0f;
      deposited[cell] = 0.0f;
      delta[cell] = 0.0f;
      change[cell] = CellPass{};
    };
    // The masks are full size just in this variant; writing them from the other one would run past
    // a one-cell placeholder.
    if constexpr (masked) {
      sycl::accessor first{mask_a, h, sycl::write_only, sycl::no_init};
      sycl::accessor second{mask_b, h, sycl::write_only, sycl::no_init};
      h.parallel_for(size, [=](sycl::id<2> cell) {
        clear(cell);
        first[cell] = 0.0f;
        second[cell] = 0.0f;
      });
    } else {
      h.parallel_for(size, clear);
    }
  });
}

template void LaplacianLevel::init<true>();
template void LaplacianLevel::init<false>();

// Fills the parent's band, not this level's own. reconstruct_previous_level adds it back to the
// upsampled heights.
void LaplacianLevel::store_parent_detail() {
  resampling::store_detail_band(*queue, parent->heights, heights, parent->detail);
}

// Upsamples this level's heights, sediment and eroded amounts and merges them with the parent's
// detail, replacing those three fields in the parent. The flow map is not carried over.
void LaplacianLevel::reconstruct_previous_level(const Parameters& parameters, int /*level_depth*/) {
  const float k_cell = cell_size(parameters.horizontal_size, parameters.vertical_scale, size[1]);
  queue->submit([&](sycl::handler& h) {
    // no_init is allowed because each parent cell is written on every branch.
    sycl::accessor fine_heights{parent->heights, h, sycl::write_only, sycl::no_init};
    sycl::accessor fine_sediment{parent->sediment, h, sycl::write_only, sycl::no_init};
    sycl::accessor fine_eroded{parent->eroded, h, sycl::write_only, sycl::no_init};
    sycl::accessor fine_detail{parent->detail, h, sycl::read_only};
    sycl::accessor coarse_heights{heights, h, sycl::read_only};
    sycl::accessor coarse_sediment{sediment, h, sycl::read_only};
    sycl::accessor coarse_eroded{eroded, h, sycl::read_only};
    h.parallel_for(parent->size, [=](sycl::id<2> cell) {
      // Cell ids are row first, while the upsampling takes x first, so the two indices swap.
      const sycl::int2 p(static_cast<int>(cell[1]), static_cast<int>(cell[0]));
      const float up_height = resampling::upsample_value_magic(coarse_heights, p);
      const float d = fine_detail[cell];
      const float s = resampling::upsample_value_magic(coarse_sediment, p);
      const float e = resampling::upsample_value_magic(coarse_eroded, p);
      float height;
      float deposit;
      const float excess = s - d;
      // Deposit thicker than the detail covers it. The self-comparison catches a NaN detail, which
      // then fails d > 0 and so stays out of the height.
      if (s > 0.0f && (excess > 0.0f || excess != excess)) {
        if (d > 0.0f) {
          // Positive detail partly buried: thick deposits swallow more of it.
          const float t = d * sycl::fmin(1.0f, 2.0f * k_cell / s - 0.25f);
          // Height gains what the deposit gives up. With d = 1, s = 3 and k_cell = 1 the factor is
          // 0.4167, so 0.4167 goes to the height and 2.5833 stays as sediment.
          height = up_height + t;
          deposit = s - t;
        } else {
          height = up_height;
          deposit = s;
        }
      } else if (s > 0.0f) {
        // Detail that sticks out of the deposit survives in part, and less so where much was
        // eroded. With d = 5, s = 2, k_cell = 1 and e = 4 the height gains 3 * 0.25 = 0.75. The
        // factor stays between 0.1 and 1.
        height = up_height + (d - s) * sycl::fmax(sycl::fmin(k_cell / e, 1.0f), 0.1f);
        deposit = 0.0f;
      } else {
        height = up_height + d;
        deposit = s;
      }
      fine_heights[cell] = height;
      fine_sediment[cell] = deposit;
      // Positive detail counts against the eroded amount, floored at 0: e = 4 and d = 5 give 0.
      // Negative detail adds to it: e = 1 and d = -2 give 3.
      fine_eroded[cell] = sycl::fmax(e - d, 0.0f);
    });
  });
}

}  // namespace parallel_erosion
