// Every node export of one deliverable, loaded with dlopen, on the CPU queue
// with the same records and 512 x 512 inputs, so two builds of the library
// (our host runtime, AdaptiveCpp's OpenMP backend) can be timed side by side.
//
//   vantor_runtime_bench --library=PATH [benchmark flags]
//   VANTOR_BENCH_LIBRARY=PATH vantor_runtime_bench [benchmark flags]
//
// Each node runs once untimed first: AdaptiveCpp compiles a kernel on its
// first launch. Arrays are reset between iterations outside the timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_library.h"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/vantor.h"

namespace {

constexpr int32_t kSize = 512;
// The cast comes first so that the product is formed in size_t rather than int32_t.
constexpr size_t kCells = size_t{kSize} * kSize;

// Shared by the node functions below. main opens the library and creates the queue before it
// registers a benchmark, so they can rely on both.
vantor_host::EngineLibrary library;
void* queue = nullptr;

// A fixed formula with no random part: broad hills, a rise of up to 80 along y and a fine ripple
// of 12, giving each build the same relief to work on.
std::vector<float> terrain() {
  std::vector<float> h(kCells);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const float fx = float(x) / kSize, fy = float(y) / kSize;
      h[size_t(y) * kSize + x] = 120.0f * std::sin(5.0f * fx) * std::cos(4.0f * fy) + 80.0f * fy +
                                 12.0f * std::sin(37.0f * fx + 11.0f * fy);
    }
  return h;
}

// Function is the type of the declared export, taken with decltype at the call, so the pointer has
// the signature from the header. A name that does not resolve gives nullptr and the error text is
// dropped.
template <class Function>
Function* export_of(const char* name) {
  Function* function = nullptr;
  std::string error;
  if (!library.resolve(name, function, error)) return nullptr;
  return function;
}

// One node: `reset` restores the inputs (untimed), `run` is the export call.
void time_node(benchmark::State& state, const std::function<void()>& reset, const std::function<int()>& run) {
  // The reset has to come before the warm-up call as well, because several nodes leave their
  // arrays empty until then. A nonzero result from the warm-up ends the benchmark before a single
  // iteration is timed.
  reset();
  if (run() != 0) {
    state.SkipWithError("the export failed");
    return;
  }
  for (auto _ : state) {
    // Copying the inputs back touches whole arrays, so the clock stands still meanwhile. Without
    // the reset, a node that works in place would start from its own last result.
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    if (run() != 0) state.SkipWithError("the export failed");
  }
}

void thermal(benchmark::State& state) {
  auto* f = export_of<decltype(ThermalSimulation)>("ThermalSimulation");
  const std::vector<float> input = terrain();
  std::vector<float> h, loose(kCells), loosened(kCells);
  ThermalParameters p = test_records::single_level_thermal(kSize, kSize, 50);
  p.talus_angle = 35.0f;
  time_node(state, [&] { h = input; }, [&] {
    // h.data() is read inside the lambda, at each call. Taken earlier it would be null or stale,
    // since h gets its storage in the first reset.
    return f(queue, h.data(), loose.data(), loosened.data(), nullptr, nullptr, &p, &quiet_callbacks());
  });
}

void thermal_shaper(benchmark::State& state) {
  auto* f = export_of<decltype(ThermalShaper_Process)>("ThermalShaper_Process");
  const std::vector<float> input = terrain();
  std::vector<float> h;
  const ThermalShaperParameters p = test_records::single_level_shaper(kSize, kSize, 1.0f, 0.5f);
  time_node(state, [&] { h = input; }, [&] { return f(queue, h.data(), nullptr, &p, &quiet_callbacks()); });
}

void erosion(benchmark::State& state) {
  auto* f = export_of<decltype(ParallelErosionSimulation)>("ParallelErosionSimulation");
  const std::vector<float> input = terrain();
  std::vector<float> h, flow(kCells), sediment(kCells), eroded(kCells);
  ParallelErosionParameters p = test_records::erosion_defaults(kSize, kSize);
  p.horizontal_size = 1024.0f;
  p.feature_size = 256.0f;
  p.duration = 10.0f;
  // Only the heights are restored; flow, sediment and eroded keep what the previous run left in
  // them.
  time_node(state, [&] { h = input; }, [&] {
    return f(queue, h.data(), nullptr, flow.data(), sediment.data(), nullptr, eroded.data(), &p,
             &quiet_callbacks());
  });
}

