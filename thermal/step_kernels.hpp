// The step kernels of one instruction-set level: thermal_steps.cpp is
// compiled once per level built (device/kernel_variants.hpp), each copy
// defining its table in the namespace named after its level.
#pragma once

#include "device/kernel_variants.hpp"
#include "thermal/thermal.hpp"

namespace thermal {

struct StepKernels {
  void (*main)(sycl::queue& queue, LaplacianLevel& level, const StepValues& values);
  void (*finishing)(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x, Buffer& tilt_y,
                    const StepValues& values);
};

VANTOR_DECLARE_KERNEL_TABLE(StepKernels, step_kernels)

}  // namespace thermal
