// Shade with ray-traced shadows and ambient occlusion on 1024 x 1024, on the
// CPU device.
//
// BM_Shade_*: whole calls. BM_RayPasses: the shadow and occlusion passes
// alone on a prepared node object (the per-ray work, apart from the call's
// allocations and copies). BM_RayPassesPair: the same passes of the engine
// (reference:0) and of the plain loops of bench/reference/ (reference:1) on
// the same heights, normals and ray tables; the shadow and occlusion images
// of both must agree byte for byte.
//
// Counters:
//   rays              sun rays + ambient rays traced (each sweeps every cell)
//   rays_per_s        whole-field rays per second (BM_Shade_*: the call's time
//                     less that of the same call with shadows and occlusion
//                     off, measured alongside)
//   Gcell_rays_per_s  cells visited by rays per second (1e9), likewise
//   call_ms           time of the whole call
//   machine_GBps      copy bandwidth of this machine through the same runtime,
//                     measured once in this run
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cstring>

#include <omp.h>

#include "bench/reference/shade_reference.hpp"
#include "lighting/lighting.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/device.h"
#include "vantor/lighting.h"

namespace {

constexpr int kSize = 1024;

const HostCallbacks& kQuiet = quiet_callbacks();

void* cpu_queue() {
  static void* queue = CreateSyclQueue("cpu", &kQuiet);
  return queue;
}

// Copy bandwidth (read + write bytes per second) of a 256 MiB device copy
// kernel, best of a few runs.
double machine_bandwidth_bytes_per_second() {
  static const double measured = [] {
    sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
    const size_t n = size_t{32} << 20;
    float* from = sycl::malloc_device<float>(n, q);
    float* to = sycl::malloc_device<float>(n, q);
    q.fill(from, 1.0f, n).wait();
    q.fill(to, 0.0f, n).wait();
    double best = 0.0;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { to[i] = from[i]; }).wait();
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      best = std::max(best, 2.0 * n * sizeof(float) / seconds.count());
    }
    sycl::free(from, q);
    sycl::free(to, q);
    return best;
  }();
  return measured;
}

