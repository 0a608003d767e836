// vantor_host flow: the flow map of a heightfield (FlowSimulation).
#include <utility>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Computes a flow map from the input heights and puts it in their place, so the node's default
// output step writes the map as if it were terrain. The run callback copies the common seed into
// settings, resolve fills flow_simulation, and run_flow then calls the engine through it.
struct FlowSettings {
  float length = 1.0f;
  float strength = 1.0f;
  uint32_t seed = 1;
} settings;

decltype(&FlowSimulation) flow_simulation = nullptr;

// The flow map replaces the heights, so --out and --raw write the map.
int run_flow(void* queue, Heightfield& field) {
  FlowParameters parameters{};
  parameters.width = static_cast<int32_t>(field.width);
  parameters.height = static_cast<int32_t>(field.height);
  parameters.length = settings.length;
  parameters.strength = settings.strength;
  parameters.seed = settings.seed;
  // A separate buffer is needed because the engine reads the heights while it fills the map. The
  // zeros define the cells it leaves untouched.
  std::vector<float> flow_map(field.heights.size(), 0.0f);
  const int status = flow_simulation(queue, field.heights.data(), flow_map.data(), nullptr,
                                     &parameters, host_callbacks());
  // Must follow the engine call, which still reads the old heights. The swap happens whatever the
  // status, so after a failure the field no longer holds the terrain and the caller has to go by
  // the returned status.
  field.heights = std::move(flow_map);
  return status;
}

const HeightfieldNode node{
    .task = "flow",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "FlowSimulation", flow_simulation);
    },
    .accept_input = nullptr,
    .run = run_flow,
    .write_outputs = nullptr,
};

const CommandRegistrar registrar({
    .name = "flow",
    .summary = "flow map of the heightfield, written as the output (FlowSimulation)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--length", "L",
                         "trace length per unit of width (default 1)", settings.length, 0.0f,
                         64.0f),
            float_option("--strength", "S",
                         "feedback of each batch into the heights (default 1)",
                         settings.strength, -1000.0f, 1000.0f),
        },
    .run = [](const CommonSettings& common) {
      settings.seed = common.seed;
      return run_heightfield_node(common, node);
    },
    .output = "the flow map",
});

}  // namespace
}  // namespace vantor_host
