// Shade and SunLightIntegral: the lighting exports.
#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/memory_pool.hpp"
#include "device/node_frame.hpp"
#include "lighting/lighting.hpp"
#include "vantor/lighting.h"

namespace lighting {
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace lighting

namespace {
constexpr std::uint64_t kBytesPerCell = 72;
}  // namespace

VANTOR_API int Shade(void* queue, const float* height, float* diffuse, float* shadow,
                     float* occlusion, float* light_r, float* light_g, float* light_b,
                     const float* albedo_r, const float* albedo_g, const float* albedo_b,
                     const LightingParameters* params, const HostCallbacks* callbacks) {
  if (queue == nullptr || params == nullptr) return VANTOR_STATUS_ERROR;
  const lighting::Parameters record = *params;
  if (lighting::shade_arguments_invalid(record, height, diffuse, shadow, occlusion, light_r,
                                        light_g, light_b))
    return VANTOR_STATUS_ERROR;

  const std::uint64_t estimate =
      memory_estimate(record.resolution.width, record.resolution.height, kBytesPerCell);
  return run_node_frame(queue, callbacks, lighting::host_callbacks, estimate,
                        [&](const NodeCall& call) {
                          lighting::LightingSYCL node(call, record, height, diffuse, shadow,
                                                      occlusion, light_r, light_g, light_b,
                                                      albedo_r, albedo_g, albedo_b);
                          node.process();
                          return VANTOR_STATUS_SUCCESS;
                        });
}

VANTOR_API int SunLightIntegral(void* queue, const float* height, float* output,
                                const LightingParameters* params,
                                const HostCallbacks* callbacks) {
  if (queue == nullptr || params == nullptr) return VANTOR_STATUS_ERROR;
  const lighting::Parameters record = *params;
  if (lighting::sun_light_arguments_invalid(record, height, output)) return VANTOR_STATUS_ERROR;

  sycl::queue& q = *static_cast<sycl::queue*>(queue);
  const std::uint64_t estimate =
      memory_estimate(record.resolution.width, record.resolution.height, kBytesPerCell);
  bool sufficient = false;
  try {
    sufficient = is_memory_sufficient(q, estimate);
  } catch (...) {
  }
  if (!sufficient) return VANTOR_STATUS_OUT_OF_MEMORY;
  // Errors go to the caller's own table, not to whichever Shade call ran last.
  const HostCallbacks& table = callbacks != nullptr ? *callbacks : default_host_callbacks;
  async_error_occurred = false;
  take_release_error();
  try {
    lighting::sun_light_integral(q, record, height, output);
    if (std::exception_ptr failure = take_release_error()) std::rethrow_exception(failure);
    q.wait_and_throw();
    release_memory_pools(q);
    return async_error_occurred ? VANTOR_STATUS_ERROR : VANTOR_STATUS_SUCCESS;
  } catch (...) {
    take_release_error();
    return report_node_exception(q, table);
  }
}
