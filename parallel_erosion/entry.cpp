// ParallelErosionSimulation: the export around the erosion node object.
#include <sycl/sycl.hpp>

#include <cmath>

#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "vantor/parallel_erosion.h"

namespace {

HostCallbacks host_callbacks = default_host_callbacks;

constexpr std::uint64_t bytes_per_cell = 20;

}  // namespace

VANTOR_API int ParallelErosionSimulation(void* queue, float* heights, const float* seed_probability,
                                         float* flow_map, float* sediment, void* /*spare_array*/,
                                         float* eroded, const ParallelErosionParameters* parameters,
                                         const HostCallbacks* callbacks) {
  try {
    if (callbacks != nullptr && callbacks->log_info != nullptr) callbacks->log_info("1");
  } catch (...) {
    return VANTOR_STATUS_ERROR;
  }
  // The kernels write every cell of the level; placeholders of null arrays or
  // an empty field would be written outside their one cell.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights == nullptr || flow_map == nullptr || sediment == nullptr || eroded == nullptr)
    return refuse(callbacks, "Error: heights, flow_map, sediment and eroded arrays are required");
  if (parameters == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const parallel_erosion::Parameters record = *parameters;
  if (record.width < 1 || record.height < 1)
    return refuse(callbacks, "Error: width and height must be > 0");
  // A zero, denormal or non-finite scale makes the cell size 0 or infinite
  // (NaN in every output); an infinite duration is a run no host could stop.
  if (!std::isnormal(record.horizontal_size) || !std::isnormal(record.vertical_scale))
    return refuse(callbacks, "Error: horizontal_size and vertical_scale must be normal numbers");
  if (std::isinf(record.duration)) return refuse(callbacks, "Error: duration must be finite");
  const std::uint64_t estimate = memory_estimate(record.width, record.height, bytes_per_cell);
  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    parallel_erosion::ParallelErosion node(call, record, heights, seed_probability, flow_map,
                                           sediment, eroded);
    node.erode();
    return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
  });
}
