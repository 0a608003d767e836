// The thermal main and finishing steps as plain loops over row-major arrays,
// the yardstick of the engine's step kernels (bench/thermal_bench.cpp).
//
// Written as one would write them by hand for speed: rows shared among
// OpenMP threads (OMP_NUM_THREADS) in small chunks taken as threads come free
// (a shared machine stalls a static split at every slow thread), interior
// cells in a branch-free loop the compiler vectorises, border cells apart
// with clamps. Single precision in the
// engine's order, so the results match the engine's bit for bit. No masks:
// the benchmarks run without them.
#pragma once

namespace thermal_reference {

// The values a step takes (the engine's thermal::StepValues).
struct StepConstants {
  float height_scale;      // b, the cell size in height units
  float reciprocal;        // 1 / b
  float talus_threshold;   // c, on the scaled slope
  float drop_threshold;    // c x b, on the unscaled slope
  float k1, k2;            // curvature terms
  float weathering_rate;
  float removal_strength;
};

// The arrays of one level, rows x cols each. heights is only read; loose and
// loosened are updated in place; the rest are written.
struct Fields {
  int rows, cols;
  const float* heights;
  float* loose;
  float* loosened;
  float* drop_sum;
  float* next_heights;
  float* next_loose;
};

// Weathering with the drop sums of the steep cells, then the gather.
void main_step(const Fields& f, const StepConstants& k);

// Finishing weathering with the tilt vectors and the drop sums measured
// against them, then the gather measured the same way.
void finishing_step(const Fields& f, float* tilt_x, float* tilt_y, const StepConstants& k);

}  // namespace thermal_reference
