// Thermal erosion: the pyramid level, the step kernels and the node object.
//
//   ThermalSimulation (thermal_entry.cpp)
//     -> Thermal::process        builds the pyramid, runs it coarse to fine
//        -> Thermal::simulation  n steps on one level
//           -> run_main_step / run_finishing_step   two launches each: weathering
//              with outflow, then gather
//        -> LaplacianLevel::create_subsequent_level / reconstruct_previous_level
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <memory>

#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "thermal/slope.hpp"
#include "vantor/thermal.h"

namespace thermal {

using Buffer = sycl::buffer<float, 2>;

// Exchanges two buffer handles; no data moves.
inline void swap(Buffer& a, Buffer& b) noexcept {
  Buffer kept = std::move(a);
  a = std::move(b);
  b = std::move(kept);
}

// ---- derived quantities -------------------------------------------------

// Threshold on the scaled slope: the arc tangent of the angle in radians.
// Negative angles act as 0: a negative threshold would make the finishing
// weathering divide by a zero slope. A NaN angle gives a NaN threshold, which
// no slope exceeds.
float talus_threshold_of(float talus_angle_degrees);

// Size of one cell of a level in height units: horizontal_size / (cols x vertical_scale).
float height_scale_of(const Parameters& params, int32_t cols);

inline float curvature_k1(float curvature_bias) {
  return sycl::fmax(1.3333334f * curvature_bias - 0.33333334f, 0.0f);
}
inline float curvature_k2(float curvature_bias) {
  return sycl::fmin(4.0f * curvature_bias, 1.0f);
}

// Level-count argument a = log2((float)width x level_scale / horizontal_size).
float level_count_argument(const Parameters& params);
// Iteration budget B = duration x 2560.
float iteration_budget(const Parameters& params);
// Steps of the level with run index i (0 = coarsest) under the falloff
// schedule (offset 2.5, rate 6); a NaN, negative or huge budget stays a
// countable number of steps (0 .. INT_MAX).
int level_steps(int run_index, float fraction, float budget);

// ---- pyramid level ------------------------------------------------------

class LaplacianLevel {
 public:
  // Top level over the host arrays (buffers taken over).
  LaplacianLevel(Buffer&& heights, Buffer&& loose, Buffer&& loosened, Buffer&& weathering_mask,
                 Buffer&& removal_mask, sycl::queue& queue);
  // Coarser level: shares the given heights and masks.
  LaplacianLevel(const Buffer& heights, const Buffer& weathering_mask, const Buffer& removal_mask,
                 sycl::queue& queue, LaplacianLevel* parent);

  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // Next coarser level; stores this level's detail band.
  std::unique_ptr<LaplacianLevel> create_subsequent_level(Parameters& params);
  // Folds this (simulated) level back into its parent.
  void reconstruct_previous_level(const Parameters& params);

  sycl::queue* queue;
  sycl::range<2> size;
  LaplacianLevel* parent;
  // Destroyed in reverse order: removal_mask first, heights last.
  Buffer heights;
  Buffer loose;
  Buffer loosened;
  Buffer next_heights;
  Buffer next_loose;
  Buffer drop_sum;
  Buffer detail;
  Buffer weathering_mask;
  Buffer removal_mask;

 private:
  void clear_loose_layer();
};

// ---- one step -----------------------------------------------------------

// Values every kernel of a step captures, fixed per simulation call (the
// thresholds are cleared in the closing steps).
struct StepValues {
  float height_scale = 1.0f;
  float reciprocal = 1.0f;
  float talus_threshold = 0.0f;
  float drop_threshold = 0.0f;
  float k1 = 0.0f;
  float k2 = 0.0f;
  float weathering_rate = 0.0f;
  float removal_strength = 0.0f;
  bool weathering_in_use = false;
  bool removal_in_use = false;
  int32_t cols = 1;
  int32_t rows = 1;
};

StepValues step_values_for(const Parameters& params, const LaplacianLevel& level);

// Which kernels a step runs.
enum class StepSet {
  main,                    // weathering, outflow, gather with the talus thresholds
  finishing,               // their finishing forms (top level, late steps)
  main_without_thresholds  // the main kernels with both thresholds 0
};
StepSet step_set_for(int64_t step, int64_t steps, int run_index, bool top_level);

// Weathering, outflow and gather. Both steps run the kernels of the
// instruction-set level chosen when the library loaded (step_dispatch.cpp).
void run_main_step(sycl::queue& queue, LaplacianLevel& level, const StepValues& values);
// Finishing weathering, outflow and gather; tilt_x/tilt_y are level-sized temporaries.
void run_finishing_step(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x,
                        Buffer& tilt_y, const StepValues& values);

// ---- node object --------------------------------------------------------

// The node object of one ThermalSimulation call. Destroying it releases the
// top level's buffers, which writes the results into the host arrays.
class Thermal : public ProgressTracker {
 public:
  // Wraps the host arrays (heights, loose and loosened written back; the
  // masks are inputs) and builds the top level, which clears loose and
  // loosened. Null masks become 1 x 1 placeholders.
  Thermal(const NodeCall& call, const Parameters& params, float* heights, float* loose,
          float* loosened, const float* weathering_mask, const float* removal_mask);

  // The driver: builds the pyramid, runs it coarse to fine. A cancelled run
  // still reconstructs every remaining level, so the top holds a complete,
  // coarser result.
  void process();

  // n steps (a whole number) on one level; run_index 0 is the coarsest.
  void simulation(float n, LaplacianLevel& level, int run_index);

  sycl::queue node_queue;
  sycl::range<2> size;
  LaplacianLevel top;
  Parameters params;

 private:
  static LaplacianLevel make_top_level(sycl::queue& queue, const Parameters& params,
                                       float* heights, float* loose, float* loosened,
                                       const float* weathering_mask, const float* removal_mask);
};

}  // namespace thermal
