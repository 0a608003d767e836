// DebrisSimulation as plain loops over row-major arrays, the yardstick of the
// engine's debris kernels (bench/debris_bench.cpp): warp noise, placement,
// 1000 sliding steps per rock, render preparation and the rock rasterizer,
// batch after batch.
//
// Threads (OMP_NUM_THREADS) take rocks while they slide and bands of grid
// rows while rocks are drawn, so no cell is written by two threads. Where
// rocks race for a cell the engine's rules decide, in any order:
//   - speed trail: the store a sequential run makes last (highest slot, then
//     latest step) stands; each rock logs its stores, the logs are replayed
//     in slot order;
//   - heights and ids: of the batch's rocks that stand above the cell's
//     height before the batch, the highest wins, the larger id on a tie.
// So the four arrays match the engine's bit for bit.
#pragma once

#include "vantor/debris.h"

namespace debris_reference {

// One whole call on N x N arrays (N = p.resolution): heights raised by the
// rocks, rock_ids and rock_mask written, speed_trail written where rocks
// passed. The record must be one the export accepts.
void simulate(const DebrisParameters& p, float* heights, float* rock_ids, float* rock_mask, float* speed_trail);

}  // namespace debris_reference
