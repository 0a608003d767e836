// The sweep kernels of the instruction-set level chosen when the library
// loaded.
#include "device/kernel_variants.hpp"
#include "lighting/lighting.hpp"
#include "lighting/ray_kernels.hpp"

namespace lighting {

namespace {

// Hands each lighting pass to the kernel table chosen for the running device. The entry points
// bundle their buffers, ray count and height step into a SweepWork, which holds references only,
// and call one function pointer of the table.
const RayKernels& kernels() { return kernel_variants::chosen_kernels(ray_kernels_by_level); }

// With world_size 1000, width 500 and height_scale 4 the step is 1000 / (500 x 4) = 0.5.
float cell_height_step(const Parameters& p) {
  return p.world_size / (static_cast<float>(p.resolution.width) * p.height_scale);
}

}  // namespace

void LightingSYCL::raytrace_shadows() {
  // photon_map is the count image here; the kernel zeroes it afterwards for the ambient sweep.
  const SweepWork work{heights, sun_directions, sun_offsets, photon_map, sun_ray_count,
                       cell_height_step(params)};
  kernels().shadows(*queue, work, shadow);
}

void raytrace_ao(const Parameters& p, Buffer& heights, sycl::buffer<sycl::float3, 2>& normals,
                 Buffer& output, sycl::buffer<int32_t, 2>& counts,
                 sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                 sycl::queue& q, int32_t ray_count, int32_t direction_count) {
  const SweepWork work{heights, directions, offsets, counts, ray_count, cell_height_step(p)};
  // Counts carry a scale of 2^18, so 2^-16 / N yields 4 x the mean of dot(n, d) over all N sphere
  // directions, including those not traced. An open flat cell averages about 1/4 and so comes out
  // near 1.
  kernels().occlusion(q, work, normals, output, 0x1p-16f / static_cast<float>(direction_count));
}

void raytrace_ao_sl(const Parameters& p, Buffer& heights, sycl::buffer<sycl::float3, 2>& normals,
                    Buffer& output, sycl::buffer<int32_t, 2>& counts,
                    sycl::buffer<sycl::float3, 1>& directions,
                    sycl::buffer<sycl::float2, 1>& offsets, sycl::buffer<float, 1>& weights,
                    sycl::queue& q, int32_t ray_count, float factor) {
  const SweepWork work{heights, directions, offsets, counts, ray_count, cell_height_step(p)};
  kernels().weighted_occlusion(q, work, normals, weights, output, factor);
}

}  // namespace lighting
