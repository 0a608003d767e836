/* Vantor compute engine: flow maps (FlowSimulation) and the transport of
 * colours along the flow (ColorTransportSimulation).
 *
 * Both nodes copy the heights into a working field, fill its pits over an
 * image pyramid, start one jittered particle in every cell (or in cells drawn
 * by a probability map), shuffle the particles and trace them downhill in at
 * most 32 batches. After each batch the flow node folds the visits into the
 * flow map; the colour node blends the colours its particles carried into
 * the three channels. Both raise the working heights where particles passed,
 * so later batches trace over the earlier flow.
 *
 * Valid C and C++. Arrays are width x height 32-bit floats, row-major: cell
 * (x, y) at index y * width + x. The engine never keeps a pointer to a host
 * array or record after the call returns, and never writes an array that is
 * only read (heights_in, seed_probability, mask).
 *
 * Sizes: width and height at least 1 and width x height below 2^31 cells; a
 * larger product is refused with the message "Error: vector too long" (on
 * every device, before the memory probe).
 *
 * Status codes (VANTOR_STATUS_* in device.h): 0 success, 1 cancelled,
 * 2 not enough device memory, 3 any other error. */
#ifndef VANTOR_FLOW_H
#define VANTOR_FLOW_H

#include "device.h"

/* ------------------------------------------------------------------------- */
/* Flow parameters: 20 bytes, little-endian, no padding. Passed by pointer and
 * copied once at the start of the call. In C++ also flow::Parameters. */
typedef struct FlowParameters {
  int32_t width;  /*  0: columns of every array */
  int32_t height; /*  4: rows of every array */
  float length;   /*  8: trace length factor: at most 262144 particles trace
                         (int)(width x length + 2) steps, the others 16; a
                         product below 0 counts as 0, a step count is at most
                         2^24 */
  float strength; /* 12: feedback of each batch's visits into the working
                         heights, times 1e-5 per visit */
  uint32_t seed;  /* 16: particle placement, both shuffles, the particles'
                         random turns (0 is a valid seed) */
} FlowParameters;

/* Colour transport parameters: 36 bytes, little-endian. Passed by pointer and
 * copied once. In C++ also color_transport::Parameters. */
typedef struct ColorTransportParameters {
  int32_t width;       /*  0: columns of every array */
  int32_t height;      /*  4: rows of every array */
  float length;        /*  8: trace length factor, as FlowParameters.length */
  float intensity;     /* 12: weight of a cell's own colour in the blend:
                              16 / (intensity + 0.1) - 14; from about 1.0429
                              on (and below -0.1) that weight would be
                              negative and counts as 0 (plain mean of the
                              deposits); at exactly -0.1 it is unbounded and
                              the channels keep their colours */
  float blend;         /* 16: fraction of the blended colour that replaces a
                              channel value in each batch */
  float strength;      /* 20: each visit raises the working height of its cell
                              by strength x 1e-5 after the batch */
  float distance;      /* 24: pick-up distance control: a particle takes up
                              the colour under it again after a uniform
                              0 .. D steps, D = 0 at 0 and 2 x height at 1 */
  bool no_jitter;      /* 28: nonzero: paths follow the heights only */
  uint8_t reserved[3]; /* 29: padding; never read */
  uint32_t seed;       /* 32: random seed (0 is a valid seed) */
} ColorTransportParameters;

VANTOR_STATIC_ASSERT(sizeof(FlowParameters) == 20, "FlowParameters is 20 bytes");
VANTOR_STATIC_ASSERT(offsetof(FlowParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(FlowParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(FlowParameters, length) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(FlowParameters, strength) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(FlowParameters, seed) == 16, "layout");
VANTOR_STATIC_ASSERT(sizeof(ColorTransportParameters) == 36, "ColorTransportParameters is 36 bytes");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, length) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, intensity) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, blend) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, strength) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, distance) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, no_jitter) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(ColorTransportParameters, seed) == 32, "layout");

#ifdef __cplusplus
namespace flow {
using Parameters = ::FlowParameters;
}
namespace color_transport {
using Parameters = ::ColorTransportParameters;
}
#endif

/* ------------------------------------------------------------------------- */
/* FlowSimulation: a flow map of the heightfield.
 *
 *   queue             handle from CreateSyclQueue.                    required
 *   heights_in        in: the heights; only read.                     required
 *   flow_out          out: the flow map, in [0, 1): every completed batch
 *                     adds less than 1/32 to a cell. Left as it was on
 *                     entry when no particle is seeded.               required
 *   seed_probability  optional (may be null): a cell starts a particle when
 *                     its value exceeds a uniform draw (1 or more always,
 *                     0 or negative never; NaN never, in the HIP
 *                     deliverable always); null seeds every cell. A 1 x 1
 *                     field ignores it. Only read.
 *   params            required; length and strength finite.
 *   callbacks         the host's table (null: no callbacks). Progress is
 *                     reported at 0 and then every 5 percent of the 32
 *                     batches; the cancellation query is asked after each
 *                     report.
 *
 * Returns 0 finished, 1 cancelled (flow_out holds the batches done so far),
 * 2 not enough device memory (nothing is called back when the memory probe
 * fails), 3 any other error. A null queue, array or record, a width or height
 * below 1, 2^31 cells or more, or a non-finite length or strength is refused:
 * the call answers 3 and sends exactly one line to log_error, naming the
 * argument and the rule it broke, before anything else is called back. The
 * node announces max(28 bytes x cells, 64 MiB) through
 * reserve_memory (64 MiB on a discrete GPU) and the same amount through
 * release_memory. */
VANTOR_API int FlowSimulation(void* queue, const float* heights_in, float* flow_out,
                              const float* seed_probability, const FlowParameters* params,
                              const HostCallbacks* callbacks);

/* ColorTransportSimulation: carries three colour channels downhill.
 *
 *   queue             handle from CreateSyclQueue.                    required
 *   heights_in        in: the heights; only read.                     required
 *   channel0..2       in/out: the colour channels, blended in place.  required
 *   seed_probability  optional, as for FlowSimulation. Only read.
 *   mask              optional (may be null): per-cell factor on the step
 *                     budget of the particles that start in the cell (0 or
 *                     less: one deposit; NaN: no step limit, the walk ends
 *                     only at the border or when it stops descending). A
 *                     1 x 1 field ignores it. Only read.
 *   params            required; length, intensity, blend, strength and
 *                     distance finite.
 *   callbacks         as for FlowSimulation.
 *
 * Returns 0 finished (the channels are unchanged when no particle is seeded),
 * 1 cancelled (the channels hold the blends of the batches done so far), 2 or
 * 3 as for FlowSimulation; the same checks are refused the same way, with
 * one log_error line. Announces max(64 bytes x cells, 64 MiB) (64 MiB on a discrete GPU). */
VANTOR_API int ColorTransportSimulation(void* queue, const float* heights_in, float* channel0,
                                        float* channel1, float* channel2,
                                        const float* seed_probability, const float* mask,
                                        const ColorTransportParameters* params,
                                        const HostCallbacks* callbacks);

#endif
