// DebrisSimulation: the debris export.
#include "debris/debris.hpp"
#include "debris/kernels.hpp"
#include "device/callbacks.hpp"
#include "device/memory_pool.hpp"
#include "device/async_errors.hpp"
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
  const debris::Parameters record = *params;
  if (record.resolution < 1 || record.resolution > VANTOR_DEBRIS_MAX_RESOLUTION) return VANTOR_STATUS_ERROR;
  sycl::queue& q = *static_cast<sycl::queue*>(queue);
  const HostCallbacks& table = callbacks != nullptr ? *callbacks : default_host_callbacks;
  try {
    async_error_occurred = false;
    {
      debris::Debris node(q, table, &host_callbacks, record, heights, rock_ids, rock_mask, speed_trail);
      node.generate_warpnoise(node.warp1, debris::warp_seed(record.seed, debris::warp1_mask, debris::warp1_modulus));
      node.generate_warpnoise(node.warp2, debris::warp_seed(record.seed, debris::warp2_mask, debris::warp2_modulus));
      node.run();
    }
    q.wait_and_throw();
    return async_error_occurred ? VANTOR_STATUS_ERROR : VANTOR_STATUS_SUCCESS;
  } catch (...) {
    report_node_exception(q, host_callbacks);
    return VANTOR_STATUS_ERROR;
  }
}
