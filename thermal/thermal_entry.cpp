// ThermalSimulation: the thermal erosion export.
#include <cmath>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "thermal/thermal.hpp"
#include "vantor/thermal.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
constexpr std::uint64_t kBytesPerCell = 68;
}  // namespace

VANTOR_API int ThermalSimulation(void* queue, float* heights, float* loose, float* loosened,
                                 const float* weathering_mask, const float* removal_mask,
                                 const ThermalParameters* params,
                                 const HostCallbacks* callbacks) {
  // The level's kernels address loose and loosened over the heights' range,
  // so neither may be missing; refuse before anything is called back. A null
  // heights array is a one-cell placeholder and the node runs over that cell.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (loose == nullptr || loosened == nullptr)
    return refuse(callbacks, "Error: loose and loosened arrays are required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const thermal::Parameters record = *params;
  if (record.width <= 0 || record.height <= 0)
    return refuse(callbacks, "Error: width and height must be > 0");
  // A zero, denormal or non-finite scale makes every cell size 0 or infinite
  // (NaN in every output); an infinite duration is a run no host could stop.
  if (!std::isnormal(record.horizontal_size) || !std::isnormal(record.vertical_scale))
    return refuse(callbacks, "Error: horizontal_size and vertical_scale must be normal numbers");
  if (std::isinf(record.duration)) return refuse(callbacks, "Error: duration must be finite");

  const std::uint64_t estimate = memory_estimate(record.width, record.height, kBytesPerCell);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    thermal::Thermal node(call, record, heights, loose, loosened, weathering_mask, removal_mask);
    node.process();
    return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
  });
}
