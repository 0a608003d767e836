/* Vantor compute engine: devices, queues, callbacks and status codes.
 *
 * Valid C (C11 or later) and C++. Every engine export is declared with
 * VANTOR_API, which gives it C linkage and default visibility; every node
 * header (thermal.h, parallel_erosion.h, ...) includes this one. The records
 * (status codes, HostCallbacks, DeviceInfo) are in device_types.h.
 *
 * Threading: the host makes one call into the library at a time. The
 * callback tables and the asynchronous-error state are process-wide.
 */
#ifndef VANTOR_DEVICE_H
#define VANTOR_DEVICE_H

#include "device_types.h"

/* ------------------------------------------------------------------------
 * Exports. A queue handle is an opaque pointer: the first argument of every
 * node export, valid from CreateSyclQueue until DestroySyclQueue.
 * ---------------------------------------------------------------------- */

/* Lists the usable devices (each self-tested; devices with an outdated
 * driver are listed untested with driver_outdated = 1). On success writes
 * the record count to *out_count and the first record's address to
 * *out_array (non-null even for 0 records).
 * The host frees the array with FreeDevices (never with free: the array
 * is part of a larger block). On a failure of the scan itself, or when
 * either pointer is null, nothing is written; a null pointer is refused with
 * one log_error line naming it ("Error: out_count must not be null"). Messages
 * go to the device layer's table (the one of the latest CreateSyclQueue). */
VANTOR_API void GetDevices(DeviceInfo** out_array, int32_t* out_count);

/* Frees an array from GetDevices with all its texts. Null does nothing. */
VANTOR_API void FreeDevices(DeviceInfo* devices);

/* Copies *callbacks into the device layer's table (every call, even one
 * that fails), silences the process's standard error stream, and opens an
 * in-order queue on the device that the key selects. Answers null when no
 * device matches, when the matching device's driver is outdated, or on any
 * error, and for a null key after one log_error line through the new table
 * ("Error: device_key must not be null"). A null callbacks keeps the previous
 * table.
 * The host closes the handle with DestroySyclQueue. */
VANTOR_API void* CreateSyclQueue(const char* device_key, const HostCallbacks* callbacks);

/* Drops the pinned host-memory pools of the queue's context and closes the
 * queue; the handle is invalid afterwards. Null does nothing. Should the
 * pools fail to go, the error goes to log_error of the device layer's table
 * and the queue stays open. */
VANTOR_API void DestroySyclQueue(void* queue);

/* Describes the device of an open queue (a new record the host frees with
 * FreeDeviceInfo), or answers null after reporting through log_error of the
 * device layer's table: one line for a null queue ("Error: queue must not be
 * null"), otherwise the error. */
VANTOR_API DeviceInfo* GetDeviceInfo(void* queue);

/* Frees a record from GetDeviceInfo with its texts. Null does nothing. */
VANTOR_API void FreeDeviceInfo(DeviceInfo* info);

#endif /* VANTOR_DEVICE_H */
