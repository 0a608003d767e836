// One lowering pass of the thermal shaper as a plain loop over row-major
// arrays, the yardstick of the engine's pass (bench/thermal_bench.cpp).
//
// Written as one would by hand for speed: rows shared among OpenMP threads
// (OMP_NUM_THREADS) in small chunks taken as threads come free, each row's
// shapes in a loop the compiler vectorises, the power cell by cell (the C
// library's, as the engine's), then the lowering. Single precision in the
// engine's order, so the results match the engine's bit for bit. No mask.
#pragma once

namespace shaper_reference {

struct Pass {
  int rows, cols;
  const float* src;
  float* dst;
  float slope_scale, curvature_weight, height_scale, strength;
};

void pass(const Pass& p);

}  // namespace shaper_reference
