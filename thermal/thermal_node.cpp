// Thermal erosion driver: the pyramid run and the step loop of one level.
#include <cstdint>

#include "device/buffers.hpp"
#include "device/kernel_math.hpp"
#include "resampling/pyramid.hpp"
#include "thermal/thermal.hpp"

namespace thermal {

namespace {

// Copies `from` into `to` over the level's size.
void copy_buffer(sycl::queue& queue, Buffer& from, Buffer& to) {
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor in{from, cgh, sycl::read_only};
    sycl::accessor out{to, cgh, sycl::write_only};
    cgh.parallel_for(from.get_range(), [=](sycl::item<2> item) {
      const sycl::id<2> i = item.get_id();
      out[i] = in[i];
    });
  });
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

LaplacianLevel Thermal::make_top_level(sycl::queue& queue, const Parameters& p, float* heights,
                                       float* loose, float* loosened,
                                       const float* weathering_mask,
                                       const float* removal_mask) {
  const sycl::range<2> range(static_cast<size_t>(p.height), static_cast<size_t>(p.width));
  // The masks are only read: nothing of them is written back.
  Buffer removal = create_buffer(const_cast<float*>(removal_mask), range, queue, false);
  Buffer weathering = create_buffer(const_cast<float*>(weathering_mask), range, queue, false);
  Buffer loosened_buffer = create_buffer(loosened, range, queue, true);
  Buffer loose_buffer = create_buffer(loose, range, queue, true);
  Buffer heights_buffer = create_buffer(heights, range, queue, true);
  return LaplacianLevel(std::move(heights_buffer), std::move(loose_buffer),
                        std::move(loosened_buffer), std::move(weathering), std::move(removal),
                        queue);
}

Thermal::Thermal(const NodeCall& call, const Parameters& p, float* heights, float* loose,
                 float* loosened, const float* weathering_mask, const float* removal_mask)
    : ProgressTracker(call),
      node_queue(call.queue),
      size(static_cast<size_t>(p.height), static_cast<size_t>(p.width)),
      top(make_top_level(node_queue, p, heights, loose, loosened, weathering_mask, removal_mask)),
      params(p) {}

void Thermal::process() {
  // Capped by the record's size, not the top level's: a null heights array is
  // a one-cell placeholder, but the masks still halve from the full size.
  const resampling::PyramidPlan plan = resampling::PyramidPlan::from_level_argument(
      level_count_argument(params), size, resampling::OneCellLevel::passes_down);
  const float budget = iteration_budget(params);
  const auto steps_of = [&](int run_index) {
    return level_steps(run_index, plan.fraction, budget);
  };

  resampling::Pyramid<LaplacianLevel> pyramid(top);
  // The work announced per level uses the same run index as the run, so the
  // total matches the steps taken and progress reaches 100 percent.
  pyramid.build(
      plan.levels,
      [&](LaplacianLevel& finer, int) { return finer.create_subsequent_level(params); },
      [&](LaplacianLevel& level, int run_index) {
        const uint64_t cells = static_cast<uint64_t>(level.size[0]) * level.size[1];
        add_total(static_cast<double>(cells * static_cast<uint64_t>(steps_of(run_index))));
      },
      plan.coarsest_run_index);
  pyramid.run(
      [&](LaplacianLevel& level, int run_index) {
        simulation(static_cast<float>(steps_of(run_index)), level, run_index);
      },
      [&](LaplacianLevel& coarse, int) { coarse.reconstruct_previous_level(params); }, cancelled,
      resampling::OnCancel::reconstruct_remaining);
}

void Thermal::simulation(float n, LaplacianLevel& level, int run_index) {
  StepValues values = step_values_for(params, level);
  const bool top_level = level.parent == nullptr;
  const double cells = static_cast<double>(static_cast<uint64_t>(level.size[0]) * level.size[1]);

  Buffer tilt_x(level.size);
  Buffer tilt_y(level.size);

  const int64_t steps = kernel_math::clamped_count<int64_t>(n);
  int64_t completed = 0;
  for (int64_t h = 0; h < steps; ++h) {
    switch (step_set_for(h, steps, run_index, top_level)) {
      case StepSet::main_without_thresholds:
        // Once cleared, the thresholds stay cleared for the rest of the level.
        values.talus_threshold = 0.0f;
        values.drop_threshold = 0.0f;
        run_main_step(node_queue, level, values);
        break;
      case StepSet::finishing:
        run_finishing_step(node_queue, level, tilt_x, tilt_y, values);
        break;
      case StepSet::main:
        run_main_step(node_queue, level, values);
        break;
    }
    swap(level.heights, level.next_heights);
    swap(level.loose, level.next_loose);
    ++completed;
    add(cells);
    if (cancelled) break;
  }

  // After an odd number of exchanges the buffers over the host arrays sit in
  // the next_* fields; give them the state after the last completed step.
  if (top_level && completed % 2 == 1) {
    copy_buffer(node_queue, level.heights, level.next_heights);
    copy_buffer(node_queue, level.loose, level.next_loose);
  }
}

}  // namespace thermal
