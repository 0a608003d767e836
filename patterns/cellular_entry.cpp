// Cellular3D_Render: the cellular block pattern export.
#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "device/usm_ptr.hpp"
#include "patterns/cellular.hpp"
#include "vantor/patterns.h"

namespace {
// Checks the arguments and plans the cell grid on the host, then renders inside a node frame that
// is given the plan's memory estimate. A refused call returns before the frame starts and leaves
// the host's parameters unchanged.
HostCallbacks host_callbacks = default_host_callbacks;
}  // namespace

VANTOR_API int Cellular3D_Render(void* queue, float* heights, const float* mask, float* values,
                                 Cellular3DParameters* params, const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  // A null mask is accepted and means no mask, so it is not tested here.
  if (heights == nullptr || values == nullptr)
    return refuse(callbacks, "Error: heights and values arrays are required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  cellular::GridPlan plan;
  const char* refusal = nullptr;
  if (!cellular::plan_grid(*params, plan, &refusal)) return refuse(callbacks, refusal);
  // Hosts read back the scale the grid was built with, also after status 2.
  params->cell_scale = plan.cell_scale;
  // Copied after the write-back, so the node works with the planned cell_scale, not the requested
  // one.
  const Cellular3DParameters record = *params;

  return run_node_frame(queue, callbacks, host_callbacks, plan.estimate_bytes, [&](const NodeCall& call) {
    cellular::Cellular3D node(call, record, plan);
    const std::int32_t w = record.width, h = record.height;
    usm_ptr<float, 2> heights_image(w, h, call.queue, heights, true, true);
    usm_ptr<float, 2> values_image(w, h, call.queue, values, true, true);
    usm_ptr<float, 2> mask_image(w, h, call.queue, const_cast<float*>(mask), false, true);
    // The generator is a template argument, chosen once here: 0 takes the 16-bit congruential one,
    // any other value, even a negative one, the xorshift.
    if (record.generator == 0)
      node.render<0>(heights_image.get(), values_image.get(), mask_image.get());
    else
      node.render<1>(heights_image.get(), values_image.get(), mask_image.get());
    return VANTOR_STATUS_SUCCESS;
  });
}
