// Host callback tables and the message helpers every reporting unit shares.
//
// Each reporting translation unit owns one static table, initialised data
// so it holds the defaults before any code runs:
//
//   static HostCallbacks host_callbacks = default_host_callbacks;
//
// The node frame (node_frame.hpp) overwrites it after the memory probe; the
// device layer's own table (device_host_callbacks) is written only by
// CreateSyclQueue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sycl/sycl.hpp>

#include "vantor/device_types.h"

// Defaults of the tables: accept the argument and do nothing / answer false.
void noop_callback(double percent);
void noop_callback(const char* text);
void noop_callback(std::uint64_t bytes);
bool return_false_callback();

inline constexpr HostCallbacks default_host_callbacks = {
    static_cast<void (*)(double)>(&noop_callback),
    &return_false_callback,
    static_cast<void (*)(const char*)>(&noop_callback),
    static_cast<void (*)(const char*)>(&noop_callback),
    static_cast<void (*)(const char*)>(&noop_callback),
    static_cast<void (*)(std::uint64_t)>(&noop_callback),
    static_cast<void (*)(std::uint64_t)>(&noop_callback),
    &return_false_callback,
};

// The device layer's table: device-scan messages, GetDeviceInfo and
// DestroySyclQueue errors, and every asynchronous error of every queue.
extern HostCallbacks device_host_callbacks;

// Sends the text to log_error of the given unit table.
void report_error(const HostCallbacks& table, std::string_view text);
// Sends the text to log_info of the given unit table.
void report_info(const HostCallbacks& table, std::string_view text);

// "OpenCL", "Level Zero", "CUDA", "HIP", "Native" or "Unknown".
std::string backend_name(const sycl::device& device);
std::string backend_name(const sycl::queue& queue);
// Name of the queue's device for messages; the generic host-device name of
// the other SYCL implementation becomes the processor's brand string.
std::string device_name(const sycl::queue& queue);

// Processor identification. Both go through a replaceable CPUID seam so tests
// can present any processor.
std::string cpu_brand_string();
std::string cpu_vendor_string();

// Writes EAX, EBX, ECX, EDX of CPUID(leaf, subleaf) into regs.
using CpuidFunction = void (*)(std::uint32_t leaf, std::uint32_t subleaf,
                               std::uint32_t regs[4]);
// Installs a CPUID implementation (null restores the processor's own) and
// returns the previous one.
CpuidFunction set_cpuid_function(CpuidFunction function);
// CPUID(leaf, subleaf) through the installed implementation.
void read_cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t regs[4]);
