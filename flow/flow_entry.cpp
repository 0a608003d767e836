// FlowSimulation: the flow map export.
#include <cmath>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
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
  if (queue == nullptr || heights_in == nullptr || flow_out == nullptr || params == nullptr)
    return VANTOR_STATUS_ERROR;
  const flow::Parameters record = *params;
  if (record.width < 1 || record.height < 1 || !std::isfinite(record.length) ||
      !std::isfinite(record.strength))
    return VANTOR_STATUS_ERROR;

  const std::uint64_t estimate = memory_estimate(record.width, record.height, bytes_per_cell);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    flow::Flow node(call, record, heights_in, flow_out, seed_probability);
    node.process();
    return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
  });
}
