// Shared pieces of the lighting tests: a CPU queue, default records, small
// fields and runs of the two exports with everything read back.
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "device/recording_callbacks.hpp"
#include "vantor/device.h"
#include "vantor/lighting.h"

namespace lighting_test {

// An in-order CPU queue handle from CreateSyclQueue("cpu").
class CpuQueue {
 public:
  CpuQueue() {
    const HostCallbacks quiet = TableB::table();
    handle_ = CreateSyclQueue("cpu", &quiet);
  }
  ~CpuQueue() { DestroySyclQueue(handle_); }
  CpuQueue(const CpuQueue&) = delete;
  CpuQueue& operator=(const CpuQueue&) = delete;
  void* handle() const { return handle_; }
  sycl::queue& queue() const { return *static_cast<sycl::queue*>(handle_); }

 private:
  void* handle_ = nullptr;
};

// A record with unit cells (world_size = width, height_scale 1), every flag
// off, white light of intensity 1, albedo 1 and a sun at 45 degrees along +x.
inline LightingParameters record(int32_t width, int32_t height) {
  LightingParameters p{};
  p.resolution = {width, height};
  p.world_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  p.sun_direction[0] = 0.70710677f;
  p.sun_direction[2] = 0.70710677f;
  p.sun_samples = 0;
  p.ao_quality = 1;
  p.hybrid_ao_quality = 1;
  p.hybrid_ao_levels = 1;
  p.exposure = 1.0f;
  p.sun_intensity = 1.0f;
  p.ambient_intensity = 1.0f;
  for (int c = 0; c < 3; ++c) {
    p.sun_color[c] = 1.0f;
    p.ambient_color[c] = 1.0f;
  }
  p.albedo = 1.0f;
  p.first_day = 1;
  p.last_day = 365;
  p.latitude = 45.0f;
  return p;
}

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