std::vector<float> default_terrain() {
  std::vector<float> heights(size_t{kSize} * kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      heights[static_cast<size_t>(y) * kSize + x] =
          200.0f * std::sin(0.011f * x) * std::cos(0.017f * y) + 40.0f * std::sin(0.13f * (x + y));
  return heights;
}

LightingParameters shade_record(int32_t sun_samples, int32_t ao_quality) {
  LightingParameters p = test_records::lighting_defaults(kSize, kSize);
  p.sun_direction[0] = 0.5f;
  p.sun_direction[1] = -0.5f;
  p.sun_direction[2] = 0.70710677f;
  p.sun_samples = sun_samples;
  p.sun_angular_size = 0.5f;
  p.ao_quality = ao_quality;
  p.hybrid_ao_quality = ao_quality;
  p.sun_light = p.sun_shadows = 1;
  p.ambient_light = p.ambient_occlusion = ao_quality >= 0 ? 1 : 0;
  return p;
}

void run_shade(benchmark::State& state, int32_t sun_samples, int32_t ao_quality) {
  const std::vector<float> heights = default_terrain();
  const size_t n = heights.size();
  std::vector<float> diffuse(n), shadow(n), occlusion(n), r(n), g(n), b(n);
  const LightingParameters p = shade_record(sun_samples, ao_quality);
  const double bandwidth = machine_bandwidth_bytes_per_second();
  const int32_t rays = lighting::sun_ray_count_of(sun_samples) +
                       (ao_quality >= 0 ? static_cast<int32_t>(
                                              lighting::ambient_rays(ao_quality).table.directions.size())
                                        : 0);
  LightingParameters without_rays = p;
  without_rays.sun_shadows = 0;
  without_rays.ambient_occlusion = 0;
  const auto timed = [&](const LightingParameters& record) {
    const auto start = std::chrono::steady_clock::now();
    const int status = Shade(cpu_queue(), heights.data(), diffuse.data(), shadow.data(),
                             occlusion.data(), r.data(), g.data(), b.data(), nullptr, nullptr,
                             nullptr, &record, &kQuiet);
    if (status != 0) state.SkipWithError("Shade failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double seconds = 0.0, base_seconds = 0.0;
  for (auto _ : state) {
    seconds += timed(p);
    state.PauseTiming();
    base_seconds += timed(without_rays);
    state.ResumeTiming();
  }
  if (state.iterations() == 0) return;
  const double per_call = seconds / static_cast<double>(state.iterations());
  const double per_ray_pass = (seconds - base_seconds) / static_cast<double>(state.iterations());
  state.counters["rays"] = rays;
  state.counters["call_ms"] = per_call * 1e3;
  state.counters["rays_per_s"] = rays / per_ray_pass;
  state.counters["Gcell_rays_per_s"] = double(rays) * n / per_ray_pass / 1e9;
  state.counters["machine_GBps"] = bandwidth / 1e9;
}

// 7 sun rays (one ring) and 94 ambient rays (sphere level 2).
void BM_Shade_ShadowsAndOcclusion(benchmark::State& state) { run_shade(state, 1, 2); }
BENCHMARK(BM_Shade_ShadowsAndOcclusion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The passes apart: 37 sun rays alone; 94 ambient rays with one sun ray.
void BM_Shade_Shadows(benchmark::State& state) { run_shade(state, 3, -1); }
BENCHMARK(BM_Shade_Shadows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Shade_Occlusion(benchmark::State& state) { run_shade(state, 0, 2); }
BENCHMARK(BM_Shade_Occlusion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// 7 sun rays and 94 ambient rays, the passes alone.
void BM_RayPasses(benchmark::State& state) {
  const std::vector<float> heights = default_terrain();
  const size_t n = heights.size();
  std::vector<float> diffuse(n), shadow(n), occlusion(n), r(n), g(n), b(n);
  const LightingParameters p = shade_record(1, 2);
  const double bandwidth = machine_bandwidth_bytes_per_second();
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  HostCallbacks unit = kQuiet;
  const NodeCall call{q, kQuiet, unit};
  lighting::LightingSYCL node(call, p, heights.data(), diffuse.data(), shadow.data(),
                              occlusion.data(), r.data(), g.data(), b.data(), nullptr, nullptr,
                              nullptr);
  node.prepare_surface();
  node.prepare_rays();
  q.wait();
  for (auto _ : state) {
    // The shadow pass leaves the photon map cleared for the occlusion pass.
    node.raytrace_shadows();
    lighting::raytrace_ao(node.params, node.heights, node.normals, node.occlusion,
                          node.photon_map, node.ambient_directions, node.ambient_offsets, q,
                          node.ambient_ray_count, node.ambient_direction_count);
    q.wait();
  }
  const int32_t rays = node.sun_ray_count + node.ambient_ray_count;
  state.counters["rays"] = rays;
  state.counters["rays_per_s"] =
      benchmark::Counter(double(rays), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["Gcell_rays_per_s"] = benchmark::Counter(
      double(rays) * double(n) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["machine_GBps"] = bandwidth / 1e9;
}
BENCHMARK(BM_RayPasses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::vector<shade_reference::Ray> reference_rays(sycl::buffer<sycl::float3, 1>& directions,
                                                 sycl::buffer<sycl::float2, 1>& offsets,
                                                 int32_t count) {
  sycl::host_accessor d{directions, sycl::read_only};
  sycl::host_accessor o{offsets, sycl::read_only};
  std::vector<shade_reference::Ray> rays(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; ++k)
    rays[k] = shade_reference::Ray{d[k].x(), d[k].y(), d[k].z(), o[k].x(), o[k].y()};
  return rays;
}

// The prepared node and the reference's copies of its inputs.
struct RayPassPair {
  std::vector<float> heights = default_terrain();
  size_t n = heights.size();
  std::vector<float> diffuse = std::vector<float>(n), shadow = std::vector<float>(n),
                     occlusion = std::vector<float>(n), r = std::vector<float>(n),
                     g = std::vector<float>(n), b = std::vector<float>(n);
  LightingParameters p = shade_record(1, 2);
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  HostCallbacks unit = kQuiet;
  NodeCall call{q, kQuiet, unit};
  lighting::LightingSYCL node{call, p, heights.data(), diffuse.data(), shadow.data(),
                              occlusion.data(), r.data(), g.data(), b.data(), nullptr, nullptr,
                              nullptr};
  std::vector<shade_reference::Normal> normals;
  std::vector<shade_reference::Ray> sun, ambient;
  std::vector<int32_t> counts = std::vector<int32_t>(n);
  std::vector<float> reference_shadow = std::vector<float>(n),
                     reference_occlusion = std::vector<float>(n);
  float zstep = 0.0f;

  RayPassPair() {
    node.prepare_surface();
    node.prepare_rays();
    q.wait();
    {
      sycl::host_accessor in{node.normals, sycl::read_only};
      const sycl::float3* v = in.get_pointer();
      normals.resize(n);
      for (size_t c = 0; c < n; ++c) normals[c] = {v[c].x(), v[c].y(), v[c].z()};
    }
    sun = reference_rays(node.sun_directions, node.sun_offsets, node.sun_ray_count);
    ambient = reference_rays(node.ambient_directions, node.ambient_offsets, node.ambient_ray_count);
    const lighting::Parameters& params = node.params;
    zstep = params.world_size / (static_cast<float>(params.resolution.width) * params.height_scale);
  }

  // Both start from a cleared count image: the occlusion pass leaves its sums.
  void engine() {
    q.submit([&](sycl::handler& h) {
      sycl::accessor count{node.photon_map, h, sycl::write_only, sycl::no_init};
      h.parallel_for(node.range, [=](sycl::item<2> it) { count[it] = 0; });
    });
    node.raytrace_shadows();
    lighting::raytrace_ao(node.params, node.heights, node.normals, node.occlusion,
                          node.photon_map, node.ambient_directions, node.ambient_offsets, q,
                          node.ambient_ray_count, node.ambient_direction_count);
    q.wait();
  }
  void reference() {
    std::memset(counts.data(), 0, counts.size() * sizeof(int32_t));
    const shade_reference::Field f{static_cast<int32_t>(kSize), static_cast<int32_t>(kSize),
                                   heights.data(), normals.data(), counts.data()};
    shade_reference::trace_shadows(f, sun.data(), node.sun_ray_count, zstep, reference_shadow.data());
    shade_reference::trace_occlusion(f, ambient.data(), node.ambient_ray_count,
                                     node.ambient_direction_count, zstep, reference_occlusion.data());
  }
  bool agree() {
    const auto same = [&](lighting::Buffer& image, const std::vector<float>& expected) {
      sycl::host_accessor in{image, sycl::read_only};
      return std::memcmp(in.get_pointer(), expected.data(), n * sizeof(float)) == 0;
    };
    return same(node.shadow, reference_shadow) && same(node.occlusion, reference_occlusion);
  }
};

// 7 sun rays and 94 ambient rays: the engine (reference:0) or the plain loops
// (reference:1), after one run of each that must agree.
void BM_RayPassesPair(benchmark::State& state) {
  RayPassPair pair;
  pair.engine();
  pair.reference();
  if (!pair.agree()) state.SkipWithError("the reference loop and the engine disagree");
  const bool run_reference = state.range(0) != 0;
  for (auto _ : state) run_reference ? pair.reference() : pair.engine();
  const int32_t rays = pair.node.sun_ray_count + pair.node.ambient_ray_count;
  state.counters["rays"] = rays;
  state.counters["Gcell_rays_per_s"] = benchmark::Counter(
      double(rays) * double(pair.n) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_RayPassesPair)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
