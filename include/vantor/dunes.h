/* Vantor compute engine: wind-blown dunes.
 *
 * Valid C and C++. DuneSimulation takes the queue handle returned by
 * CreateSyclQueue first and the host's callback table last, runs on the
 * queue's device and writes its results back into the host's arrays before
 * returning. Arrays are width x height 32-bit floats, row-major: cell (x, y)
 * at index y * width + x. The engine never keeps a pointer to a host array or
 * record after the call returns.
 *
 * Status codes (VANTOR_STATUS_* in device.h):
 *   0 success, also after a cancellation; 2 not enough device memory;
 *   3 any other error (refused arguments, runtime error, asynchronous device
 *   error). DuneSimulation never answers 1. */
#ifndef VANTOR_DUNES_H
#define VANTOR_DUNES_H

#include "device.h"

/* ------------------------------------------------------------------------- */
/* Dune parameters: 36 bytes, passed by pointer and copied once at the start
 * of the call (the host's record is never written). In C++ the record is also
 * named arrakis::Parameters. */
typedef struct DuneParameters {
  int32_t width;      /*  0: columns of the three arrays */
  int32_t height;     /*  4: rows of the three arrays */
  float duration;     /*  8: ceil(duration x 2560) simulation steps; <= 0
                             (or NaN) runs none; must not be infinite */
  float reserved1;    /* 12: never read */
  float reserved2;    /* 16: never read */
  float repose_angle; /* 20: angle of repose in degrees (avalanche threshold) */
  float reserved3;    /* 24: never read */
  float world_size;   /* 28: x extent of the terrain in world units; one cell
                             is world_size / width units wide; a normal
                             number (not zero, denormal or non-finite) */
  float height_scale; /* 32: world units per unit of stored height; a normal
                             number, and world_size / (height_scale x width)
                             one as well */
} DuneParameters;

VANTOR_STATIC_ASSERT(sizeof(DuneParameters) == 36, "DuneParameters is 36 bytes");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, duration) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, reserved1) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, reserved2) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, repose_angle) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, reserved3) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, world_size) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(DuneParameters, height_scale) == 32, "layout");

#ifdef __cplusplus
namespace arrakis {
using Parameters = ::DuneParameters;
}
#endif

/* Largest field DuneSimulation accepts: width x height below 2^31 cells. */
#define VANTOR_DUNES_MAX_CELLS 2147483647LL

/* ------------------------------------------------------------------------- */
/* DuneSimulation: moves a sand layer over bedrock with wind-driven saltation
 * and avalanching; the wind blows towards increasing x and is turned around
 * large dunes. Also draws the wind's streamlines.
 *
 *   queue        handle from CreateSyclQueue (null is refused).
 *   surface      required, in/out: bedrock height on entry; bedrock + sand
 *                on return.
 *   sand         required, in/out: sand thickness.
 *   wind_trails  required, output: wind streamline density (contents on
 *                entry are ignored). All zero after a cancelled run.
 *   parameters   required. width and height must be at least 2 and
 *                width x height at most VANTOR_DUNES_MAX_CELLS; fields need
 *                not be square. duration, world_size and height_scale as
 *                the record says.
 *   callbacks    the host's table (null: no callbacks). Progress is reported
 *                at 0 and then every 5 percent of the steps, and the
 *                cancellation query is asked after each report. A successful
 *                call logs "Execution time: {} ms" through log_info once,
 *                after the results are back in the host arrays.
 *
 * Returns 0 finished or cancelled (a cancelled run leaves surface = bedrock +
 * sand after the last finished step), 2 not enough device memory (nothing is
 * called back when the memory probe fails), 3 any other error. A null
 * argument or a record broken as described above is refused: the call answers
 * 3 with exactly one log_error line naming the argument and the rule it broke
 * ("Error: duration must be finite"), calls nothing else back and leaves the
 * arrays untouched. Fields of finite values (up to 1e30 in magnitude) under
 * an accepted record come back finite. The node announces max(68 bytes x
 * cells, 64 MiB) through reserve_memory (64 MiB on a discrete GPU) and the
 * same amount through release_memory. */
VANTOR_API int DuneSimulation(void* queue, float* surface, float* sand, float* wind_trails,
                              const DuneParameters* parameters, const HostCallbacks* callbacks);

#endif
