// ColorTransportSimulation with records, sizes, heights, channels, the seed
// map, the mask and callbacks from the input.
#include <cstring>
#include <vector>

#include "common/fuzz_support.hpp"

namespace {

// The bytes of a read-only input, to tell that the call left them alone.
std::vector<unsigned char> bytes_of(fuzz::HostArray& array) {
  std::vector<unsigned char> bytes(array.array.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), array.array.data(), bytes.size());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  ColorTransportParameters p = in.vary(test_records::color_transport_defaults(16, 16));
  p.width = in.side(24);
  p.height = in.side(24);
  // Trace lengths stay small: a long budget is a legitimately long run.
  p.length = fuzz::small_duration(in, 4.0f);
  // A C host can only pass 0 or 1 in a bool; the padding after it is free.
  p.no_jitter = in.flag();
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), channel0(in, cells, true), channel1(in, cells, true),
      channel2(in, cells, true), probability(in, cells, true), mask(in, cells, true);
  const std::vector<unsigned char> heights_before = bytes_of(heights);
  const std::vector<unsigned char> probability_before = bytes_of(probability);
  const std::vector<unsigned char> mask_before = bytes_of(mask);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = ColorTransportSimulation(
      queue, heights.get(), channel0.get(), channel1.get(), channel2.get(), probability.get(),
      mask.get(), record_passed ? &p : nullptr, callbacks);
  for (const auto* array : {&heights, &channel0, &channel1, &channel2, &probability, &mask})
    array->check();
  FUZZ_CHECK(bytes_of(heights) == heights_before);
  FUZZ_CHECK(bytes_of(probability) == probability_before);
  FUZZ_CHECK(bytes_of(mask) == mask_before);
  fuzz::check_node_log(status);
  if (!record_passed || queue == nullptr || !heights.passed || !channel0.passed ||
      !channel1.passed || !channel2.passed || cells == 0)
    fuzz::check_refused(status, callbacks);
  return 0;
}
