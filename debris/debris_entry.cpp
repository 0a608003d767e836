// DebrisSimulation: the debris export.
#include <cmath>

#include "debris/debris.hpp"
#include "debris/kernels.hpp"
#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "vantor/debris.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace

VANTOR_API int DebrisSimulation(void* queue, float* heights, float* rock_ids, float* rock_mask, float* speed_trail,
                                const DebrisParameters* params, const HostCallbacks* callbacks) {
  // Every kernel addresses all N x N cells of every array: a null array's
  // one-cell placeholder would be overrun.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights == nullptr || rock_ids == nullptr || rock_mask == nullptr || speed_trail == nullptr)
    return refuse(callbacks, "Error: heights, rock_ids, rock_mask and speed_trail arrays are required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const debris::Parameters record = *params;  // the host may change its copy
  if (record.resolution < 1 || record.resolution > VANTOR_DEBRIS_MAX_RESOLUTION)
    return refuse(callbacks, "Error: resolution must be 1 .. 46340");
  // Every rock's height is scaled by world_size / (N x height_scale): a zero
  // height_scale, or a quotient that overflows, raises the rocks to infinity.
  if (!std::isfinite(record.height_scale) || record.height_scale == 0.0f)
    return refuse(callbacks, "Error: height_scale must be finite and non-zero");
  if (!std::isfinite(debris::rock_height_scale(record)))
    return refuse(callbacks, "Error: world_size / (resolution x height_scale) must be finite");
  const auto body = [&](const NodeCall& call) {
    debris::Debris node(call, record, heights, rock_ids, rock_mask, speed_trail);
    node.generate_warpnoise(node.warp1, debris::warp_seed(record.seed, debris::warp1_mask, debris::warp1_modulus));
    node.generate_warpnoise(node.warp2, debris::warp_seed(record.seed, debris::warp2_mask, debris::warp2_modulus));
    node.run();
    return VANTOR_STATUS_SUCCESS;
  };  // the node is destroyed here: its arrays are written back
  const int status = run_partial_node_frame(debris_frame, queue, callbacks, host_callbacks, 0, body);
  // The node has no "not enough memory" answer: every failure is 3.
  return status == VANTOR_STATUS_SUCCESS ? status : VANTOR_STATUS_ERROR;
}
