// The Cellular3D node as plain loops over row-major arrays, the yardstick of
// the engine's kernels (bench/patterns_bench.cpp): feature points, column
// tops, column maxima over 3 x 3 columns, and the cut.
//
// Written as one would by hand for speed: each stage an OpenMP loop (threads
// from OMP_NUM_THREADS). A block's faces depend only on the pair of cells,
// not on the pixel, so each solid cell's faces are worked out once, before
// the cut. The cut shares rows among the threads in small chunks taken as
// threads come free, and cuts each row in runs of pixels over one column of
// cells: they look at the same blocks, so each face is crossed with all of
// the run's pixels in one loop the compiler vectorises. Single precision in
// the engine's order, so heights and values match the engine's bit for bit.
// No mask: the benchmark runs without one.
#pragma once

#include <cstdint>

#include "vantor/patterns.h"

namespace cellular_reference {

// The grid the engine plans for the record (cellular::plan_grid): cells per
// pixel and per height unit, and the cell counts.
struct Grid {
  float sx, sy, sz;
  std::int32_t X, Y, Z;
};

// One whole call on width x height arrays: heights holds the terrain and
// receives the cut, values the cut blocks' values.
void render(const Cellular3DParameters& p, const Grid& grid, float* heights, float* values);

}  // namespace cellular_reference
