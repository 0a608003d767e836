// The probe library: its callback table, device description, compute test and
// the buffer helpers its blur and benchmarks share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sycl/sycl.hpp>

#include "device/device_info.hpp"
#include "vantor/probe.h"

namespace probe {

// The library's one table, written only by GetDevices.
extern HostCallbacks host_callbacks;

void report_info(std::string_view text);
void report_warning(std::string_view text);
void report_error(std::string_view text);

// The probe's description: never flags the driver (only the scan does).
DeviceRecord make_device_info(const sycl::device& device);
// "oneAPI/backend/type word/vendor/name/vendor id".
std::string device_summary(const DeviceInfo& info);

// 1 + 2 on the device, retried once after an error; logs its steps.
bool test_device(const sycl::device& device);

// Asynchronous errors of the queues of device keys (and of "cpu"): reported
// through the library's table, never ending the host.
void device_queue_handler(sycl::exception_list errors);

using Buffer = sycl::buffer<float, 2>;

// Over the host array itself on CPUs and integrated GPUs, as a device copy
// elsewhere; always written back. A null pointer gives a one-cell buffer.
Buffer create_buffer(float* host, sycl::range<2> range, sycl::queue& queue);
// A source that is copied in and never written back.
Buffer read_only_buffer(const float* host, sycl::range<2> range);

// The refusal line of a blur or benchmark call whose queue, arrays or size
// cannot run (the kernels cover size x size cells of both arrays), or empty.
std::string field_refusal(const void* queue, const float* input, std::string_view input_name, const float* output,
                          std::string_view output_name, std::int64_t size);

// The 3 x 3 binomial pass and the copy, over the whole range.
void blur(sycl::queue& queue, Buffer& in, Buffer& out);
void copy(sycl::queue& queue, Buffer& in, Buffer& out);

// After a loop that ran `passes` passes from `first` into `second`, swapping
// the handles after each: leaves the newest field in the buffer `second`
// names (an odd count swaps once more, an even one copies).
void finish_passes(sycl::queue& queue, std::int32_t passes, Buffer*& first, Buffer*& second);

}  // namespace probe
