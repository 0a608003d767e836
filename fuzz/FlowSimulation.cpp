// FlowSimulation with records, sizes, heights, the seed map and callbacks from
// the input.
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
  FlowParameters p = in.vary(test_records::flow_defaults(16, 16));
  p.width = in.side(24);
  p.height = in.side(24);
  // Trace lengths stay small: a long budget is a legitimately long run.
  p.length = fuzz::small_duration(in, 4.0f);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), flow(in, cells, true), probability(in, cells, true);
  const std::vector<unsigned char> heights_before = bytes_of(heights);
  const std::vector<unsigned char> probability_before = bytes_of(probability);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = FlowSimulation(queue, heights.get(), flow.get(), probability.get(),
                                    record_passed ? &p : nullptr, callbacks);
  for (const auto* array : {&heights, &flow, &probability}) array->check();
  FUZZ_CHECK(bytes_of(heights) == heights_before);
  FUZZ_CHECK(bytes_of(probability) == probability_before);
  fuzz::check_node_log(status);
  if (!record_passed || queue == nullptr || !heights.passed || !flow.passed || cells == 0)
    fuzz::check_refused(status, callbacks);
  return 0;
}
