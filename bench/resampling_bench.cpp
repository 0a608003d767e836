/*
 * Times the same halving of a 4096 x 4096 image through two kinds of storage, SYCL buffers and
 * device arrays. Both benchmarks start from one repeating test pattern and use an in-order CPU
 * queue, so their figures can be compared directly.
 */
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <vector>

#include "resampling/resampling.hpp"

namespace {

constexpr size_t side = 4096;

std::vector<float> test_image() {
  std::vector<float> host(side * side);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i % 977);
  return host;
}

// 4096 x 4096 -> 2048 x 2048 with the 4x4 tap, through buffers and through
// device arrays.
void BM_DownsampleMagicBuffer(benchmark::State& state) {
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  std::vector<float> host = test_image();
  sycl::buffer<float, 2> input(host.data(), sycl::range<2>(side, side));
  for (auto _ : state) {
    // Made anew in each iteration, so setting up the output is part of the measured time.
    sycl::buffer<float, 2> output(sycl::range<2>(1, 1));
    resampling::downsample_magic(output, input, queue);
    queue.wait();
  }
  // Items are output cells, a quarter of the input's.
  state.SetItemsProcessed(state.iterations() * int64_t(side / 2) * int64_t(side / 2));
}

void BM_DownsampleMagicDeviceArray(benchmark::State& state) {
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order()};
  std::vector<float> host = test_image();
  usm_ptr<float, 2> input(sycl::range<2>(side, side), queue, host.data(), false, false);
  for (auto _ : state) {
    usm_ptr<float, 2> output;
    resampling::downsample_magic(output, input);
    queue.wait();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(side / 2) * int64_t(side / 2));
}

BENCHMARK(BM_DownsampleMagicBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownsampleMagicDeviceArray)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
