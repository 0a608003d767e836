/* Vantor compute engine: devices, queues, callbacks and status codes.
 *
 * Valid C (C11 or later) and C++. Every engine export is declared with
 * VANTOR_API, which gives it C linkage and default visibility; every node
 * header (thermal.h, parallel_erosion.h, ...) includes this one.
 *
 * Threading: the host makes one call into the library at a time. The
 * callback tables and the asynchronous-error state are process-wide.
 */
#ifndef VANTOR_DEVICE_H
#define VANTOR_DEVICE_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define VANTOR_EXTERN_C extern "C"
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#define VANTOR_EXTERN_C
#endif

#if defined(_WIN32)
#define VANTOR_API VANTOR_EXTERN_C __declspec(dllexport)
#else
#define VANTOR_API VANTOR_EXTERN_C __attribute__((visibility("default")))
#endif

/* Layout checks written once for both languages. */
#ifdef __cplusplus
#define VANTOR_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VANTOR_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ------------------------------------------------------------------------
 * Node status: the int that every node export returns.
 * ---------------------------------------------------------------------- */
enum {
  VANTOR_STATUS_SUCCESS = 0,       /* ran to the end, results written back */
  VANTOR_STATUS_CANCELLED = 1,     /* stopped because cancel_requested answered true */
  VANTOR_STATUS_OUT_OF_MEMORY = 2, /* not enough device memory (probe or allocation) */
  VANTOR_STATUS_ERROR = 3          /* any other error; a message went to log_error */
};

/* ------------------------------------------------------------------------
 * Host callback table: 64 bytes, eight function pointers in slot order.
 * Passed by pointer and copied by value; the library never keeps the
 * host's pointer. Text arguments live only for the duration of the call.
 * Slots 0 to 6 must be callable (the engine calls them without checking
 * for null); slot 7 may hold any value. A callback must return normally.
 * ---------------------------------------------------------------------- */
typedef struct HostCallbacks {
  void (*progress)(double percent);       /* slot 0: 0.0 .. 100.0 (not clamped) */
  bool (*cancel_requested)(void);         /* slot 1: true asks the node to stop */
  void (*log_info)(const char* text);     /* slot 2 */
  void (*log_warning)(const char* text);  /* slot 3: never called by the engine */
  void (*log_error)(const char* text);    /* slot 4 */
  void (*reserve_memory)(uint64_t bytes); /* slot 5: at the start of a node */
  void (*release_memory)(uint64_t bytes); /* slot 6: same amount, at its end */
  bool (*reserved7)(void);                /* slot 7: never called */
} HostCallbacks;

/* ------------------------------------------------------------------------
 * Device type codes (DeviceInfo.type); the words name the type in a key.
 * ---------------------------------------------------------------------- */
#ifdef __cplusplus
enum class DeviceType : int32_t {
  Unknown = 0,
  Cpu = 1,            /* a CPU on the "Native" backend */
  CpuAccelerated = 2, /* any other CPU device */
  GpuIntegrated = 3,  /* a GPU that is not GpuDiscrete */
  GpuDiscrete = 4,    /* device type gpu without host-unified memory */
  Accelerator = 5
};
#else
typedef int32_t DeviceType;
enum {
  DeviceType_Unknown = 0,
  DeviceType_Cpu = 1,
  DeviceType_CpuAccelerated = 2,
  DeviceType_GpuIntegrated = 3,
  DeviceType_GpuDiscrete = 4,
  DeviceType_Accelerator = 5
};
#endif

/* ------------------------------------------------------------------------
 * Device record: 56 bytes. Every text is a separate heap copy (strdup) that
 * the record owns; the host never frees them itself, it releases the whole
 * record with FreeDevices or FreeDeviceInfo.
 *
 * Device key (argument of CreateSyclQueue): "cpu", or the fields
 *   <type word>/<backend>/<vendor>/<name>/<vendor_id>
 * of a record joined by "/" (type words: Cpu, CpuAccelerated, GpuIntegrated,
 * GpuDiscrete, Accelerator). A device whose texts contain "/" cannot be
 * selected by its key.
 * ---------------------------------------------------------------------- */
typedef struct DeviceInfo {
  char* reserved0;      /*  0: always the empty text */
  DeviceType type;      /*  8: device type code */
  char* backend;        /* 16: "OpenCL", "Level Zero", "CUDA", "HIP", "Native", "Unknown" */
  char* vendor;         /* 24 */
  char* name;           /* 32 */
  char* vendor_id;      /* 40: decimal vendor id, e.g. "32902" */
  bool reserved48;      /* 48: always 0 */
  bool driver_outdated; /* 49: 1 when the driver is too old; such a device
                                cannot open a queue */
} DeviceInfo;

VANTOR_STATIC_ASSERT(sizeof(bool) == 1, "one-byte booleans");
VANTOR_STATIC_ASSERT(sizeof(HostCallbacks) == 64, "HostCallbacks is 64 bytes");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, progress) == 0, "slot 0");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, cancel_requested) == 8, "slot 1");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, log_info) == 16, "slot 2");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, log_warning) == 24, "slot 3");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, log_error) == 32, "slot 4");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, reserve_memory) == 40, "slot 5");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, release_memory) == 48, "slot 6");
VANTOR_STATIC_ASSERT(offsetof(HostCallbacks, reserved7) == 56, "slot 7");
VANTOR_STATIC_ASSERT(sizeof(DeviceType) == 4, "DeviceType is a 32-bit code");
VANTOR_STATIC_ASSERT(sizeof(DeviceInfo) == 56, "DeviceInfo is 56 bytes");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, reserved0) == 0, "reserved0");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, type) == 8, "type");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, backend) == 16, "backend");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, vendor) == 24, "vendor");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, name) == 32, "name");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, vendor_id) == 40, "vendor_id");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, reserved48) == 48, "reserved48");
VANTOR_STATIC_ASSERT(offsetof(DeviceInfo, driver_outdated) == 49, "driver_outdated");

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
 * either pointer is null, nothing is written. Messages go to log_info of
 * the device layer's table (the one of the latest CreateSyclQueue). */
VANTOR_API void GetDevices(DeviceInfo** out_array, int32_t* out_count);

/* Frees an array from GetDevices with all its texts. Null does nothing. */
VANTOR_API void FreeDevices(DeviceInfo* devices);

/* Copies *callbacks into the device layer's table (every call, even one
 * that fails), silences the process's standard error stream, and opens an
 * in-order queue on the device that the key selects. Answers null when no
 * device matches, when the matching device's driver is outdated, when the
 * key is null, or on any error. A null callbacks keeps the previous table.
 * The host closes the handle with DestroySyclQueue. */
VANTOR_API void* CreateSyclQueue(const char* device_key, const HostCallbacks* callbacks);

/* Drops the pinned host-memory pools of the queue's context and closes the
 * queue; the handle is invalid afterwards. Null does nothing. Should the
 * pools fail to go, the error goes to log_error of the device layer's table
 * and the queue stays open. */
VANTOR_API void DestroySyclQueue(void* queue);

/* Describes the device of an open queue (a new record the host frees with
 * FreeDeviceInfo), or answers null: at once for a null queue, otherwise
 * after reporting the error through log_error of the device layer's table. */
VANTOR_API DeviceInfo* GetDeviceInfo(void* queue);

/* Frees a record from GetDeviceInfo with its texts. Null does nothing. */
VANTOR_API void FreeDeviceInfo(DeviceInfo* info);

#endif /* VANTOR_DEVICE_H */
