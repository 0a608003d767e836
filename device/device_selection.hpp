// What differs between the deliverables' device layers: which devices a scan
// lists, how a device is described, which keys can open a queue and which
// GPUs the node frame treats as discrete. The oneAPI build links
// device/device_selection.cpp, the HIP build hip/device_selection.cpp; the
// scan, the queue exports and the frame around them are shared.
#pragma once

#include <sycl/sycl.hpp>

#include "vantor/device_types.h"

class DeviceRecord;

// The scan's first message.
extern const char* const device_scan_started_message;

// Devices the scan looks at; others leave no trace (not even a rejected key).
bool is_scan_candidate(const sycl::device& device);
// The build's device description (its driver rule included).
DeviceRecord make_device_info(const sycl::device& device);
// Whether the build carries device code for the device (not asked of devices
// listed as outdated).
bool is_architecture_supported(const sycl::device& device);
// Whether a key of this type word can name a device at all; others give a
// null queue without any device being examined.
bool is_openable_key_type(DeviceType type);
// A discrete GPU announces only 64 MiB in the node frame.
bool counts_as_discrete_gpu(const sycl::device& device);
