/* VantorProbe: a device probe that logs every step, a 3 x 3 blur and
 * benchmarks of blur and thermal steps on a queue's device.
 *
 * Valid C and C++. This library is loaded instead of (or beside) an engine
 * library; its GetDevices takes the callback table as a third argument, so
 * include this header, not vantor.h, in a host that calls it.
 *
 * Threading: one call into the library at a time; its callback table (written
 * by GetDevices) is process-wide.
 *
 * Refused arguments (a required pointer that is null, a size or count out of
 * range) give the export's error answer at once, with exactly one log_error
 * line naming the argument and the rule it broke ("Error: dst must not be
 * null") and no other callback. */
#ifndef VANTOR_PROBE_H
#define VANTOR_PROBE_H

#include "device_types.h"

/* Lists the devices like the engine's scan and reports every step through
 * *callbacks (required; copied into the library's table, which the queue
 * handlers and GetDeviceInfo use until the next scan): info messages for
 * progress, warnings for rejections, errors for failures. Devices with an
 * outdated driver are listed untested with driver_outdated = 1. On success
 * writes the count and the first record's address (non-null even for 0
 * records; free with FreeDevices). A failure of the enumeration itself, or
 * a null argument, writes nothing and scans nothing: a null out_array or
 * out_count is refused through *callbacks, a null callbacks through the
 * table of the previous scan. */
VANTOR_API void GetDevices(DeviceInfo** out_array, int32_t* out_count, const HostCallbacks* callbacks);

/* Frees an array from GetDevices with all its texts. Null does nothing. */
VANTOR_API void FreeDevices(DeviceInfo* devices);

/* Opens a queue on the device of the key ("cpu", or type/backend/vendor/
 * name/vendor id) whatever its driver, or answers null. Errors and the
 * refusal of a null key go to log_error of *callbacks (may be null: no
 * messages); the table is not stored. Close the queue with DestroySyclQueue. */
VANTOR_API void* CreateSyclQueue(const char* device_key, const HostCallbacks* callbacks);

/* Closes a queue from CreateSyclQueue. Null does nothing. */
VANTOR_API void DestroySyclQueue(void* queue);

/* Describes the device of an open queue (free with FreeDeviceInfo), or
 * answers null after reporting the error (or the refusal of a null queue)
 * through the library's table. */
VANTOR_API DeviceInfo* GetDeviceInfo(void* queue);

/* Frees a record from GetDeviceInfo. Null does nothing. */
VANTOR_API void FreeDeviceInfo(DeviceInfo* info);

/* Blur: `passes` 3 x 3 binomial passes (1 2 1 / 2 4 2 / 1 2 1, edges
 * repeated) of the size x size field src into dst; src is never written.
 * passes <= 0 copies src into dst when the count is even and leaves dst as
 * it was when it is odd. Answers true when done; false (after "Exception
 * caught:" and the error's text through log_info of *callbacks, which may be
 * null) on an error, or refused at once for a null queue, src or dst or
 * size <= 0. */
VANTOR_API bool Blur(void* queue, const float* src, float* dst, int32_t size, int32_t passes,
                     const HostCallbacks* callbacks);

/* BlurBenchmark: two untimed blur passes, then `runs` timed runs of `passes`
 * passes each; answers milliseconds per pass of the fastest run, -1.0 on an
 * error (messages as Blur), and -1.0 refused at once for passes <= 0,
 * runs <= 0, a null argument or size <= 0.
 * dst receives the field of the last run. Progress is reported through
 * *callbacks at 0 and every 5 percent of the runs. */
VANTOR_API double BlurBenchmark(void* queue, const float* src, float* dst, int32_t size,
                                int32_t passes, int32_t runs, const HostCallbacks* callbacks);

/* ThermalBenchmark: eight untimed talus steps, then `runs` timed runs of
 * `steps` steps with the fields kept on the device; answers milliseconds per
 * step of the median run. ThermalBenchmarkWithTransfer rebuilds the device
 * fields from heights inside every timed run, so each timing also covers the
 * transfers. Both answer 9999999827968.0 on an error (the transfer variant
 * after "Exception caught:" and the error's text through log_info), and
 * refused at once for steps <= 0, runs <= 0, a null argument or a size of 0
 * or above 2147483647. out receives the last run's field. */
VANTOR_API double ThermalBenchmark(void* queue, const float* heights, float* out, uint32_t size,
                                   int32_t steps, int32_t runs, const HostCallbacks* callbacks);
VANTOR_API double ThermalBenchmarkWithTransfer(void* queue, const float* heights, float* out,
                                               uint32_t size, int32_t steps, int32_t runs,
                                               const HostCallbacks* callbacks);

#endif /* VANTOR_PROBE_H */
