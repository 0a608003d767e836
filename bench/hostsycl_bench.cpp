// Memory-bound kernels through the host runtime against the same loops
// written directly with OpenMP; the ratio is the runtime's overhead.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include <sycl/sycl.hpp>

namespace {

constexpr std::size_t side = 4096;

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

inline float stencil_at(const float* s, std::size_t y, std::size_t x) {
  const std::size_t y0 = y ? y - 1 : 0, y1 = std::min(y + 1, side - 1);
  const std::size_t x0 = x ? x - 1 : 0, x1 = std::min(x + 1, side - 1);
  return (s[y0 * side + x0] + s[y0 * side + x] + s[y0 * side + x1] + s[y * side + x0] + s[y * side + x] +
          s[y * side + x1] + s[y1 * side + x0] + s[y1 * side + x] + s[y1 * side + x1]) *
         (1.0f / 9.0f);
}

void BM_CopyOpenMP(benchmark::State& state) {
  Images& im = images();
  const float* s = im.src.data();
  float* d = im.dst.data();
  for (auto _ : state) {
#pragma omp parallel for
    for (long y = 0; y < static_cast<long>(side); ++y)
      for (std::size_t x = 0; x < side; ++x) d[y * side + x] = s[y * side + x];
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * side * side * sizeof(float) * 2);
}

void BM_CopySycl(benchmark::State& state) {
  Images& im = images();
  sycl::queue q(sycl::cpu_selector_v);
  sycl::buffer<float, 2> src(im.src.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr()});
  sycl::buffer<float, 2> dst(im.dst.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr()});
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) {
      sycl::accessor in(src, h, sycl::read_only);
      sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
      h.parallel_for(sycl::range<2>(side, side), [=](sycl::id<2> i) { out[i] = in[i]; });
    });
    q.wait();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * side * side * sizeof(float) * 2);
}

void BM_StencilOpenMP(benchmark::State& state) {
  Images& im = images();
  const float* s = im.src.data();
  float* d = im.dst.data();
  for (auto _ : state) {
#pragma omp parallel for
    for (long y = 0; y < static_cast<long>(side); ++y)
      for (std::size_t x = 0; x < side; ++x) d[y * side + x] = stencil_at(s, static_cast<std::size_t>(y), x);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * side * side * sizeof(float) * 2);
}

void BM_StencilSycl(benchmark::State& state) {
  Images& im = images();
  sycl::queue q(sycl::cpu_selector_v);
  sycl::buffer<float, 2> src(im.src.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr()});
  sycl::buffer<float, 2> dst(im.dst.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr()});
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) {
      sycl::accessor in(src, h, sycl::read_only);
      sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
      h.parallel_for(sycl::range<2>(side, side), [=](sycl::item<2> it) {
        const std::size_t y = it[0], x = it[1];
        const std::size_t y0 = y ? y - 1 : 0, y1 = std::min(y + 1, side - 1);
        const std::size_t x0 = x ? x - 1 : 0, x1 = std::min(x + 1, side - 1);
        out[y][x] = (in[y0][x0] + in[y0][x] + in[y0][x1] + in[y][x0] + in[y][x] + in[y][x1] + in[y1][x0] +
                     in[y1][x] + in[y1][x1]) *
                    (1.0f / 9.0f);
      });
    });
    q.wait();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * side * side * sizeof(float) * 2);
}

// The same copy as an nd_range without barriers: one fiber start per group.
void BM_CopySyclNdRange(benchmark::State& state) {
  Images& im = images();
  sycl::queue q(sycl::cpu_selector_v);
  sycl::buffer<float, 2> src(im.src.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr()});
  sycl::buffer<float, 2> dst(im.dst.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr()});
  const std::size_t group = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) {
      sycl::accessor in(src, h, sycl::read_only);
      sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
      h.parallel_for(sycl::nd_range<2>({side, side}, {group, group}),
                     [=](sycl::nd_item<2> it) { out[it.get_global_id()] = in[it.get_global_id()]; });
    });
    q.wait();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * side * side * sizeof(float) * 2);
}

// A tiled copy through local memory with a barrier: every item is a fiber.
void BM_TiledCopySyclBarrier(benchmark::State& state) {
  Images& im = images();
  sycl::queue q(sycl::cpu_selector_v);
  constexpr std::size_t n = 1024, tile = 16;
  sycl::buffer<float, 2> src(im.src.data(), sycl::range<2>(n, n), {sycl::property::buffer::use_host_ptr()});
  sycl::buffer<float, 2> dst(im.dst.data(), sycl::range<2>(n, n), {sycl::property::buffer::use_host_ptr()});
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) {
      sycl::accessor in(src, h, sycl::read_only);
      sycl::accessor out(dst, h, sycl::write_only, sycl::no_init);
      sycl::local_accessor<float, 2> local(sycl::range<2>(tile, tile), h);
      h.parallel_for(sycl::nd_range<2>({n, n}, {tile, tile}), [=](sycl::nd_item<2> it) {
        local[it.get_local_id()] = in[it.get_global_id()];
        sycl::group_barrier(it.get_group());
        out[it.get_global_id()] = local[tile - 1 - it.get_local_id(0)][it.get_local_id(1)];
      });
    });
    q.wait();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n * n);
}

BENCHMARK(BM_CopyOpenMP)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySycl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StencilOpenMP)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StencilSycl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySyclNdRange)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiledCopySyclBarrier)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
