// Shade and SunLightIntegral: the lighting exports.
#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "lighting/lighting.hpp"
#include "vantor/lighting.h"

namespace lighting {
// Holds the defaults until a Shade call fills it. There is one table for the whole unit, not one
// per call.
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace lighting

namespace {
// Both exports use this one rate, whatever the settings in the record.
constexpr std::uint64_t kBytesPerCell = 72;
}  // namespace

// Null queue and parameters are refused first, then whatever shade_refusal finds in the copied
// record and arrays, and only then does the frame start. The albedo arrays are not part of that
// check, so a null one is no ground for refusal.
VANTOR_API int Shade(void* queue, const float* height, float* diffuse, float* shadow,
                     float* occlusion, float* light_r, float* light_g, float* light_b,
                     const float* albedo_r, const float* albedo_g, const float* albedo_b,
                     const LightingParameters* params, const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  // The checks, the estimate and the node all work from this one copy, so they agree even if the
  // caller's record changes during the call.
  const lighting::Parameters record = *params;
  if (const char* why = lighting::shade_refusal(record, height, diffuse, shadow, occlusion,
                                                light_r, light_g, light_b))
    return refuse(callbacks, why);

  const std::uint64_t estimate =
      memory_estimate(record.resolution.width, record.resolution.height, kBytesPerCell);
  return run_node_frame(queue, callbacks, lighting::host_callbacks, estimate,
                        [&](const NodeCall& call) {
                          // The node lives only inside this callback. Its buffers over the host
                          // arrays write back when it is destroyed, which happens as the callback
                          // returns, after process.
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
  // Refusals go to the caller's table, like the frame's messages below.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const lighting::Parameters record = *params;
  if (const char* why = lighting::sun_light_refusal(record, height, output))
    return refuse(callbacks, why);

  // Based on the full resolution of the record, although the tracing runs at half of it.
  const std::uint64_t estimate =
      memory_estimate(record.resolution.width, record.resolution.height, kBytesPerCell);
  // The lighting unit's table stays as Shade left it, but this call's errors
  // go to the caller's own table, not to whichever Shade call ran last.
  HostCallbacks table = callbacks != nullptr ? *callbacks : default_host_callbacks;
  // The frame gets the local table where Shade passes the shared one, so this call leaves
  // lighting::host_callbacks untouched.
  return run_partial_node_frame(sun_light_integral_frame, queue, callbacks, table, estimate,
                                [&](const NodeCall& call) {
                                  // This call only submits work, so the success returned below
                                  // does not itself mean that the output is complete.
                                  lighting::sun_light_integral(call.queue, record, height, output);
                                  return VANTOR_STATUS_SUCCESS;
                                });
}
