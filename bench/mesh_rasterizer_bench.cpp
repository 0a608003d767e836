// The mesh rasterizer: a 1M-triangle grid mesh onto 2048 x 2048 on the CPU
// device, through the exports. Run together with BM_Copy (vantor_bench
// --benchmark_filter='BM_Copy|BM_MeshRasterizer') for the machine's copy
// bandwidth in the same run.
//
// BM_MeshRasterizer_RenderMesh_Reference is the plain per-triangle loop
// (bench/reference/mesh_reference.cpp) on the same mesh, its vertices fitted
// once beforehand by the engine's vertex step; it checks that its heights are
// the export's, byte for byte. The export's time also holds the vertex fit
// and the array set-up, so the comparison errs against the engine.
//
// Counters:
//   triangles_per_s   triangles drawn per second of the whole export call
//   pixels_per_s      output pixels per second of the call
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/reference/mesh_reference.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/device.h"
#include "vantor/mesh_rasterizer.h"

namespace {

constexpr int kSize = 2048;
constexpr int kGrid = 709;  // 2 * 708^2 = 1,002,528 triangles

const HostCallbacks& kQuiet = quiet_callbacks();

void* cpu_queue() {
  static void* queue = CreateSyclQueue("cpu", &kQuiet);
  return queue;
}

// A rolling surface over [0, 1]^2, up-facing normals, triangle corners
// counter-clockwise on the image so the per-triangle rasterizer draws them all.
struct GridMesh {
  std::vector<MeshRasterizerFloat3> positions, normals;
  std::vector<MeshRasterizerTriangle> triangles;

