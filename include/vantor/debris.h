/* Vantor compute engine: rock debris.
 *
 * Valid C and C++. DebrisSimulation drops rocks onto a square heightfield in
 * batches of at most 1024, lets each rock slide over the terrain for 1000
 * steps and renders it as a faceted stone into the heights, with a rock-id
 * image, a rock mask and a speed trail. Arrays are N x N 32-bit floats,
 * row-major: cell (x, y) at index y * N + x. The engine keeps no pointer to a
 * host array or record after the call returns.
 *
 * Status codes (VANTOR_STATUS_* in device.h): 0 success, 3 any error (bad
 * argument, out of memory, runtime or asynchronous device error). The node
 * never answers 1 or 2 and never asks for cancellation. */
#ifndef VANTOR_DEBRIS_H
#define VANTOR_DEBRIS_H

#include "device.h"

/* Largest accepted resolution: the N x N kernels need N * N < 2^31 items. */
#define VANTOR_DEBRIS_MAX_RESOLUTION 46340u

/* ------------------------------------------------------------------------- */
/* Debris parameters: 48 bytes, little-endian, passed by pointer and copied
 * once at the start of the call (the host's record is never written).
 * In C++ the record is also named debris::Parameters. */
typedef struct DebrisParameters {
  uint32_t resolution;        /*  0: N, 1 .. VANTOR_DEBRIS_MAX_RESOLUTION */
  float world_size;           /*  4: side of the square world in world units;
                                     one cell is world_size / N wide (> 0) */
  float height_scale;         /*  8: world units per unit of stored height;
                                     finite and non-zero */
  uint32_t particle_count;    /* 12: rocks dropped by this call */
  float max_size;             /* 16: largest rock size in world units (> 0);
                                     a rock's footprint is cut at 65535 cells */
  float min_size;             /* 20: smallest rock size in world units */
  float friction;             /* 24: friction coefficient of the sliding */
  float bounce;               /* 28: 0 damps a rock that runs into a slope,
                                     1 deflects it down the slope */
  float reserved;             /* 32: never read */
  uint8_t render_all;         /* 36: nonzero renders every rock; 0 only rocks
                                     that moved since placement */
  uint8_t alignment_gap[3];   /* 37: never read */
  uint32_t size_distribution; /* 40: 0 uniform sizes; nonzero: mostly small
                                     rocks (a mean of four uniforms, ^8) */
  uint32_t seed;              /* 44: 0 and 0xa2351342 drop the same rocks;
                                     only their surface noise differs */
} DebrisParameters;

VANTOR_STATIC_ASSERT(sizeof(DebrisParameters) == 48, "DebrisParameters is 48 bytes");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, resolution) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, world_size) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, height_scale) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, particle_count) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, max_size) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, min_size) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, friction) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, bounce) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, reserved) == 32, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, render_all) == 36, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, size_distribution) == 40, "layout");
VANTOR_STATIC_ASSERT(offsetof(DebrisParameters, seed) == 44, "layout");

#ifdef __cplusplus
namespace debris {
using Parameters = ::DebrisParameters;
}
#endif

/* ------------------------------------------------------------------------- */
/* DebrisSimulation: scatters, slides and renders rocks.
 *
 *   queue        handle from CreateSyclQueue. Required.
 *   heights      in: terrain; out: the terrain with every rendered rock
 *                merged in by maximum (a cell never falls; NaN stays).
 *                Required.
 *   rock_ids     out: at each cell a rock raised, that rock's id in [0, 1]
 *                (the id of the rock whose height stands); 0 elsewhere.
 *                Contents on entry are ignored. Required.
 *   rock_mask    out: 1 where rock_ids > 0, else 0. Contents on entry are
 *                ignored. Required.
 *   speed_trail  in/out: cells a sliding rock passes receive its speed x
 *                0.001 (where rocks cross, the value of the rock dropped last
 *                at its last visit stands); other cells keep their value.
 *                Required.
 *   params       required; resolution 1 .. VANTOR_DEBRIS_MAX_RESOLUTION;
 *                height_scale finite and non-zero, and the rocks' height
 *                factor world_size / (resolution x height_scale) finite.
 *   callbacks    the host's table (null: no callbacks). progress is called
 *                once with 0.0; log_error receives the message of a failure
 *                or a refusal; no other slot is called.
 *
 * Results are the same on every run and for any number of threads. No
 * memory reservation is announced. On the device the node holds the four
 * arrays (used in place on a CPU), 8 bytes a cell of scratch while rocks are
 * dropped, and about 1.2 MiB of batch records and noise textures.
 *
 * Returns 0 finished, 3 failed: a null queue, array or params, a resolution
 * outside the accepted range or an unusable height_scale is refused: the
 * call answers 3 with exactly one log_error line naming the argument and the
 * rule it broke ("Error: height_scale must be finite and non-zero"), calls
 * nothing else back and leaves the arrays untouched. A failure while running
 * reports its message through log_error and answers 3 (arrays then hold
 * partial results). */
VANTOR_API int DebrisSimulation(void* queue, float* heights, float* rock_ids, float* rock_mask,
                                float* speed_trail, const DebrisParameters* params,
                                const HostCallbacks* callbacks);

#endif
