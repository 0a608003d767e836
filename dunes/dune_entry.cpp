// DuneSimulation: the dune export.
#include <fmt/format.h>

#include <optional>

#include "device/callbacks.hpp"
#include "device/execution_timer.hpp"
#include "device/memory.hpp"
#include "device/node_frame.hpp"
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
  if (queue == nullptr || surface == nullptr || sand == nullptr || wind_trails == nullptr ||
      parameters == nullptr)
    return VANTOR_STATUS_ERROR;
  const arrakis::Parameters record = *parameters;
  if (record.width < 2 || record.height < 2 ||
      std::int64_t{record.width} * record.height > VANTOR_DUNES_MAX_CELLS)
    return VANTOR_STATUS_ERROR;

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
