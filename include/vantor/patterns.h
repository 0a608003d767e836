/* Vantor compute engine: pattern generators (cellular blocks, stamping).
 *
 * Valid C and C++. Both exports take the queue handle returned by
 * CreateSyclQueue first and the host's callback table last. Images are
 * width x height 32-bit floats, row-major: pixel (x, y) at y * width + x.
 * Neither export reports progress beyond 0 percent (Cellular3D_Render) nor
 * asks for cancellation; neither answers 1.
 *
 * Status codes (VANTOR_STATUS_* in device.h): 0 success, 2 not enough device
 * memory (nothing is called back when the memory probe fails), 3 any other
 * error. */
#ifndef VANTOR_PATTERNS_H
#define VANTOR_PATTERNS_H

#include "device.h"

/* ------------------------------------------------------------------------- */
/* Cellular block pattern parameters: 56 bytes, passed by pointer. The node
 * writes the cell_scale it used back into the record (see Cellular3D_Render). */
typedef struct Cellular3DParameters {
  int32_t width;             /*  0: pixels per row of all three images */
  int32_t height;            /*  4: rows of all three images */
  float cell_scale;          /*  8: grid cells per unit of extent; limited to
                                    512 (NaN and +infinity count as 512)
                                    and to a grid of about 1e8 cells */
  float inset;               /* 12: block inset in cell units (times mask) */
  float extent_x;            /* 16: cells across the width = cell_scale * extent_x */
  float extent_y;            /* 20: cells across the height = cell_scale * extent_y */
  float z_scale_numerator;   /* 24: multiplies the vertical cell count */
  float jitter_x;            /* 28: feature-point jitter in cell units */
  float jitter_y;            /* 32 */
  float jitter_z;            /* 36 */
  int32_t seed;              /* 40: added to every cell's hash */
  float z_scale_denominator; /* 44: divides the vertical cell count */
  float extent_z;            /* 48: vertical extent factor */
  int32_t generator;         /* 52: 0 congruential, other xorshift numbers */
} Cellular3DParameters;

VANTOR_STATIC_ASSERT(sizeof(Cellular3DParameters) == 56, "Cellular3DParameters is 56 bytes");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, cell_scale) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, inset) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, extent_x) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, extent_y) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, z_scale_numerator) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, jitter_x) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, jitter_y) == 32, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, jitter_z) == 36, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, seed) == 40, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, z_scale_denominator) == 44, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, extent_z) == 48, "layout");
VANTOR_STATIC_ASSERT(offsetof(Cellular3DParameters, generator) == 52, "layout");

/* Stamp instancer parameters: 28 bytes, passed by pointer, read only.
 * In C++ the record is also named stamp_instancer::Parameters. */
typedef struct StampInstancerParameters {
  int32_t width;            /*  0: pixels per row of heights and ids */
  int32_t height;           /*  4: rows of heights and ids */
  int32_t stamp_width;      /*  8: columns of the stamp array */
  int32_t stamp_height;     /* 12: rows of the stamp array */
  int32_t footprint_width;  /* 16: width of one tile in pixels */
  int32_t footprint_height; /* 20: height of one tile in pixels */
  int32_t instance_count;   /* 24: number of instance records */
} StampInstancerParameters;

/* One placed instance: 16 bytes. In C++ also stamp_instancer::Instance. */
typedef struct StampInstancerInstance {
  float position[2]; /*  0: x, y in pixels; pixel (i, j) is centred at
                            (i + 0.5, j + 0.5) */
  uint32_t stamp;    /*  8: tile index in the stamp array */
  float base;        /* 12: terrain height under the instance, written by the
                            node (reaches the host only on a CPU device) */
} StampInstancerInstance;

VANTOR_STATIC_ASSERT(sizeof(StampInstancerParameters) == 28, "StampInstancerParameters is 28 bytes");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, stamp_width) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, stamp_height) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, footprint_width) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, footprint_height) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerParameters, instance_count) == 24, "layout");
VANTOR_STATIC_ASSERT(sizeof(StampInstancerInstance) == 16, "StampInstancerInstance is 16 bytes");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerInstance, position) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerInstance, stamp) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(StampInstancerInstance, base) == 12, "layout");

