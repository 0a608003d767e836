// vantor_host median: the median filter of a square heightfield.
#include <string>

#include "command.h"

namespace vantor_host {
namespace {

// Smooths a square heightfield in place with the engine's median filter. The options fill
// settings, resolve fills median_filter, accept_input turns away fields that are not square, and
// the run step passes the heights on for the default output step to write.
struct MedianSettings {
  int32_t radius = 2;
  int32_t iterations = 1;
} settings;

decltype(&MedianFilter) median_filter = nullptr;

const HeightfieldNode node{
    .task = "median filter",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "MedianFilter", median_filter);
    },
    .accept_input = [](const Heightfield& field) {
      if (field.width == field.height) return true;
      report_error("the median filter needs a square heightfield, got " +
                   std::to_string(field.width) + "x" + std::to_string(field.height));
      return false;
    },
    .run = [](void* queue, Heightfield& field) {
      MedianFilterParameters parameters{};
      // One side length describes the whole field, which is why accept_input insists on equal
      // width and height: a 1024 x 512 field would be taken for 1024 x 1024 and read past its end.
      parameters.size = field.width;
      parameters.radius = settings.radius;
      parameters.iterations = settings.iterations;
      // Unlike the other engine calls, this one takes its parameters by value and no host
      // callbacks.
      return median_filter(queue, field.heights.data(), parameters);
    },
    .write_outputs = nullptr,
};

const CommandRegistrar registrar({
    .name = "median",
    .summary = "median filter of a square heightfield (MedianFilter)",
    .groups = kHeightfieldNode,
    .options =
        {
            int_option("--radius", "R", "filter radius in cells, 1..8 (default 2)",
                       settings.radius, 1, 8),
            int_option("--iterations", "N", "filter passes (default 1)", settings.iterations, 0,
                       1000),
        },
    .run = [](const CommonSettings& common) { return run_heightfield_node(common, node); },
});

}  // namespace
}  // namespace vantor_host
