// ParallelErosionSimulation with records, sizes, fields, the spawn map and
// callbacks from the input.
#include "common/fuzz_support.hpp"

// Makes one simulation call from the input, then checks the array guards and the callback log, and
// demands a refusal when an argument is known to be unusable.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  ParallelErosionParameters p = in.vary(test_records::erosion_defaults(16, 16));
  p.width = in.side(24);
  p.height = in.side(24);
  // Has to come after node_callbacks, which sets cancel_after_queries: the 1e30 duration is kept
  // only when that is 0 or more, else 6.0 replaces it.
  p.duration = fuzz::small_duration(in, 6.0f);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), probability(in, cells, true), flow(in, cells, true),
      sediment(in, cells, true), eroded(in, cells, true);
  int spare = 0;
  const bool record_passed = in.byte() % 16 != 0;
  const int status = ParallelErosionSimulation(
      queue, heights.get(), probability.get(), flow.get(), sediment.get(),
      in.flag() ? &spare : nullptr, eroded.get(), record_passed ? &p : nullptr, callbacks);
  for (const auto* array : {&heights, &probability, &flow, &sediment, &eroded}) array->check();
  fuzz::check_node_log(status);
  // A null probability array, a NaN duration or a negative finite one demands no refusal here,
  // while an infinite duration of either sign does.
  if (!record_passed || queue == nullptr || !heights.passed || !flow.passed ||
      !sediment.passed || !eroded.passed || cells == 0 ||
      fuzz::unusable_scales(p.horizontal_size, p.vertical_scale) || std::isinf(p.duration))
    fuzz::check_refused(status, callbacks, callbacks != nullptr ? 1 : 0);
  return 0;
}
