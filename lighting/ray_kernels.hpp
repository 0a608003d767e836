// The sweep kernels of one instruction-set level: raytrace.cpp is compiled
// once per level built (device/kernel_variants.hpp), each copy defining its
// table in the namespace named after its level.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "device/kernel_variants.hpp"
#include "lighting/lighting.hpp"

namespace lighting {

// What a sweep works on: the field, the rays and the count image the rays
// add into.
struct SweepWork {
  Buffer& heights;
  sycl::buffer<sycl::float3, 1>& directions;
  sycl::buffer<sycl::float2, 1>& offsets;
  sycl::buffer<int32_t, 2>& counts;
  int32_t ray_count;
  float zstep;  // rise of a ray per cell of its major axis, per unit of its z
};

struct RayKernels {
  // Sun rays sampled bilinearly: 1 per cell a ray reaches; then the shadow
  // image is count / ray_count and the counts are cleared.
  void (*shadows)(sycl::queue& q, const SweepWork& work, Buffer& shadow);
  // Ambient rays: trunc(dot(n, d) 2^18) per cell a ray reaches (times the
  // ray's weight when weights are given); output = count x factor, at least
  // 0 when unweighted.
  void (*occlusion)(sycl::queue& q, const SweepWork& work,
                    sycl::buffer<sycl::float3, 2>& normals, Buffer& output, float factor);
  void (*weighted_occlusion)(sycl::queue& q, const SweepWork& work,
                             sycl::buffer<sycl::float3, 2>& normals,
                             sycl::buffer<float, 1>& weights, Buffer& output, float factor);
};

VANTOR_DECLARE_KERNEL_TABLE(RayKernels, ray_kernels)

}  // namespace lighting
