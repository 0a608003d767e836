// The CPU forms of one filter pass for one instruction-set level:
// median_filter_cpu.cpp is compiled once per level built
// (device/kernel_variants.hpp), each copy defining its table in the namespace
// named after its level.
#pragma once

#include <sycl/sycl.hpp>

#include "device/kernel_variants.hpp"

namespace median_filter {

// The sample capacity the CPU forms are built for: the one MedianFilter
// uses. Cells with NaN among their samples sort that many entries, and
// where NaN lands depends on the length of the network.
inline constexpr unsigned cpu_pass_capacity = 256u;

struct CpuPassKernels {
  // One pass of radius r (1 .. 8) from `from` into `to`, size x size cells.
  void (*pass)(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to, int size, int r);
};

VANTOR_DECLARE_KERNEL_TABLE(CpuPassKernels, cpu_pass_kernels)

}  // namespace median_filter
