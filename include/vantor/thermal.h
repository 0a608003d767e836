/* Vantor compute engine: thermal erosion and the thermal shaper.
 *
 * Valid C and C++. Both exports take the queue handle returned by
 * CreateSyclQueue first and the host's callback table last, run on the queue's
 * device and write their results back into the host's arrays before returning.
 * Arrays are width x height 32-bit floats, row-major: cell (x, y) at index
 * y * width + x. The engine never keeps a pointer to a host array or record
 * after the call returns; the host keeps ownership of everything it passes.
 *
 * Status codes (VANTOR_STATUS_* in device.h):
 *   0 success, 1 cancelled (ThermalSimulation only), 2 not enough device
 *   memory, 3 any other error (null required array, runtime error,
 *   asynchronous device error). */
#ifndef VANTOR_THERMAL_H
#define VANTOR_THERMAL_H

#include "device.h"

/* ------------------------------------------------------------------------- */
/* Thermal erosion parameters: 44 bytes, little-endian, passed by pointer and
 * copied once at the start of the call (the host's record is never written).
 * In C++ the record is also named thermal::Parameters. */
typedef struct ThermalParameters {
  int32_t width;            /*  0: columns of every array */
  int32_t height;           /*  4: rows of every array */
  float duration;           /*  8: iteration budget; the coarsest levels run
                                   ceil(2560 * duration) steps; not infinite */
  float weathering_rate;    /* 12: scale of the material loosened per step */
  float curvature_bias;     /* 16: 0 uniform above the talus threshold, 0.25
                                   proportional to slope, 1 only convex cells */
  float talus_angle;        /* 20: degrees; negative values act as 0 */
  float level_scale;        /* 24: multiplier of the level-count argument */
  float horizontal_size;    /* 28: terrain size; divisor of the level count;
                                   finite, nonzero, not denormal */
  float vertical_scale;     /* 32: divisor of the per-level height scale;
                                   finite, nonzero, not denormal */
  float removal_strength;   /* 36: share removed under removal_mask */
  bool use_weathering_mask; /* 40: weathering_mask is applied */
  bool use_removal_mask;    /* 41: removal_mask is applied */
  uint8_t reserved[2];      /* 42: padding to 44 bytes; never read */
} ThermalParameters;

/* Thermal shaper parameters: 32 bytes, passed by pointer, copied once.
 * In C++ the record is also named thermal_shaper::Parameters. */
typedef struct ThermalShaperParameters {
  int32_t width;         /*  0: cells per row */
  int32_t height;        /*  4: rows */
  float vertical_scale;  /*  8: numerator of the slope scale; divisor of the
                                level-count argument; finite, nonzero, not
                                denormal */
  float horizontal_size; /* 12: divisor of the slope scale; finite, nonzero,
                                not denormal */
  float level_scale;     /* 16: multiplier of the level-count argument */
  float mix;             /* 20: 0 keeps the input, 1 keeps the shaped field */
  float strength;        /* 24: pass strength; its sign picks the orientation
                                (negative works on the heights as they are,
                                otherwise on the negated heights) */
  float detail_gain;     /* 28: factor on each level's detail band */
} ThermalShaperParameters;

VANTOR_STATIC_ASSERT(sizeof(ThermalParameters) == 44, "ThermalParameters is 44 bytes");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, duration) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, weathering_rate) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, curvature_bias) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, talus_angle) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, level_scale) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, horizontal_size) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, vertical_scale) == 32, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, removal_strength) == 36, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, use_weathering_mask) == 40, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalParameters, use_removal_mask) == 41, "layout");
VANTOR_STATIC_ASSERT(sizeof(ThermalShaperParameters) == 32, "ThermalShaperParameters is 32 bytes");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, vertical_scale) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, horizontal_size) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, level_scale) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, mix) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, strength) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(ThermalShaperParameters, detail_gain) == 28, "layout");

#ifdef __cplusplus
namespace thermal {
using Parameters = ::ThermalParameters;
}
namespace thermal_shaper {
using Parameters = ::ThermalShaperParameters;
}
#endif

/* ------------------------------------------------------------------------- */
/* ThermalSimulation: thermal weathering over a multi-level pyramid.
 *
 *   queue            handle from CreateSyclQueue (null answers 3).
 *   heights          in: surface heights; out: weathered heights. May be
 *                    null: the node then runs over one placeholder cell
 *                    (only the first cell of loose and loosened changes).
 *   loose            out: thickness of the loose layer left on the surface
 *                    (its contents on entry are ignored). Required.
 *   loosened         out: total material loosened over the run (contents on
 *                    entry ignored). Required.
 *   weathering_mask  optional (may be null): per-cell factor on the material
 *                    loosened, used when params->use_weathering_mask is set.
 *   removal_mask     optional (may be null): per-cell share of arriving loose
 *                    material that is removed, used when
 *                    params->use_removal_mask is set.
 *   params           required; width and height must be positive.
 *   callbacks        the host's table (null: no callbacks); progress is
 *                    reported at 0 and then every 5 percent of the work, and
 *                    the cancellation query is asked after each report.
 *
 * Returns 0 finished, 1 cancelled (the arrays hold a complete, coarser
 * result), 2 not enough device memory (nothing is called back when the memory
 * probe fails), 3 any other error. A null queue, loose, loosened or params,
 * a non-positive size, an infinite duration, or a horizontal_size or
 * vertical_scale that is zero, denormal or not finite is refused: the call
 * answers 3 and sends exactly one line to log_error, naming the argument and
 * the rule it broke, before anything else is called back. The node
 * announces max(68 bytes x cells, 64 MiB) through reserve_memory (64 MiB on a
 * discrete GPU) and the same amount through release_memory. */
VANTOR_API int ThermalSimulation(void* queue, float* heights, float* loose, float* loosened,
                                 const float* weathering_mask, const float* removal_mask,
                                 const ThermalParameters* params,
                                 const HostCallbacks* callbacks);

/* ThermalShaper_Process: reshapes a heightfield with slope-limited lowering
 * passes over a multi-level pyramid, then blends with the input by mix.
 *
 *   queue     handle from CreateSyclQueue. Required.
 *   heights   in/out. Required.
 *   mask      optional (may be null): per-cell factor of the lowering.
 *   params    required.
 *   callbacks the host's table (null: no callbacks); only progress 0
 *             percent, reserve/release and error messages are called; the
 *             cancellation query is never asked.
 *
 * Announces max(E, 64 MiB) (64 MiB on a discrete GPU) with
 * E = 64/3 bytes a cell with a mask, 16 bytes a cell without.
 *
 * Returns 0, 2 or 3 (never 1). A null queue, heights or params, a
 * non-positive size, 2^31 cells or more, a vertical_scale or horizontal_size
 * that is zero, denormal or not finite, or scales whose quotient
 * horizontal_size / (w x vertical_scale) or its reciprocal overflows or
 * underflows to 0 on some level of width w (the top one, width, down to the
 * coarsest built) are refused: the call answers 3 and sends exactly one line
 * to log_error, naming the argument and the rule it broke, before anything
 * else is called back. The host heights are written only by the final blend: a run that
 * fails before it leaves them holding the input, never the negated field. */
VANTOR_API int ThermalShaper_Process(void* queue, float* heights, const float* mask,
                                     const ThermalShaperParameters* params,
                                     const HostCallbacks* callbacks);

#endif
