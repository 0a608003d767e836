// DebrisSimulation: the debris export.
#include "debris/debris.hpp"
#include "debris/kernels.hpp"
#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "vantor/debris.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace

VANTOR_API int DebrisSimulation(void* queue, float* heights, float* rock_ids, float* rock_mask, float* speed_trail,
                                const DebrisParameters* params, const HostCallbacks* callbacks) {
  // Every kernel addresses all N x N cells of every array: a null array's
  // one-cell placeholder would be overrun.
  if (queue == nullptr || heights == nullptr || rock_ids == nullptr || rock_mask == nullptr ||
      speed_trail == nullptr || params == nullptr) {
    return VANTOR_STATUS_ERROR;
  }
  const debris::Parameters record = *params;  // the host may change its copy
  if (record.resolution < 1 || record.resolution > VANTOR_DEBRIS_MAX_RESOLUTION) return VANTOR_STATUS_ERROR;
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
