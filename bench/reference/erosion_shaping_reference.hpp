// The erosion's shaping pass (no seed mask) as plain loops over row-major
// arrays, the yardstick of the engine's shaping kernels
// (bench/parallel_erosion_bench.cpp).
//
// Written as one would write it by hand for speed: rows shared among OpenMP
// threads in small chunks taken as threads come free, interior cells in a
// branch-free loop the compiler vectorises, border cells apart with clamps.
// Single precision in the engine's order, so the results match the engine's
// bit for bit.
#pragma once

namespace erosion_reference {

struct ShapeConstants {
  float k;         // cell size in height units
  float blend;     // slope cutting (1) against curvature smoothing (0)
  float spread;    // curvature weight of the level, >= 1
  float strength;  // shaping strength of the level
};

// Every cell's change, from the heights as they were, into delta and added to
// eroded; then the changes applied to the heights and delta cleared.
void shape(int rows, int cols, float* heights, float* delta, float* eroded, const ShapeConstants& c);

}  // namespace erosion_reference