void flow(benchmark::State& state) {
  auto* f = export_of<decltype(FlowSimulation)>("FlowSimulation");
  const std::vector<float> h = terrain();
  std::vector<float> out(kCells);
  FlowParameters p = test_records::flow_defaults(kSize, kSize);
  p.length = 0.25f;
  // The heights are const here, so there is nothing to restore and the reset is empty.
  time_node(state, [] {}, [&] { return f(queue, h.data(), out.data(), nullptr, &p, &quiet_callbacks()); });
}

void color_transport(benchmark::State& state) {
  auto* f = export_of<decltype(ColorTransportSimulation)>("ColorTransportSimulation");
  const std::vector<float> h = terrain();
  std::vector<float> c0, c1, c2;
  ColorTransportParameters p = test_records::color_transport_defaults(kSize, kSize);
  p.length = 0.25f;
  time_node(
      state,
      [&] {
        // Three flat colour channels with different values. assign also gives the vectors their
        // size on the first reset.
        c0.assign(kCells, 0.25f);
        c1.assign(kCells, 0.5f);
        c2.assign(kCells, 0.75f);
      },
      [&] { return f(queue, h.data(), c0.data(), c1.data(), c2.data(), nullptr, nullptr, &p, &quiet_callbacks()); });
}

// Sun shadows from 4 samples and ambient occlusion, as the lighting benchmark.
LightingParameters shade_record() {
  LightingParameters p = test_records::lighting_defaults(kSize, kSize);
  // A unit vector: 0.25 + 0.25 + 0.5 = 1.
  p.sun_direction[0] = 0.5f;
  p.sun_direction[1] = -0.5f;
  p.sun_direction[2] = 0.70710677f;
  p.sun_samples = 4;
  p.sun_angular_size = 0.5f;
  p.sun_light = p.sun_shadows = 1;
  p.ambient_light = p.ambient_occlusion = 1;
  return p;
}

void shade(benchmark::State& state) {
  auto* f = export_of<decltype(Shade)>("Shade");
  const std::vector<float> h = terrain();
  std::vector<float> diffuse(kCells), shadow(kCells), occlusion(kCells), r(kCells), g(kCells), b(kCells);
  const LightingParameters p = shade_record();
  // The six output arrays are allocated once, outside the timing, and reused by each run.
  time_node(state, [] {}, [&] {
    return f(queue, h.data(), diffuse.data(), shadow.data(), occlusion.data(), r.data(), g.data(), b.data(),
             nullptr, nullptr, nullptr, &p, &quiet_callbacks());
  });
}

void sun_light_integral(benchmark::State& state) {
  auto* f = export_of<decltype(SunLightIntegral)>("SunLightIntegral");
  const std::vector<float> h = terrain();
  std::vector<float> out(kCells);
  const LightingParameters p = test_records::lighting_defaults(kSize, kSize);
  time_node(state, [] {}, [&] { return f(queue, h.data(), out.data(), &p, &quiet_callbacks()); });
}

void dunes(benchmark::State& state) {
  auto* f = export_of<decltype(DuneSimulation)>("DuneSimulation");
  const std::vector<float> input = terrain();
  std::vector<float> surface, sand, trails(kCells);
  const DuneParameters p = test_records::dune_defaults(kSize, kSize, test_records::dune_duration_for_steps(5));
  time_node(
      state,
      [&] {
        surface = input;
        // Both layers are restored, an even cover of 2 over the same terrain, so that each run
        // starts with the same amount of sand.
        sand.assign(kCells, 2.0f);
      },
      [&] { return f(queue, surface.data(), sand.data(), trails.data(), &p, &quiet_callbacks()); });
}

