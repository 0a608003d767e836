/* Vantor compute engine: particle-based hydraulic erosion (ParallelErosionSimulation).
 *
 * Particles run downhill over an image pyramid of the heightfield, from the
 * coarsest level to the full-resolution one, carving a bed along their paths
 * and depositing sediment where the slope flattens.
 *
 * Valid C and C++. In C++ the record is also reachable as
 * parallel_erosion::Parameters. */
#ifndef VANTOR_PARALLEL_EROSION_H
#define VANTOR_PARALLEL_EROSION_H

#include "device.h"

/* The erosion parameter record: 84 bytes, little-endian, twenty-one 4-byte
 * fields, no padding. Passed by pointer; the engine copies it at the start of
 * the call and never writes it. Angles are in degrees. */
typedef struct ParallelErosionParameters {
    int32_t width;            /*  0: columns of every array (>= 1) */
    int32_t height;           /*  4: rows of every array (>= 1) */
    float horizontal_size;    /*  8: world size across the width columns; finite, nonzero, not denormal */
    float vertical_scale;     /* 12: world height of one height unit; finite, nonzero, not denormal */
    float feature_size;       /* 16: world size of the largest landforms; sets the level count */
    float spare1;             /* 20: not read */
    float duration;           /* 24: iteration budget of the level schedule; not infinite */
    float spare2;             /* 28: not read */
    uint32_t seed;            /* 32: seed of the direction table and of the particle spawns */
    float strength;           /* 36: erosion strength */
    float spare3;             /* 40: not read */
    float shaping_strength;   /* 44: strength of the shaping passes; <= 0 disables them */
    float shaping_blend;      /* 48: blend of slope cutting (1) against curvature smoothing (0) */
    float shaping_scale;      /* 52: relative size below which shaping fades; 0: never fades */
    float slope_factor;       /* 56: scale of the path slope compared with tan(limit_angle) */
    float limit_angle;        /* 60: degrees */
    float low_slope_rate;     /* 64: deposition rate below tan(low_slope_angle) */
    float low_slope_angle;    /* 68: degrees */
    float band_rate;          /* 72: deposition rate within 0.8 .. 1.25 x tan(band_angle) */
    float band_angle;         /* 76: degrees */
    float strength_blend;     /* 80: weight of strength against the per-level strength */
} ParallelErosionParameters;

VANTOR_STATIC_ASSERT(sizeof(ParallelErosionParameters) == 84, "erosion record must be 84 bytes");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, horizontal_size) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, vertical_scale) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, feature_size) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, spare1) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, duration) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, spare2) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, seed) == 32, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, strength) == 36, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, spare3) == 40, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, shaping_strength) == 44, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, shaping_blend) == 48, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, shaping_scale) == 52, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, slope_factor) == 56, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, limit_angle) == 60, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, low_slope_rate) == 64, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, low_slope_angle) == 68, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, band_rate) == 72, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, band_angle) == 76, "layout");
VANTOR_STATIC_ASSERT(offsetof(ParallelErosionParameters, strength_blend) == 80, "layout");

/* Erodes a heightfield with particles.
 *
 * queue            the handle from CreateSyclQueue (a sycl::queue*).
 * heights          width x height floats, row by row; read, and overwritten with
 *                  the eroded heights.                                  required
 * seed_probability optional (may be null): per-cell probability (0..1) that a
 *                  particle starts on the cell; read only, never written.
 *                  Null: particles start on uniformly random cells.
 * flow_map         output: min(0.001 x particle visits, 1) after a complete run;
 *                  the raw visit counts after a cancellation.           required
 * sediment         output: thickness of the deposited material (>= 0). required
 * spare_array      never read; any value, null included.
 * eroded           output: total depth of the material removed.         required
 * parameters       the record above; required.
 * callbacks        the host's callback table (null: no callbacks). Slot 2
 *                  (info) receives the text "1" once at entry, before the
 *                  memory probe. Progress is reported at 0 and then every 5
 *                  percent of the work, the cancellation query asked after
 *                  each report.
 *
 * Returns 0 finished, 1 cancelled through the cancellation query (results so far
 * written back), 2 not enough device memory, 3 any other error (including a
 * null queue, null required arrays, a null record, width or height below 1,
 * an infinite duration, a horizontal_size or vertical_scale that is zero,
 * denormal or not finite; those are refused: after the "1", exactly one line
 * goes to log_error, naming the argument and the rule it broke, and nothing
 * else is called back). The node
 * announces max(20 bytes x cells, 64 MiB) through reserve_memory (64 MiB on a
 * discrete GPU) and the same amount through release_memory.
 * The engine keeps no pointer to the host's arrays after the call. */
VANTOR_API int ParallelErosionSimulation(void* queue, float* heights, const float* seed_probability,
                                         float* flow_map, float* sediment, void* spare_array,
                                         float* eroded, const ParallelErosionParameters* parameters,
                                         const HostCallbacks* callbacks);

#ifdef __cplusplus
namespace parallel_erosion {
using Parameters = ::ParallelErosionParameters;
}
#endif

#endif