  GridMesh() {
    const float step = 1.0f / (kGrid - 1);
    for (int j = 0; j < kGrid; ++j)
      for (int i = 0; i < kGrid; ++i) {
        const float x = i * step, y = j * step;
        positions.push_back({x, y, 0.1f + 0.05f * std::sin(9.0f * x) * std::cos(7.0f * y), 0.0f});
        normals.push_back({0.0f, 0.0f, 1.0f, 0.0f});
      }
    for (int j = 0; j + 1 < kGrid; ++j)
      for (int i = 0; i + 1 < kGrid; ++i) {
        const uint32_t v00 = static_cast<uint32_t>(j * kGrid + i), v10 = v00 + 1, v01 = v00 + kGrid, v11 = v01 + 1;
        triangles.push_back({v00, v01, v10, 0});
        triangles.push_back({v10, v01, v11, 0});
      }
  }
  MeshRasterizerMesh record() const {
    return MeshRasterizerMesh{positions.data(), static_cast<uint32_t>(positions.size()), 0, triangles.data(),
                              static_cast<uint32_t>(triangles.size()), 0, normals.data()};
  }
};

const GridMesh& grid() {
  static const GridMesh mesh;
  return mesh;
}

MeshRasterizerParameters bench_parameters() {
  MeshRasterizerParameters p = test_records::mesh_parameters(kSize, kSize);
  p.height_scale = 0.25f;
  return p;
}

// Runs call(mesh, heights) once untimed, then once per iteration on zeroed
// heights, which it leaves with the last iteration's result; an answer other
// than success fails the benchmark.
template <class Call>
void run(benchmark::State& state, std::vector<float>& heights, Call&& call) {
  const MeshRasterizerMesh mesh = grid().record();
  heights.assign(size_t{kSize} * kSize, 0.0f);
  // The runtime keeps freed storage for the next call: an untimed first call
  // puts every timed one in that steady state, as a host drawing frame after
  // frame sees it, rather than charging one of the three with fresh pages.
  if (call(mesh, heights.data()) != VANTOR_STATUS_SUCCESS) {
    state.SkipWithError("export failed");
    return;
  }
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(heights.begin(), heights.end(), 0.0f);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (call(mesh, heights.data()) != VANTOR_STATUS_SUCCESS) state.SkipWithError("export failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (state.iterations() == 0 || seconds <= 0.0) return;
  state.counters["triangles_per_s"] = double(mesh.triangle_count) * double(state.iterations()) / seconds;
  state.counters["pixels_per_s"] = double(kSize) * kSize * double(state.iterations()) / seconds;
}

template <class Call>
void run(benchmark::State& state, Call&& call) {
  std::vector<float> heights;
  run(state, heights, call);
}

// Work-balanced rasterizer: one work item per run of a triangle's cells.
void BM_MeshRasterizer_RenderMesh(benchmark::State& state) {
  const MeshRasterizerParameters p = bench_parameters();
  run(state, [&](const MeshRasterizerMesh& mesh, float* heights) {
    return MeshRasterizer_RenderMesh(cpu_queue(), &mesh, heights, nullptr, &p, &kQuiet);
  });
}
BENCHMARK(BM_MeshRasterizer_RenderMesh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The export's heights on the benchmark mesh, from zero.
const std::vector<float>& engine_heights() {
  static const std::vector<float> heights = [] {
    const MeshRasterizerMesh mesh = grid().record();
    const MeshRasterizerParameters p = bench_parameters();
    std::vector<float> h(size_t{kSize} * kSize, 0.0f);
    MeshRasterizer_RenderMesh(cpu_queue(), &mesh, h.data(), nullptr, &p, &kQuiet);
    return h;
  }();
  return heights;
}

// The benchmark mesh's vertices in pixels, as the export fits them.
std::vector<mesh_reference::Vertex> fitted_vertices() {
  sycl::queue& q = *static_cast<sycl::queue*>(cpu_queue());
  const GridMesh& mesh = grid();
  MeshRasterizer::Vertices vertices =
      wrap_host_array<sycl::float3>(mesh.positions.data(), mesh.positions.size(), q, false);
  MeshRasterizer::process_vertices(vertices, q, bench_parameters());
  std::vector<mesh_reference::Vertex> fitted(mesh.positions.size());
  q.memcpy(fitted.data(), vertices.get(), fitted.size() * sizeof(mesh_reference::Vertex)).wait();
  return fitted;
}

void BM_MeshRasterizer_RenderMesh_Reference(benchmark::State& state) {
  static_assert(sizeof(mesh_reference::Vertex) == sizeof(MeshRasterizerFloat3));
  static_assert(sizeof(mesh_reference::Triangle) == sizeof(MeshRasterizerTriangle));
  const std::vector<mesh_reference::Vertex> vertices = fitted_vertices();
  const auto* triangles = reinterpret_cast<const mesh_reference::Triangle*>(grid().triangles.data());
  const std::size_t triangle_count = grid().triangles.size();
  std::vector<float> heights;
  run(state, heights, [&](const MeshRasterizerMesh&, float* h) {
    mesh_reference::render_maximum(vertices.data(), triangles, triangle_count, h, kSize, kSize);
    return VANTOR_STATUS_SUCCESS;
  });
  if (std::memcmp(heights.data(), engine_heights().data(), heights.size() * sizeof(float)) != 0)
    state.SkipWithError("the reference's heights differ from the export's");
}
BENCHMARK(BM_MeshRasterizer_RenderMesh_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Per-triangle rasterizer (one work item per triangle on the CPU).
void BM_MeshRasterizer_Triplanar(benchmark::State& state) {
  const MeshRasterizerParameters p = bench_parameters();
  const std::vector<float> displacement(size_t{kSize} * kSize, 0.5f);
  run(state, [&](const MeshRasterizerMesh& mesh, float* heights) {
    return MeshRasterizer_RenderMeshWithTriplanarDisplacement(cpu_queue(), &mesh, heights, displacement.data(),
                                                              displacement.data(), displacement.data(), &p, &kQuiet);
  });
}
BENCHMARK(BM_MeshRasterizer_Triplanar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
