// The ray passes of Shade (sun shadows and ambient occlusion) as plain loops
// over row-major arrays, the yardstick of the engine's sweep kernels
// (bench/lighting_bench.cpp).
//
// Every ray sweeps the field in lines; the lines of all rays are shared among
// OpenMP threads (OMP_NUM_THREADS), each thread counting into its own image,
// summed at the end, where the engine adds atomically into one. The sums are
// integers, so the counts, and the images made from them, match the engine's
// bit for bit.
#pragma once

#include <cstdint>

namespace shade_reference {

// A ray: direction towards the light and start offset of its lines, in cells.
struct Ray {
  float dx, dy, dz;
  float ox, oy;
};

struct Normal {
  float x, y, z;
};

// The field: rows x cols heights (and normals for occlusion), counts a
// rows x cols scratch array.
struct Field {
  int32_t rows, cols;
  const float* heights;
  const Normal* normals;
  int32_t* counts;
};

// Cells lit per sun ray, sampled bilinearly: shadow = count / rays. Leaves
// counts at zero.
void trace_shadows(const Field& f, const Ray* rays, int32_t ray_count, float zstep, float* shadow);

// Normal-weighted sky visibility: occlusion = max(sum * 2^-16 / directions,
// 0). counts must be zero on entry and keeps the raw sums.
void trace_occlusion(const Field& f, const Ray* rays, int32_t ray_count, int32_t direction_count,
                     float zstep, float* occlusion);

}  // namespace shade_reference