void debris(benchmark::State& state) {
  auto* f = export_of<decltype(DebrisSimulation)>("DebrisSimulation");
  const std::vector<float> input = terrain();
  std::vector<float> h, ids, mask, trail;
  DebrisParameters p = test_records::debris_defaults(kSize, float(kSize), 2000);
  p.max_size = 8.0f;
  time_node(
      state,
      [&] {
        h = input;
        // The ids, mask and trail arrays go back to zero along with the heights, so no run sees
        // marks left by the one before.
        ids.assign(kCells, 0.0f);
        mask.assign(kCells, 0.0f);
        trail.assign(kCells, 0.0f);
      },
      [&] { return f(queue, h.data(), ids.data(), mask.data(), trail.data(), &p, &quiet_callbacks()); });
}

// A rolling 257 x 257 vertex grid over the unit square (131,072 triangles).
void render_mesh(benchmark::State& state) {
  auto* f = export_of<decltype(MeshRasterizer_RenderMesh)>("MeshRasterizer_RenderMesh");
  constexpr int grid = 257;
  std::vector<MeshRasterizerFloat3> positions, normals;
  std::vector<MeshRasterizerTriangle> triangles;
  // 257 vertices span 256 intervals, so the last vertex lands exactly on 1.
  const float step = 1.0f / (grid - 1);
  for (int j = 0; j < grid; ++j)
    for (int i = 0; i < grid; ++i) {
      const float x = i * step, y = j * step;
      positions.push_back({x, y, 0.1f + 0.05f * std::sin(9.0f * x) * std::cos(7.0f * y), 0.0f});
      normals.push_back({0.0f, 0.0f, 1.0f, 0.0f});
    }
  for (int j = 0; j + 1 < grid; ++j)
    for (int i = 0; i + 1 < grid; ++i) {
      const uint32_t v00 = uint32_t(j * grid + i), v10 = v00 + 1, v01 = v00 + grid, v11 = v01 + 1;
      // Each grid square is split along the diagonal from v10 to v01. Both triangles list their
      // corners in the same turning direction; swapping two indices in one of them would flip its
      // facing.
      triangles.push_back({v00, v01, v10, 0});
      triangles.push_back({v10, v01, v11, 0});
    }
  MeshRasterizerMesh mesh{};
  // The mesh holds bare pointers into the vectors above, so these must not grow or go out of scope
  // before time_node returns.
  mesh.positions = positions.data();
  mesh.vertex_count = uint32_t(positions.size());
  mesh.triangles = triangles.data();
  mesh.triangle_count = uint32_t(triangles.size());
  mesh.normals = normals.data();
  const MeshRasterizerParameters p = test_records::mesh_parameters(kSize, kSize);
  std::vector<float> h;
  time_node(state, [&] { h.assign(kCells, 0.0f); },
            [&] { return f(queue, &mesh, h.data(), nullptr, &p, &quiet_callbacks()); });
}

// 10,000 cones of 64 x 64 cells (4 tiles) spread over the field.
void stamp_instancer(benchmark::State& state) {
  auto* f = export_of<decltype(StampInstancer_Populate)>("StampInstancer_Populate");
  constexpr int32_t side = 64, tiles = 4, count = 10000;
  std::vector<float> stamps(size_t{side} * side * tiles);
  for (int32_t t = 0; t < tiles; ++t)
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x) {
        // The centre of 64 cells lies between cells 31 and 32, hence 31.5. The middle cells of
        // tile 0 come to about 0.98, the corners have d of about 1.39 and are cut to 0, and tile t
        // is t + 1 times as high.
        const float d = std::hypot(x - 31.5f, y - 31.5f) / 32.0f;
        stamps[(size_t(t) * side + y) * side + x] = d < 1.0f ? (1.0f - d) * (t + 1) : 0.0f;
      }
  std::vector<StampInstancerInstance> placed(count), instances;
  // The fixed seed gives the same placement in each run with the same standard library, which
  // keeps two builds comparable.
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> where(0.0f, float(kSize));
  for (int32_t i = 0; i < count; ++i) placed[i] = {{where(engine), where(engine)}, uint32_t(i % tiles), 0.0f};
  // The tiles lie one below the other, so the stamp array is 64 wide and 64 x 4 = 256 high,
  // matching the index used to fill it.
  const StampInstancerParameters p{kSize, kSize, side, side * tiles, side, side, count};
  std::vector<float> h, ids;
  time_node(
      state,
      [&] {
        h.assign(kCells, 0.0f);
        ids.assign(kCells, 0.0f);
        // The call gets a copy that it may write to; placed keeps the generated records for the
        // next reset.
        instances = placed;
      },
      [&] { return f(queue, h.data(), ids.data(), stamps.data(), instances.data(), &p, nullptr); });
}

