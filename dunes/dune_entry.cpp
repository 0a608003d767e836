// DuneSimulation: the dune export.
#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "device/callbacks.hpp"
#include "device/execution_timer.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "dunes/arrakis.hpp"
#include "vantor/dunes.h"

namespace {
HostCallbacks host_callbacks = default_host_callbacks;
constexpr std::uint64_t kBytesPerCell = 68;
}  // namespace

VANTOR_API int DuneSimulation(void* queue, float* surface, float* sand, float* wind_trails,
                              const DuneParameters* parameters, const HostCallbacks* callbacks) {
  // Every kernel writes all three arrays; the splat needs two cells a side
  // and the 32-bit cell indices and launches stay below 2^31 cells.
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (surface == nullptr || sand == nullptr || wind_trails == nullptr)
    return refuse(callbacks, "Error: surface, sand and wind_trails arrays are required");
  if (parameters == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const arrakis::Parameters record = *parameters;
  if (record.width < 2 || record.height < 2)
    return refuse(callbacks, "Error: width and height must be at least 2");
  if (std::int64_t{record.width} * record.height > VANTOR_DUNES_MAX_CELLS)
    return refuse(callbacks, "Error: width x height must be below 2^31 cells");
  // The unit rise g = world_size / (height_scale x width) and its inverse
  // scale every slope: g of 0 or infinity turns every cell into NaN. A zero,
  // denormal or non-finite scale gives such a g, and so can a quotient that
  // overflows or underflows.
  if (!std::isnormal(record.world_size) || !std::isnormal(record.height_scale))
    return refuse(callbacks, "Error: world_size and height_scale must be normal numbers");
  if (!std::isnormal(arrakis::step_scalars(record, static_cast<std::uint32_t>(record.width)).unit_rise))
    return refuse(callbacks, "Error: world_size / (height_scale x width) must be a normal number");
  // An infinite duration is a run no host could stop.
  if (std::isinf(record.duration)) return refuse(callbacks, "Error: duration must be finite");

  const std::uint64_t estimate = memory_estimate(record.width, record.height, kBytesPerCell);
  std::optional<ExecutionTimer> timer;
  return run_node_frame(
      queue, callbacks, host_callbacks, estimate,
      [&](const NodeCall& call) {
        timer.emplace();
        arrakis::Arrakis node(call, surface, sand, wind_trails, record);
        node.run_levels();
        // A cancelled run still answers 0: its arrays hold the last finished step.
        return VANTOR_STATUS_SUCCESS;
      },
      [&](const NodeCall& call) {
        timer->stop();
        report_info(call.unit_callbacks, fmt::format("Execution time: {} ms", timer->min()));
      });
}
