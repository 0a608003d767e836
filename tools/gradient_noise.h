// The default terrain: fractal gradient noise, reproducible from its seed.
#pragma once

#include <cstdint>

#include "heightfield_io.h"

namespace vantor_host {

struct NoiseSettings {
  uint32_t seed = 1;
  int octaves = 8;
  // Lattice cells across the longer side at the first octave.
  float base_frequency = 2.5f;
  // Amplitude of each octave relative to the one before. Below 0.5 the finer
  // octaves add less slope than the coarser ones, so hills carry the relief
  // and the small detail stays texture.
  float gain = 0.45f;
};

// Heights span exactly 0..1, squared after scaling so that valleys are broad
// and peaks sharp, as in real relief. The pattern is laid out relative to the
// longer side, so a small field looks like a coarse copy of a large one.
Heightfield generate_gradient_noise(uint32_t width, uint32_t height, const NoiseSettings& settings);

}  // namespace vantor_host
