/* Vantor compute engine: the records every library shares (status codes,
 * callback table, device records). device.h and probe.h include it.
 *
 * Valid C (C11 or later) and C++. Every engine export is declared with
 * VANTOR_API, which gives it C linkage and default visibility; every node
 * header (thermal.h, parallel_erosion.h, ...) includes this one.
 *
 * Threading: the host makes one call into the library at a time. The
 * callback tables and the asynchronous-error state are process-wide.
 */
#ifndef VANTOR_DEVICE_TYPES_H
#define VANTOR_DEVICE_TYPES_H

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
 *
 * Status 3 always comes with a message on log_error. An argument the export
 * refuses before it runs (a required pointer that is null, a size or count
 * out of range) sends exactly one line, naming the argument and the rule it
 * broke ("Error: heights must not be null"), and nothing else is called
 * back. The device exports and the probe library's exports report their
 * refusals the same way, through the table each of them reports to.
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

#endif /* VANTOR_DEVICE_TYPES_H */
