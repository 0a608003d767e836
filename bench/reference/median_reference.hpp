// The median filter pass written as a plain loop, for the benchmarks to
// stand beside and to check the engine's results against.
#pragma once

namespace bench_reference {

// One pass of the disc median (dx^2 + dy^2 <= r^2 | 2, clamped borders, the
// mean of the three middle samples) over a size x size grid, rows spread
// over the OpenMP threads. Ordinary samples only: no NaN, nothing above 1e8,
// not both signed zeros. radius is 1 .. 8.
void median_filter_pass(const float* in, float* out, int size, int radius);

// The same pass for any samples (NaN, signed zeros, values above 1e8): the
// whole 256-entry bitonic network over the samples padded with 1e8, exactly
// as the filter is defined. Much slower; for checking the engine only.
void median_filter_network_pass(const float* in, float* out, int size, int radius);

}  // namespace bench_reference
