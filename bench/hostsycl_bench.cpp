// Memory-bound kernels through the host runtime against the same loops
// written directly with OpenMP; the ratio is the runtime's overhead. And
// the machine's compute ceiling for one thread against eight.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include <sycl/sycl.hpp>

#include "group_barriers.hpp"

namespace {

constexpr std::size_t side = 4096;
constexpr std::size_t image_bytes = side * side * sizeof(float);

struct Images {
  std::vector<float> src = std::vector<float>(side * side);
  std::vector<float> dst = std::vector<float>(side * side);
  Images() {
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 1013) * 0.25f;
  }
};

Images& images() {
  static Images im;
  return im;
}

// Mean of the 3x3 block around (y, x), edges repeated; read(y, x) gives a cell.
template <typename Read>
inline float box3x3(Read read, std::size_t y, std::size_t x) {
  const std::size_t y0 = y ? y - 1 : 0, y1 = std::min(y + 1, side - 1);
  const std::size_t x0 = x ? x - 1 : 0, x1 = std::min(x + 1, side - 1);
  return (read(y0, x0) + read(y0, x) + read(y0, x1) + read(y, x0) + read(y, x) + read(y, x1) +
          read(y1, x0) + read(y1, x) + read(y1, x1)) *
         (1.0f / 9.0f);
}

// The OpenMP baseline: dst cell (y, x) = cell(src, y, x) over the whole image.
template <typename Cell>
void time_openmp(benchmark::State& state, Cell cell) {
  Images& im = images();
  const float* s = im.src.data();
  float* d = im.dst.data();
  for (auto _ : state) {
#pragma omp parallel for
    for (long y = 0; y < static_cast<long>(side); ++y)
      for (std::size_t x = 0; x < side; ++x) d[y * side + x] = cell(s, static_cast<std::size_t>(y), x);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * image_bytes * 2);
}

// One submission per iteration on n x n buffers over the shared images;
// submit(handler, src, dst) records the kernel.
template <typename Submit>
void time_sycl(benchmark::State& state, std::size_t n, Submit submit) {
  Images& im = images();
  sycl::queue q(sycl::cpu_selector_v);
  const sycl::property_list over_host{sycl::property::buffer::use_host_ptr()};
  sycl::buffer<float, 2> src(im.src.data(), sycl::range<2>(n, n), over_host);
  sycl::buffer<float, 2> dst(im.dst.data(), sycl::range<2>(n, n), over_host);
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) { submit(h, src, dst); });
    q.wait();
    benchmark::ClobberMemory();
  }
}

void BM_CopyOpenMP(benchmark::State& state) {
  time_openmp(state, [](const float* s, std::size_t y, std::size_t x) { return s[y * side + x]; });
}

// The machine's own ceiling for a kernel's speed-up from one thread to
// many: a fixed sum of arithmetic, without memory traffic or any wait but
// the one join, split evenly over `threads` threads. The vCPUs of a shared
// host do not all run at one core's speed, so no kernel gains more here.
void BM_ComputeOpenMP(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int parts = 64;
  constexpr long steps = 6'000'000;
  for (auto _ : state) {
    float total = 0.0f;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : total)
    for (int k = 0; k < parts; ++k) {
      // Four independent recurrences: each step waits for its own last one.
      float a = 1.0f + k, b = 0.5f * a, c = 0.25f * a, d = 0.125f * a;
      for (long i = 0; i < steps; ++i) {
        a = a * 0.9999f + 0.0001f;
        b = b * 0.9998f + 0.0002f;
        c = c * 0.9997f + 0.0003f;
        d = d * 0.9996f + 0.0004f;
      }
      total += a + b + c + d;
    }
    benchmark::DoNotOptimize(total);
  }
}

void BM_CopySycl(benchmark::State& state) {
  time_sycl(state, side, [](sycl::handler& h, auto& src, auto& dst) {
    sycl::accessor in(src, h, sycl::read_only);
    sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
    h.parallel_for(sycl::range<2>(side, side), [=](sycl::id<2> i) { out[i] = in[i]; });
  });
  state.SetBytesProcessed(state.iterations() * image_bytes * 2);
}

void BM_StencilOpenMP(benchmark::State& state) {
  time_openmp(state, [](const float* s, std::size_t y, std::size_t x) {
    return box3x3([s](std::size_t r, std::size_t c) { return s[r * side + c]; }, y, x);
  });
}

void BM_StencilSycl(benchmark::State& state) {
  time_sycl(state, side, [](sycl::handler& h, auto& src, auto& dst) {
    sycl::accessor in(src, h, sycl::read_only);
    sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
    h.parallel_for(sycl::range<2>(side, side), [=](sycl::item<2> it) {
      out[it] = box3x3([&](std::size_t r, std::size_t c) { return in[r][c]; }, it[0], it[1]);
    });
  });
  state.SetBytesProcessed(state.iterations() * image_bytes * 2);
}

