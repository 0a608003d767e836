// FlowSimulation: the flow map export.
#include <cmath>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "flow/flow.hpp"
#include "vantor/flow.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
constexpr std::uint64_t bytes_per_cell = 28;
}  // namespace

VANTOR_API int FlowSimulation(void* queue, const float* heights_in, float* flow_out,
                              const float* seed_probability, const FlowParameters* params,
                              const HostCallbacks* callbacks) {
  // The kernels address heights and flow over the whole field: placeholders
  // of null arrays would be indexed far past their one cell.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights_in == nullptr || flow_out == nullptr)
    return refuse(callbacks, "Error: heights_in and flow_out arrays are required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const flow::Parameters record = *params;
  if (record.width < 1 || record.height < 1)
    return refuse(callbacks, "Error: width and height must be >= 1");
  // Before the memory probe: a device too small for such a field must not
  // turn the refusal into status 2.
  if (!flow::cell_count_fits(record.width, record.height))
    return refuse(callbacks, flow::too_many_cells_message);
  if (!std::isfinite(record.length) || !std::isfinite(record.strength))
    return refuse(callbacks, "Error: length and strength must be finite");

  const std::uint64_t estimate = memory_estimate(record.width, record.height, bytes_per_cell);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    flow::Flow node(call, record, heights_in, flow_out, seed_probability);
    node.process();
    return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
  });
}
