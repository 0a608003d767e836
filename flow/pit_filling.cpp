// Pit filling over an image pyramid, one algorithm for both tracing nodes.
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "device/kernel_math.hpp"
#include "device/neighbourhood.hpp"
#include "flow/flow_common.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace flow {

namespace {

// A coarser cell raised by a pass contributes at least 1/16 to every finer
// tap over it; only taps over no raised cell stay below this.
constexpr float raised_tap_threshold = 0.001f;

// Lowest and second-lowest of the values offered; ties go to second, values
// not below the largest float (and NaN) are ignored.
struct TwoLowest {
  float lowest = std::numeric_limits<float>::max();
  float second = std::numeric_limits<float>::max();

  void offer(float v) {
    const bool below_lowest = v < lowest;
    second = below_lowest ? lowest : (v < second ? v : second);
    lowest = below_lowest ? v : lowest;
  }
};

}  // namespace

PitFillingLevel::PitFillingLevel(const FloatBuffer& work_height, sycl::queue& queue)
    : queue(&queue),
      size(work_height.get_range()),
      parent(nullptr),
      heights(work_height),
      detail(size),
      fill_mask(size) {}

PitFillingLevel::PitFillingLevel(const FloatBuffer& heights, sycl::queue& queue,
                                 PitFillingLevel* parent)
    : queue(&queue),
      size(heights.get_range()),
      parent(parent),
      heights(heights),
      detail(size),
      fill_mask(size) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor mask{fill_mask, h, sycl::write_only, sycl::no_init};
    h.parallel_for(size, [=](sycl::id<2> cell) { mask[cell] = 0.0f; });
  });
}

std::unique_ptr<PitFillingLevel> PitFillingLevel::create_subsequent_level() {
  FloatBuffer coarse = resampling::downsample_magic(heights, *queue);
  resampling::store_detail_band(*queue, heights, coarse, detail);
  return std::unique_ptr<PitFillingLevel>(new PitFillingLevel(coarse, *queue, this));
}

void PitFillingLevel::reconstruct() {
  queue->submit([&](sycl::handler& h) {
    sycl::accessor fine_heights{parent->heights, h, sycl::write_only, sycl::no_init};
    sycl::accessor fine_detail{parent->detail, h, sycl::read_only};
    sycl::accessor coarse_heights{heights, h, sycl::read_only};
    sycl::accessor coarse_mask{fill_mask, h, sycl::read_only};
    h.parallel_for(parent->size, [=](sycl::id<2> cell) {
      const sycl::int2 p(static_cast<int>(cell[1]), static_cast<int>(cell[0]));
      const float up = resampling::upsample_value_magic(coarse_heights, p);
      const float raised = resampling::upsample_value_magic(coarse_mask, p);
      // Filled areas keep the coarse fill's smoothness: their detail would
      // dig the pits back in.
      fine_heights[cell] = up + (raised < raised_tap_threshold ? fine_detail[cell] : 0.0f);
    });
  });
}

int pit_filling_level_count(std::int32_t width) {
  const float a = std::log2(static_cast<float>(width) * 0.0078125f);
  // Widths below 512 build no coarser level (a below 2; 0 and less for
  // widths below 256).
  return std::max(1, kernel_math::clamped_count<int>(a));
}

void fill_pits_pass(sycl::queue& queue, FloatBuffer& heights, FloatBuffer& scratch,
                    FloatBuffer& fill_mask) {
  const sycl::range<2> size = heights.get_range();
  const std::size_t rows = size[0];
  const std::size_t cols = size[1];
  // Interior cells read their eight neighbours without checks, so that their
  // loop vectorises; the border ring follows in a launch of its own.
  kernel_math::for_interior_and_border(queue, size, [&](sycl::handler& h) {
    sycl::accessor in{heights, h, sycl::read_only};
    sycl::accessor out{scratch, h, sycl::write_only, sycl::no_init};
    sycl::accessor mask{fill_mask, h, sycl::read_write};
    return [=](std::size_t r, std::size_t c, auto interior) {
      const float* cells = kernel_math::cells_of(in);
      const std::size_t i = r * cols + c;
      // The eight neighbours, row by row (the order decides which of two
      // equal values, 0 and -0, is kept). One outside the field is offered
      // as +infinity, which the minima ignore, so border cells count each
      // real neighbour once.
      constexpr float outside = std::numeric_limits<float>::infinity();
      TwoLowest two;
      if constexpr (decltype(interior)::value) {
        const kernel_math::Neighbourhood n = kernel_math::block_at<true>(cells, r, c, rows, cols);
        // Offered one by one: a loop here would keep the cells' loop scalar.
        two.offer(n.UL), two.offer(n.U), two.offer(n.UR), two.offer(n.L);
        two.offer(n.R), two.offer(n.DL), two.offer(n.D), two.offer(n.DR);
      } else {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (dy == 0 && dx == 0) continue;
            const std::size_t y = r + static_cast<std::size_t>(dy);  // wraps above row 0
            const std::size_t x = c + static_cast<std::size_t>(dx);
            two.offer(y < rows && x < cols ? cells[y * cols + x] : outside);
          }
        }
      }
      constexpr float none = std::numeric_limits<float>::max();
      const float threshold = two.second != none ? two.second : two.lowest;
      const float z = cells[i];
      // A cell without a usable neighbour (all NaN or infinite) has nothing
      // to be filled to and stays as it is.
      const bool raise = z <= threshold && two.lowest != none;
      float* filled = kernel_math::cells_of(out);
      float* raised = kernel_math::cells_of(mask);
      filled[i] = raise ? threshold : z;
      raised[i] = raise ? 1.0f : raised[i];
    };
  });
}

void fill_pits(sycl::queue& queue, FloatBuffer& work_height, std::int32_t width) {
  PitFillingLevel top(work_height, queue);
  // The width alone sets the count; rows halve too, and a level without rows
  // would have nothing to fill or to rebuild from. (A one-cell level never
  // arises: the coarsest level keeps at least 256 columns.)
  const int levels =
      std::min(pit_filling_level_count(width),
               resampling::max_pyramid_levels(top.size, resampling::OneCellLevel::halves_to_empty));
  resampling::Pyramid<PitFillingLevel> pyramid(top);
  pyramid.build(levels, [](PitFillingLevel& finer, int) { return finer.create_subsequent_level(); });
  pyramid.run(
      [&](PitFillingLevel& level, int) {
        if (level.parent == nullptr) return;  // full resolution gets no passes
        FloatBuffer scratch(level.size);
        for (int pass = 0; pass < pit_filling_passes; ++pass) {
          fill_pits_pass(queue, level.heights, scratch, level.fill_mask);
          // Each pass reads only the previous pass's heights: trading the
          // handles replaces them as a whole without a copy.
          std::swap(level.heights, scratch);
        }
      },
      [](PitFillingLevel& coarse, int) { coarse.reconstruct(); });
}

}  // namespace flow
