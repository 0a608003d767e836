/* Vantor compute engine: the median filter node.
 *
 * Valid C and C++. MedianFilter smooths a square heightfield in place with a
 * disc-shaped median filter, repeated a given number of times. Unlike the
 * other nodes it takes no callback table, reports no progress and announces
 * no memory. The array is size x size 32-bit floats, row-major: cell (x, y)
 * at index y * size + x. The engine keeps no pointer to it after the call. */
#ifndef VANTOR_MEDIAN_FILTER_H
#define VANTOR_MEDIAN_FILTER_H

#include "device.h"

/* Median filter parameters: 16 bytes, passed BY VALUE.
 * In C++ the record is also named median_filter::Parameters. */
typedef struct MedianFilterParameters {
  uint32_t size;      /*  0: side of the square grid (rows = columns = size) */
  int32_t radius;     /*  4: radius of the disc in cells; above 8 acts as 8,
                             below 1 acts as 1 */
  int32_t iterations; /*  8: number of filter passes; 0 or negative: none */
  uint32_t reserved;  /* 12: never read */
} MedianFilterParameters;

VANTOR_STATIC_ASSERT(sizeof(MedianFilterParameters) == 16, "MedianFilterParameters is 16 bytes");
VANTOR_STATIC_ASSERT(offsetof(MedianFilterParameters, size) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(MedianFilterParameters, radius) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(MedianFilterParameters, iterations) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(MedianFilterParameters, reserved) == 12, "layout");

#ifdef __cplusplus
namespace median_filter {
using Parameters = ::MedianFilterParameters;
}
#endif

/* MedianFilter: each pass replaces every cell by the mean of the median and
 * its two neighbours in order among the cells within the disc
 * dx^2 + dy^2 <= r^2 + 2 around it (borders repeat the edge cells).
 *
 *   queue  handle from CreateSyclQueue.
 *   data   in/out: size x size floats, overwritten with the result.
 *   params by value; see above.
 *
 * Returns 0 when the filter ran or had nothing to do (iterations <= 0,
 * size 0). Returns 3 when the call could not run:
 * a null queue or data, a size whose square does not fit in 2^31 cells, or
 * a device or runtime error. No exception leaves the call.
 *
 * The filter has no callback table at all, so unlike the other nodes it
 * sends no log_error line with a refusal (a null queue or data, 2^31 cells or
 * more) or with a device or runtime error: the status 3 alone tells. It
 * never calls the table given to CreateSyclQueue either. */
VANTOR_API int MedianFilter(void* queue, float* data, MedianFilterParameters params);

#endif
