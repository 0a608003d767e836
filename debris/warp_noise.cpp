// The warp-noise launch: one work item a texel; consecutive texels of a row
// vectorise.
#include "debris/kernels.hpp"
#include "debris/warp_kernels.hpp"

namespace debris {

namespace {

void generate(sycl::queue& queue, sycl::buffer<float, 2>& texture, uint32_t seed) {
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor out{texture, cgh, sycl::write_only, sycl::no_init};
    const float columns = static_cast<float>(texture.get_range()[1]);
    cgh.parallel_for(texture.get_range(), [=](sycl::id<2> i) {
      out[i] = warp_texel(static_cast<uint32_t>(i[1]), static_cast<uint32_t>(i[0]), seed, columns);
    });
  });
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const WarpKernels warp_kernels{&generate};
}  // namespace VANTOR_KERNEL_VARIANT

}  // namespace debris
