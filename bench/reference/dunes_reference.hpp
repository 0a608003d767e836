// The dune step's shelter walk, lift and avalanche sweep as plain loops over
// row-major arrays, the yardstick of the engine's kernels
// (bench/dunes_bench.cpp).
//
// Written as one would write them by hand for speed: rows shared among
// OpenMP threads (OMP_NUM_THREADS) in small chunks taken as threads come
// free, a row's walks, grains or cells side by side in loops the compiler
// vectorises, border cells apart. Single precision in the engine's order, so
// the results match the engine's bit for bit. The lift's deposits go in cell
// order, as one thread gives the engine's atomics: plain adds on one thread,
// atomic ones on more, where the order of the adds into a cell, and so the
// last bits of sand_delta, vary from run to run as the engine's do.
#pragma once

#include <cstdint>

namespace dunes_reference {

// The wind field of one iteration on a level of rows x cols cells.
struct Wind {
  int rows, cols;
  const float* dir_x;
  const float* dir_y;
};

// Each cell's exposure from its 16-step upwind walk over surface; unit_rise
// is the step's g.
void wind_exposure(const Wind& wind, const float* surface, float unit_rise, float* exposure);

// Saltation of every cell's grain (iteration picks the random values) added
// into sand_delta.
void lift(const Wind& wind, const float* sand, const float* exposure, float unit_rise, std::uint32_t iteration,
          float* sand_delta);

// One avalanche sweep at full strength: every cell's outflow into out and
// total, then every cell's net change into sand_delta.
void avalanche_sweep(int rows, int cols, const float* surface, const float* sand, float threshold, float* out,
                     float* total, float* sand_delta);

}  // namespace dunes_reference
