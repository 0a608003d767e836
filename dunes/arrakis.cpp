// The dune node object, its level and the host formulas of a step.
#include "dunes/arrakis.hpp"

#include <cmath>

namespace arrakis {

// Rounding up gives even a tiny positive duration one step: 0.001 x 2560 = 2.56 becomes 3.
int step_count(float duration) { return iteration_count(std::ceil(duration * steps_per_duration)); }

StepScalars step_scalars(const Parameters& parameters, std::uint32_t width) {
  StepScalars s;
  // World size 1000, height scale 500 and width 1000 give 0.002. DuneSimulation refuses a result
  // that is zero, denormal or not finite, so the inverse below stays finite.
  s.unit_rise = parameters.world_size / (parameters.height_scale * static_cast<float>(width));
  s.inverse_unit_rise = 1.0f / s.unit_rise;
  const float angle = parameters.repose_angle * 0.0055555557f;
  s.talus_threshold =
      static_cast<float>(std::atan(static_cast<double>(angle) * 3.141592653589793)) * s.unit_rise;
  return s;
}

// Members initialise in declaration order, so size is read from surface_ before the move empties
// that handle; afterwards its range would be zero.
LaplacianLevel::LaplacianLevel(Field&& surface_, Field&& sand_, Field&& wind_trails_,
                               sycl::queue& queue_)
    : queue(&queue_),
      size(surface_.get_range()),
      surface(std::move(surface_)),
      sand(std::move(sand_)),
      bedrock(size, queue_),
      wind_trails(std::move(wind_trails_)),
      spare_a(size, queue_),
      sand_delta(size, queue_),
      spare_b(size, queue_) {
  float* surface_cells = surface.get();
  const float* sand_cells = sand.get();
  float* bedrock_cells = bedrock.get();
  float* trail_cells = wind_trails.get();
  float* spare_cells = spare_a.get();
  float* delta_cells = sand_delta.get();
  const std::uint32_t width = this->width();
  // Not waited for here: the arrays stay valid because each shared_state waits on its queue before
  // freeing.
  queue_.parallel_for(size, [=](sycl::id<2> id) {
    const std::uint32_t i = static_cast<std::uint32_t>(id[0]) * width + static_cast<std::uint32_t>(id[1]);
    trail_cells[i] = 0.0f;
    delta_cells[i] = 0.0f;
    spare_cells[i] = 0.0f;
    // Read before surface is overwritten: ground 2 with sand 0.5 leaves bedrock 2 and surface 2.5.
    const float ground = surface_cells[i];
    bedrock_cells[i] = ground;
    surface_cells[i] = sand_cells[i] + ground;
  });
}

namespace {

Field wrap_host_array(const Parameters& parameters, sycl::queue& queue, float* host) {
  return Field(parameters.width, parameters.height, queue, host, true, true);
}

}  // namespace

// The wrappers take parameters_ because the member parameters is declared after top and is not yet
// initialised there.
Arrakis::Arrakis(const NodeCall& call, float* surface, float* sand, float* wind_trails,
                 const Parameters& parameters_)
    : ProgressTracker(call),
      queue(call.queue),
      size(static_cast<std::size_t>(parameters_.height), static_cast<std::size_t>(parameters_.width)),
      top(wrap_host_array(parameters_, call.queue, surface), wrap_host_array(parameters_, call.queue, sand),
          wrap_host_array(parameters_, call.queue, wind_trails), call.queue),
      parameters(parameters_) {}

void Arrakis::run_levels() {
  const int steps = step_count(parameters.duration);
  // Multiplied as doubles, since 1024 x 1024 cells over 2560 steps already exceed 32 bits.
  add_total(static_cast<double>(size[0]) * static_cast<double>(size[1]) * static_cast<double>(steps));
  if (!cancelled) simulation(static_cast<float>(steps), top);
}

}  // namespace arrakis
