// The step kernels of the instruction-set level chosen when the library loaded.
#include "device/kernel_variants.hpp"
#include "thermal/step_kernels.hpp"

namespace thermal {

namespace {

constexpr kernel_variants::Variant<StepKernels> kStepKernels[] = {
#define THERMAL_STEP_KERNELS_ENTRY(variant) \
  {kernel_variants::InstructionSet::variant, &variant::step_kernels},
    VANTOR_FOR_EACH_KERNEL_VARIANT(THERMAL_STEP_KERNELS_ENTRY)
#undef THERMAL_STEP_KERNELS_ENTRY
};

}  // namespace

void run_main_step(sycl::queue& queue, LaplacianLevel& level, const StepValues& values) {
  kernel_variants::chosen_kernels(kStepKernels).main(queue, level, values);
}

void run_finishing_step(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x,
                        Buffer& tilt_y, const StepValues& values) {
  kernel_variants::chosen_kernels(kStepKernels).finishing(queue, level, tilt_x, tilt_y, values);
}

}  // namespace thermal
