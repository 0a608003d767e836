// The colour walks of ColorTransportSimulation and the blend of each batch as
// plain loops over row-major arrays, the yardstick of the engine's walk
// kernels (bench/flow_bench.cpp). Pit filling, seeding, the shuffles and the
// batch schedule are the engine's own host steps and are not timed. No mask,
// jittered turns: the benchmark's record.
//
// The particles of a batch are shared among OpenMP threads
// (OMP_NUM_THREADS) in small chunks, deposits added atomically, as in the
// engine. The visit counts are whole numbers and exact in any order; the
// colour deposits are float sums whose rounding follows the order in which
// threads add them, so the channels agree with the engine's only to rounding.
#pragma once

#include <cstdint>

#include "bench/reference/flow_reference.hpp"

namespace color_transport_reference {

using flow_reference::Batch;
using flow_reference::Vec2;

// rows x cols arrays: heights (pit-filled, raised by the visits) and the
// three channels (blended in place); and the deposits, rows x cols x 2 words
// (zero on entry, left zero): each cell's colour sums 0 and 1, then colour sum
// 2 and its visits, as the bits of two floats in a word (the first in the low
// half), so that a step adds them with two compare-exchanges on one line.
struct Fields {
  int32_t rows, cols;
  float* heights;
  float* channel[3];
  uint64_t* deposits;
};

struct Constants {
  uint32_t seed;
  float short_budget, long_budget;  // step budgets B of the two kinds
  float pickup_distance;            // D
  float own_weight;                 // b, finite
  float blend;                      // f
  float height_step;
};

// particles[i] is walked with the seed of its index in the shuffled list,
// indices[i] (see flow_reference::run_batches).
void run_batches(const Fields& f, const Vec2* particles, const uint32_t* indices, const Vec2* directions,
                 const Batch* batches, int32_t batch_count, const Constants& k);

}  // namespace color_transport_reference
