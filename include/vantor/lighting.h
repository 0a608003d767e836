/* Vantor compute engine: lighting (Shade) and sunlight integration
 * (SunLightIntegral).
 *
 * Valid C and C++. Both exports take the queue handle returned by
 * CreateSyclQueue first and the host's callback table last, run on the queue's
 * device and write their results back into the host's arrays before returning.
 * Arrays are width x height 32-bit floats, row-major: cell (x, y) at index
 * y * width + x; x runs along columns, y along rows, z is up. The engine never
 * keeps a pointer to a host array or record after the call returns and never
 * writes the parameter record.
 *
 * Status codes (VANTOR_STATUS_* in device.h): 0 success, 2 not enough device
 * memory, 3 any other error. Neither export answers 1. */
#ifndef VANTOR_LIGHTING_H
#define VANTOR_LIGHTING_H

#include "device.h"

/* Largest width or height either export accepts: the ray marchers hold
 * positions in cells as 16.16 fixed point in 32 bits. */
#define VANTOR_LIGHTING_MAX_SIZE 32767

/* Largest subdivision level of the ambient direction sphere: the per-cell
 * light sums of level 6 and up no longer fit their 32-bit accumulators. */
#define VANTOR_LIGHTING_MAX_AO_QUALITY 5

/* ------------------------------------------------------------------------- */
/* Image size: 8 bytes. In C++ also named lighting::Resolution. */
typedef struct LightingResolution {
  int32_t width;  /* 0: columns */
  int32_t height; /* 4: rows */
} LightingResolution;

/* Lighting parameters: 120 bytes, little-endian, passed by pointer. Shade
 * copies the record once at the start of the call. A flag is off when its
 * byte is 0 and on for any other value (hybrid_ao likewise as an int32).
 * Colours and intensities are linear; angles are in degrees.
 * In C++ also named lighting::Parameters. */
typedef struct LightingParameters {
  LightingResolution resolution; /*   0: width and height of every image */
  float world_size;              /*   8: terrain extent across the width, in
                                           world units */
  float height_scale;            /*  12: world units per stored height unit */
  float sun_direction[3];        /*  16: towards the sun; not normalised:
                                           the diffuse term scales with its
                                           length, the sun disc does not */
  int32_t sun_samples;           /*  28: n >= 0: 3n(n+1)+1 rays on the sun
                                           disc (n above 17 acts as 17, 919
                                           rays); -4 and -8: 4 or 8 parallel
                                           rays with fixed start offsets; any
                                           other negative value: one ray */
  float sun_angular_size;        /*  32: sun disc diameter; 0 = point sun */
  int32_t hybrid_ao;             /*  36: nonzero: pyramid ambient occlusion */
  int32_t ao_quality;            /*  40: subdivision level q of the ambient
                                           sphere ((10 << 2q) + 2 directions),
                                           0 .. VANTOR_LIGHTING_MAX_AO_QUALITY
                                           when ray-traced occlusion runs */
  int32_t hybrid_ao_quality;     /*  44: the level used instead with hybrid_ao,
                                           same range */
  int32_t hybrid_ao_levels;      /*  48: pyramid levels of hybrid occlusion;
                                           below 2: one level; more than the
                                           size allows (1 + floor(log2(min(w,
                                           h)))) acts as that many */
  float exposure;                /*  52: factor on the sun and ambient terms */
  float sun_intensity;           /*  56 */
  float ambient_intensity;       /*  60 */
  float sun_color[3];            /*  64: r, g, b */
  float ambient_color[3];        /*  76: r, g, b */
  float albedo;                  /*  88: used when no albedo arrays are given */
  int32_t first_day;             /*  92: SunLightIntegral: first day of year */
  int32_t last_day;              /*  96: last day, inclusive; below first_day
                                           the span runs over the year end */
  float latitude;                /* 100: degrees */
  float azimuth_offset;          /* 104: degrees added to every sun azimuth */
  float haze;                    /* 108: weights low sun positions down */
  uint8_t sun_light;             /* 112: diffuse sun term */
  uint8_t ambient_light;         /* 113: ambient sky term */
  uint8_t sun_shadows;           /* 114: ray-traced shadows (with sun_light) */
  uint8_t ambient_occlusion;     /* 115: occlusion of the ambient term (with
                                           ambient_light) */
  uint8_t precomputed_occlusion; /* 116: the occlusion array is an input */
  uint8_t reserved[3];           /* 117: padding; never read */
} LightingParameters;

