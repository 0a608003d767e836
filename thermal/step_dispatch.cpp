// The step kernels of the instruction-set level chosen when the library loaded.
#include "device/kernel_variants.hpp"
#include "thermal/step_kernels.hpp"

namespace thermal {

void run_main_step(sycl::queue& queue, LaplacianLevel& level, const StepValues& values) {
  kernel_variants::chosen_kernels(step_kernels_by_level).main(queue, level, values);
}

void run_finishing_step(sycl::queue& queue, LaplacianLevel& level, Buffer& tilt_x,
                        Buffer& tilt_y, const StepValues& values) {
  kernel_variants::chosen_kernels(step_kernels_by_level).finishing(queue, level, tilt_x, tilt_y, values);
}

}  // namespace thermal
