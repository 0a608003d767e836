// Shared pieces of the lighting tests: small fields and runs of Shade with
// every array read back.
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/cpu_queue.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/device.h"
#include "vantor/lighting.h"

namespace lighting_test {

using ::CpuQueue;

// Rough, deterministic terrain of about the given relief.
inline std::vector<float> rough_terrain(int32_t w, int32_t h, float relief) {
  std::vector<float> f(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      f[static_cast<size_t>(y) * w + x] =
          relief * (0.5f * std::sin(0.7f * x) * std::cos(0.45f * y) +
                    0.3f * std::sin(1.9f * x + 0.8f * y) + 0.2f * std::cos(2.7f * y - 1.3f * x));
  return f;
}

// Sentinel of arrays a call must leave unchanged.
inline constexpr float kUntouched = -7.25f;

struct ShadeRun {
  int status = -1;
  std::vector<float> diffuse, shadow, occlusion, light_r, light_g, light_b;
};

// Shade over `heights` with every output array present (filled with
// kUntouched; occlusion with `occlusion_in` when given).
inline ShadeRun shade(void* queue, const std::vector<float>& heights, const LightingParameters& p,
                      const HostCallbacks* callbacks = nullptr,
                      const std::vector<float>* occlusion_in = nullptr,
                      const std::vector<float>* albedo = nullptr) {
  const size_t n = heights.size();
  ShadeRun r;
  r.diffuse.assign(n, kUntouched);
  r.shadow.assign(n, kUntouched);
  r.occlusion = occlusion_in != nullptr ? *occlusion_in : std::vector<float>(n, kUntouched);
  r.light_r.assign(n, kUntouched);
  r.light_g.assign(n, kUntouched);
  r.light_b.assign(n, kUntouched);
  const float* a = albedo != nullptr ? albedo->data() : nullptr;
  r.status = Shade(queue, heights.data(), r.diffuse.data(), r.shadow.data(), r.occlusion.data(),
                   r.light_r.data(), r.light_g.data(), r.light_b.data(), a, a, a, &p, callbacks);
  return r;
}

inline bool all_equal(const std::vector<float>& v, float value) {
  for (float x : v)
    if (!(x == value)) return false;
  return true;
}

}  // namespace lighting_test