VANTOR_STATIC_ASSERT(sizeof(LightingResolution) == 8, "LightingResolution is 8 bytes");
VANTOR_STATIC_ASSERT(sizeof(LightingParameters) == 120, "LightingParameters is 120 bytes");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, resolution) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, world_size) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, height_scale) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_direction) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_samples) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_angular_size) == 32, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, hybrid_ao) == 36, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, ao_quality) == 40, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, hybrid_ao_quality) == 44, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, hybrid_ao_levels) == 48, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, exposure) == 52, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_intensity) == 56, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, ambient_intensity) == 60, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_color) == 64, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, ambient_color) == 76, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, albedo) == 88, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, first_day) == 92, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, last_day) == 96, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, latitude) == 100, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, azimuth_offset) == 104, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, haze) == 108, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_light) == 112, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, ambient_light) == 113, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, sun_shadows) == 114, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, ambient_occlusion) == 115, "layout");
VANTOR_STATIC_ASSERT(offsetof(LightingParameters, precomputed_occlusion) == 116, "layout");

#ifdef __cplusplus
namespace lighting {
using Resolution = ::LightingResolution;
using Parameters = ::LightingParameters;
}  // namespace lighting
#endif

/* ------------------------------------------------------------------------- */
/* Shade: lights a heightfield with the diffuse sun term, ray-traced sun
 * shadows and ambient occlusion (ray-traced, or by a coarse-to-fine pyramid
 * with hybrid_ao), and composes the light colour of every cell:
 *   light_c = albedo_c * (diffuse * shadow * S_c + A_c * occlusion),
 *   S = sun_intensity * exposure * sun_color,
 *   A = exposure * ambient_intensity * ambient_color,
 * each term present only when its flags are on. Linear, never clamped.
 *
 *   queue      handle from CreateSyclQueue. Required.
 *   height     in: the heightfield. Required.
 *   diffuse    out: max(dot(sun_direction, normal), 0). Required with
 *              sun_light; otherwise optional and returned unchanged.
 *   shadow     out: fraction of sun rays reaching the cell. Required with
 *              sun_light and sun_shadows; otherwise optional, unchanged.
 *   occlusion  out: ambient visibility; with precomputed_occlusion it is an
 *              input, returned unchanged. Required with ambient_light and
 *              ambient_occlusion; otherwise optional, unchanged.
 *   light_r/g/b out: composed light. Required.
 *   albedo_r/g/b in: per-cell albedo, used only when all three are given
 *              (otherwise the record's albedo applies to every channel).
 *   params     required; width and height in 1 .. VANTOR_LIGHTING_MAX_SIZE;
 *              with sun_light, every component of sun_direction finite.
 *   callbacks  the host's table (null: no callbacks). progress is called
 *              once, with 0, at the start; the cancellation query is never
 *              asked.
 *
 * A missing required argument, a size out of range, a non-finite
 * sun_direction (with sun_light) or an ambient quality out of range (when
 * occlusion is computed) is refused: the call answers 3 and sends exactly one
 * line to log_error, naming the argument and the rule it broke ("Error:
 * sun_direction must be finite"), before anything else is called back. The
 * node announces max(72 bytes x cells, 64 MiB) through
 * reserve_memory (64 MiB on a discrete GPU) and the same through
 * release_memory; a failed memory probe answers 2 calling nothing. */
VANTOR_API int Shade(void* queue, const float* height, float* diffuse, float* shadow,
                     float* occlusion, float* light_r, float* light_g, float* light_b,
                     const float* albedo_r, const float* albedo_g, const float* albedo_b,
                     const LightingParameters* params, const HostCallbacks* callbacks);

/* SunLightIntegral: the direct sunlight each cell receives, averaged over the
 * sun's path from first_day to last_day at the given latitude (at most 2000
 * sun positions, night ones included in the average), ray-traced at half
 * resolution and brought back to full size; never negative.
 *
 *   queue     handle from CreateSyclQueue. Required.
 *   height    in: the heightfield. Required.
 *   output    out: the integral, every cell written. Required.
 *   params    required: reads width, height, world_size, height_scale,
 *             first_day, last_day, latitude, azimuth_offset, haze. Width and
 *             height in 2 .. VANTOR_LIGHTING_MAX_SIZE; the span must hold at
 *             least one day (first_day at most 365 days after last_day);
 *             haze >= 0 (not NaN).
 *   callbacks the host's table (null: none); only log_error is called. No
 *             progress, no memory announcement.
 *
 * Invalid arguments are refused: the call answers 3 and sends exactly one line
 * to log_error, naming the argument and the rule it broke ("Error: haze must
 * be >= 0"), before anything else is called back. A failed memory probe
 * (72 bytes x cells) answers 2 calling nothing. */
VANTOR_API int SunLightIntegral(void* queue, const float* height, float* output,
                                const LightingParameters* params,
                                const HostCallbacks* callbacks);

#endif
