// ThermalShaper_Process: the thermal shaper export.
#include <cmath>
#include <cstdint>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "thermal/thermal_shaper.hpp"
#include "vantor/thermal.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace

VANTOR_API int ThermalShaper_Process(void* queue, float* heights, const float* mask,
                                     const ThermalShaperParameters* params,
                                     const HostCallbacks* callbacks) {
  if (queue == nullptr || heights == nullptr || params == nullptr) return VANTOR_STATUS_ERROR;
  const thermal_shaper::Parameters record = *params;
  if (record.width <= 0 || record.height <= 0) return VANTOR_STATUS_ERROR;
  // The kernels form flat cell indices in 32-bit signed arithmetic.
  if (static_cast<std::int64_t>(record.width) * record.height > INT32_MAX) return VANTOR_STATUS_ERROR;
  // A zero, denormal or non-finite scale makes the slope scale 0 or infinite.
  if (!std::isnormal(record.horizontal_size) || !std::isnormal(record.vertical_scale))
    return VANTOR_STATUS_ERROR;

  const std::uint64_t estimate =
      thermal_shaper::memory_estimate_bytes(record.width, record.height, mask != nullptr);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    thermal_shaper::ThermalShaper node(call, record, heights, mask);
    node.process();
    return VANTOR_STATUS_SUCCESS;
  });
}