void cellular(benchmark::State& state) {
  auto* f = export_of<decltype(Cellular3D_Render)>("Cellular3D_Render");
  const std::vector<float> input = test_records::cellular_terrain(kSize, kSize);
  std::vector<float> h, values(kCells);
  Cellular3DParameters p = test_records::cellular_defaults(kSize, kSize);
  time_node(state, [&] { h = input; }, [&] { return f(queue, h.data(), nullptr, values.data(), &p, nullptr); });
}

void median(benchmark::State& state) {
  auto* f = export_of<decltype(MedianFilter)>("MedianFilter");
  const std::vector<float> input = terrain();
  std::vector<float> h;
  const MedianFilterParameters p{kSize, 3, 4, 0};
  // The filter has no separate output argument: it takes h alone, which is therefore copied back
  // from input before each run.
  time_node(state, [&] { h = input; }, [&] { return f(queue, h.data(), p); });
}

// symbol must be the same name that run passes to export_of. main tests symbol to decide whether
// to register the node, and run then calls the resolved pointer without a check of its own.
struct Node {
  const char* name;
  const char* symbol;
  void (*run)(benchmark::State&);
};

const Node kNodes[] = {
    {"Thermal", "ThermalSimulation", thermal},
    {"ThermalShaper", "ThermalShaper_Process", thermal_shaper},
    {"ParticleErosion", "ParallelErosionSimulation", erosion},
    {"Flow", "FlowSimulation", flow},
    {"ColorTransport", "ColorTransportSimulation", color_transport},
    {"Shade", "Shade", shade},
    {"SunLightIntegral", "SunLightIntegral", sun_light_integral},
    {"Dunes", "DuneSimulation", dunes},
    {"Debris", "DebrisSimulation", debris},
    {"RenderMesh", "MeshRasterizer_RenderMesh", render_mesh},
    {"StampInstancer", "StampInstancer_Populate", stamp_instancer},
    {"Cellular3D", "Cellular3D_Render", cellular},
    {"Median", "MedianFilter", median},
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  // The environment is read first, so a --library flag overrides it; with several flags the last
  // one wins.
  if (const char* from_environment = std::getenv("VANTOR_BENCH_LIBRARY")) path = from_environment;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // 10 is the length of "--library=", so the path starts right after the equals sign. Other
    // arguments, including the program name that Initialize expects first, go on to the benchmark
    // library.
    if (std::strncmp(argv[i], "--library=", 10) == 0)
      path = argv[i] + 10;
    else
      rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  // Checked after Initialize, so that --help is answered even without a library path.
  if (path.empty()) {
    std::fprintf(stderr, "usage: %s --library=PATH (or VANTOR_BENCH_LIBRARY=PATH) [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!library.open(path, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto* create = export_of<decltype(CreateSyclQueue)>("CreateSyclQueue");
  // A library without CreateSyclQueue and one that returns no queue end in the same message below,
  // with exit code 1; a missing path gives 2.
  queue = create ? create("cpu", &quiet_callbacks()) : nullptr;
  if (queue == nullptr) {
    std::fprintf(stderr, "%s: no cpu queue\n", path.c_str());
    return 1;
  }
  for (const Node& node : kNodes) {
    // A library may export just some of the nodes. Those it lacks are left out of the results
    // instead of failing.
    if (!library.exports(node.symbol)) continue;
    // The work may run on the runtime's own threads, which the main thread's CPU time would not
    // show, so wall time is reported.
    benchmark::RegisterBenchmark(node.name, node.run)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The queue and library stay open: the runtime behind them must outlive exit handlers.
  return 0;
}