// The same copy as an nd_range without barriers: one fiber start per group.
void BM_CopySyclNdRange(benchmark::State& state) {
  const std::size_t group = static_cast<std::size_t>(state.range(0));
  time_sycl(state, side, [group](sycl::handler& h, auto& src, auto& dst) {
    sycl::accessor in(src, h, sycl::read_only);
    sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
    h.parallel_for(sycl::nd_range<2>({side, side}, {group, group}),
                   [=](sycl::nd_item<2> it) { out[it.get_global_id()] = in[it.get_global_id()]; });
  });
  state.SetBytesProcessed(state.iterations() * image_bytes * 2);
}

// A tiled copy through local memory with a barrier: every item is a fiber.
void BM_TiledCopySyclBarrier(benchmark::State& state) {
  constexpr std::size_t n = 1024, tile = 16;
  time_sycl(state, n, [](sycl::handler& h, auto& src, auto& dst) {
    sycl::accessor in(src, h, sycl::read_only);
    sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
    sycl::local_accessor<float, 2> local(sycl::range<2>(tile, tile), h);
    h.parallel_for(sycl::nd_range<2>({n, n}, {tile, tile}), [=](sycl::nd_item<2> it) {
      local[it.get_local_id()] = in[it.get_global_id()];
      sycl::group_barrier(it.get_group());
      out[it.get_global_id()] = local[tile - 1 - it.get_local_id(0)][it.get_local_id(1)];
    });
  });
  state.SetItemsProcessed(state.iterations() * n * n);
}

// A launch whose body does nothing: what a node pays per launch. The
// argument is the item count; small launches need not wake every worker.
void BM_EmptyParallelFor(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order());
  for (auto _ : state) {
    q.parallel_for(sycl::range<1>(n), [=](sycl::id<1>) {});
  }
  q.wait();
}

// Work-groups of 16 x 16 items meeting at `phases` barriers with a little
// local-memory traffic between them; the counter is the cost per work-item
// and phase.
void BM_BarrierPhase(benchmark::State& state) {
  constexpr std::size_t n = 512, tile = 16;
  constexpr int phases = 16;
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order());
  float* out = sycl::malloc_device<float>(n * n, q);
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) {
      sycl::local_accessor<float, 2> local(sycl::range<2>(tile, tile), h);
      h.parallel_for(sycl::nd_range<2>({n, n}, {tile, tile}), [=](sycl::nd_item<2> it) {
        const std::size_t y = it.get_local_id(0), x = it.get_local_id(1);
        float v = static_cast<float>(x);
        for (int p = 0; p < phases; ++p) {
          local[y][x] = v;
          sycl::group_barrier(it.get_group());
          v = local[x][y] + 1.0f;
        }
        out[it.get_global_linear_id()] = v;
      });
    });
    q.wait();
  }
  sycl::free(out, q);
  state.counters["ns_per_item_phase"] = benchmark::Counter(
      double(state.iterations()) * n * n * phases,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One thread, the launch of group_barriers.hpp on the benchmark's own copy of
// the runtime.
void BM_GroupBarriersOneThread(benchmark::State& state) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order());
  float* data = sycl::malloc_device<float>(vantor_bench::group_barrier_items, q);
  q.fill(data, 1.0f, vantor_bench::group_barrier_items).wait();
  for (auto _ : state) vantor_bench::launch_group_barriers(q, data, static_cast<int>(state.range(0)));
  sycl::free(data, q);
  omp_set_num_threads(threads);
  state.counters["ns_per_item"] = benchmark::Counter(double(state.iterations()) * vantor_bench::group_barrier_items,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same launch through a shared library with its own copy of the runtime,
// loaded as a host loads a deliverable.
void BM_GroupBarriersOneThreadLibrary(benchmark::State& state) {
  void* library = dlopen(VANTOR_BENCH_BARRIER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    state.SkipWithError(dlerror());
    return;
  }
  auto* run = reinterpret_cast<void (*)(int)>(dlsym(library, "vantor_bench_group_barriers"));
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  for (auto _ : state) run(static_cast<int>(state.range(0)));
  omp_set_num_threads(threads);
  state.counters["ns_per_item"] = benchmark::Counter(double(state.iterations()) * vantor_bench::group_barrier_items,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CopyOpenMP)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeOpenMP)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySycl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StencilOpenMP)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StencilSycl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySyclNdRange)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiledCopySyclBarrier)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyParallelFor)->Arg(1)->Arg(1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarrierPhase)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupBarriersOneThread)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupBarriersOneThreadLibrary)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
