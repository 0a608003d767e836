// The kernels of one dune iteration, each a launch on the node's queue over a
// level (nothing waited for). Arrakis::simulation runs them in this order:
//   smooth_surface, compute_wind_directions, compute_wind_exposure, lift,
//   apply, 10 x (avalanche_sweep, apply); after the loop draw_wind_trails.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "dunes/arrakis.hpp"

namespace arrakis {

// Per-call temporaries of the step, allocated once. The wind directions
// start as the plain wind (1, 0), so nothing reads undefined directions
// before the first iteration has written them.
struct StepFields {
  StepFields(sycl::range<2> size, sycl::queue& queue);
  Field blur_scratch;
  Field smoothed_surface;
  Field wind_exposure;
  Field wind_dir_x;
  Field wind_dir_y;
};

// Four blur half passes of radius 12: surface -> smoothed_surface.
void smooth_surface(sycl::queue& queue, const LaplacianLevel& level, StepFields& fields);
// Per-cell unit wind direction from the smoothed surface's Scharr gradient.
void compute_wind_directions(sycl::queue& queue, const LaplacianLevel& level, StepFields& fields,
                             const StepScalars& scalars);
// Per-cell exposure from the 16-step upwind shelter walk.
void compute_wind_exposure(sycl::queue& queue, const LaplacianLevel& level, StepFields& fields,
                           const StepScalars& scalars);
// Saltation of every cell into sand_delta.
void lift(sycl::queue& queue, const LaplacianLevel& level, StepFields& fields,
          const StepScalars& scalars, std::uint32_t iteration);
// sand += sand_delta; surface = bedrock + sand; sand_delta = 0.
void apply(sycl::queue& queue, const LaplacianLevel& level);
// One avalanche sweep: each cell's outflow into spare_a (amount) and spare_b
// (sum of shares), then each cell's net change into sand_delta.
template <bool halve>
void avalanche_sweep(sycl::queue& queue, const LaplacianLevel& level, float threshold);
// Streamlines of the wind directions accumulated into wind_trails.
void draw_wind_trails(sycl::queue& queue, const LaplacianLevel& level, const StepFields& fields);

}  // namespace arrakis
