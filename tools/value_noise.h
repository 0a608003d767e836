// The default terrain: fractal value noise, reproducible from its seed.
#pragma once

#include <cstdint>

#include "heightfield_io.h"

namespace vantor_host {

struct NoiseSettings {
  uint32_t seed = 1;
  int octaves = 6;
  // Lattice cells across the longer side at the first octave.
  float base_frequency = 4.0f;
};

// Heights span exactly 0..1. The pattern is laid out relative to the longer
// side, so a small field looks like a coarse copy of a large one.
Heightfield generate_value_noise(uint32_t width, uint32_t height, const NoiseSettings& settings);

}  // namespace vantor_host