#ifdef __cplusplus
namespace stamp_instancer {
using Parameters = ::StampInstancerParameters;
using Instance = ::StampInstancerInstance;
}  // namespace stamp_instancer
#endif

/* ------------------------------------------------------------------------- */
/* Cellular3D_Render: lays a jittered 3-D cell grid over the terrain; every
 * cell whose feature point lies below the surface is a block (its Voronoi
 * region shrunk by the inset), and each pixel takes the highest block top
 * above it.
 *
 *   queue     handle from CreateSyclQueue; required.
 *   heights   in: the terrain (height 1 spans the vertical grid); out: the
 *             block heights (0 where no block). Required.
 *   mask      optional (may be null): per-pixel factor of the inset; the
 *             cells whose feature point lies over a NaN mask value are
 *             empty.
 *   values    out: each pixel's block value in [0, 1] (0 where no block);
 *             its contents on entry are never read. Required.
 *   params    required; on return cell_scale holds the scale used (at most
 *             512, a NaN taken as 512, and shrunk so the grid holds about
 *             1e8 cells). It is written before the memory probe, so also on
 *             status 2.
 *   callbacks the host's table (null: no callbacks); progress 0 once.
 *
 * A null queue, heights, values or params, a non-positive size, or extents
 * and scales from which no grid can be built (cells per pixel or layers
 * negative or non-finite, such as from a cell_scale of -infinity or a zero
 * z_scale_denominator; 2^31 cells or more) are refused: the call answers 3
 * with exactly one log_error line naming the argument and the rule it broke
 * ("Error: width and height must be > 0"), calls nothing else back and
 * leaves the record and the images untouched. Announces max(E, 64 MiB)
 * (64 MiB on a discrete GPU), E = 12 bytes a pixel + 24 bytes a cell. */
VANTOR_API int Cellular3D_Render(void* queue, float* heights, const float* mask, float* values,
                                 Cellular3DParameters* params, const HostCallbacks* callbacks);

/* StampInstancer_Populate: stamps host-placed tiles into a heightfield by
 * maximum. Each instance's tile is added to the terrain height sampled
 * (bilinearly) under its position; where the stamped surface rises above the
 * height it replaces it, and the id image takes the instance's id value in
 * (0, 1]. A tile value of exactly 0 is transparent.
 *
 *   queue      handle from CreateSyclQueue; required.
 *   heights    in/out, width x height; required.
 *   ids        in/out, width x height; pixels not raised keep their value;
 *              required.
 *   stamps     stamp_width x stamp_height floats: tiles of
 *              footprint_width x footprint_height, tile s from s * fw * fh
 *              on; required when there is anything to stamp.
 *   instances  instance_count records; may be null when the count is 0.
 *   params     required.
 *   callbacks  the host's table (null: no callbacks); no progress is
 *              reported.
 *
 * The result does not depend on the order of the instances: where several
 * raise one pixel to the same final height, the id of the highest-numbered
 * of them stands. An instance whose tile lies outside the stamp array stamps
 * nothing. A null required pointer, a non-positive image size, a negative
 * size or count, an image or a tile of 2^31 - 1 cells or more is refused: the
 * call answers 3 with exactly one log_error line naming the argument and the
 * rule it broke ("Error: instance_count must be >= 0"), calls nothing else
 * back and leaves the images untouched. Announces max(E, 64 MiB) (64 MiB on a
 * discrete GPU), E = 8 bytes a pixel + 4 a stamp float + 16 an instance, and,
 * when tiles are stamped, the band lists: 8 bytes an instance, 4 for each
 * band of rows its tile can reach (bands of at least 32 rows, at most 64
 * bands), 8 a band. */
VANTOR_API int StampInstancer_Populate(void* queue, float* heights, float* ids, const float* stamps,
                                       StampInstancerInstance* instances,
                                       const StampInstancerParameters* params,
                                       const HostCallbacks* callbacks);

#endif
