// The step kernels of one instruction-set level: thermal_steps.cpp is
// compiled once per level built (device/kernel_variants.hpp), each copy
// defining its table in the namespace named after its level.
#pragma once

#include "device/build_variant.hpp"
#include "thermal/thermal.hpp"

namespace thermal {

struct StepKernels {
  void (*main)(sycl::queue& queue, LaplacianLevel& level, const StepValues& values);
  void (*finishing)(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x, Buffer& tilt_y,
                    const StepValues& values);
};

#define THERMAL_STEP_KERNELS_OF(variant) \
  namespace variant {                    \
  extern const StepKernels step_kernels; \
  }
VANTOR_FOR_EACH_KERNEL_VARIANT(THERMAL_STEP_KERNELS_OF)
#undef THERMAL_STEP_KERNELS_OF

}  // namespace thermal
