// ColorTransportSimulation: the colour transport export.
#include <cmath>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "flow/color_transport.hpp"
#include "vantor/flow.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
constexpr std::uint64_t bytes_per_cell = 64;

bool finite_record(const color_transport::Parameters& p) {
  return std::isfinite(p.length) && std::isfinite(p.intensity) && std::isfinite(p.blend) &&
         std::isfinite(p.strength) && std::isfinite(p.distance);
}
}  // namespace

VANTOR_API int ColorTransportSimulation(void* queue, const float* heights_in, float* channel0,
                                        float* channel1, float* channel2,
                                        const float* seed_probability, const float* mask,
                                        const ColorTransportParameters* params,
                                        const HostCallbacks* callbacks) {
  // The kernels address heights and channels over the whole field:
  // placeholders of null arrays would be indexed far past their one cell.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights_in == nullptr || channel0 == nullptr || channel1 == nullptr || channel2 == nullptr)
    return refuse(callbacks, "Error: heights_in, channel0, channel1 and channel2 arrays are required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const color_transport::Parameters record = *params;
  if (record.width < 1 || record.height < 1)
    return refuse(callbacks, "Error: width and height must be >= 1");
  // Before the memory probe: a device too small for such a field must not
  // turn the refusal into status 2.
  if (!flow::cell_count_fits(record.width, record.height))
    return refuse(callbacks, flow::too_many_cells_message);
  if (!finite_record(record))
    return refuse(callbacks,
                  "Error: length, intensity, blend, strength and distance must be finite");

  const std::uint64_t estimate = memory_estimate(record.width, record.height, bytes_per_cell);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    color_transport::ColorTransport node(call, record, heights_in, channel0, channel1, channel2,
                                         seed_probability, mask);
    node.process();
    return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
  });
}
