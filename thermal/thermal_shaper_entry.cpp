// ThermalShaper_Process: the thermal shaper export.
#include <cmath>
#include <cstdint>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "thermal/thermal_shaper.hpp"
#include "vantor/thermal.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace

VANTOR_API int ThermalShaper_Process(void* queue, float* heights, const float* mask,
                                     const ThermalShaperParameters* params,
                                     const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights == nullptr) return refuse(callbacks, "Error: heights array is required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const thermal_shaper::Parameters record = *params;
  if (record.width <= 0 || record.height <= 0)
    return refuse(callbacks, "Error: width and height must be > 0");
  // The kernels form flat cell indices in 32-bit signed arithmetic.
  if (static_cast<std::int64_t>(record.width) * record.height > INT32_MAX)
    return refuse(callbacks, "Error: width x height must be below 2^31 cells");
  // A zero, denormal or non-finite scale makes the slope scale 0 or infinite.
  if (!std::isnormal(record.horizontal_size) || !std::isnormal(record.vertical_scale))
    return refuse(callbacks, "Error: horizontal_size and vertical_scale must be normal numbers");
  // So can the quotient of two normal ones, on some level (NaN in every cell).
  if (!thermal_shaper::cell_scales_usable(record))
    return refuse(callbacks,
                  "Error: horizontal_size / (width x vertical_scale) must be finite and non-zero "
                  "on every level, and so must its reciprocal");

  const std::uint64_t estimate =
      thermal_shaper::memory_estimate_bytes(record.width, record.height, mask != nullptr);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    thermal_shaper::ThermalShaper node(call, record, heights, mask);
    node.process();
    return VANTOR_STATUS_SUCCESS;
  });
}
