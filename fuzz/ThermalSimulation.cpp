// ThermalSimulation with records, sizes, fields, masks and callbacks from the
// input.
#include "common/fuzz_support.hpp"

// Makes one thermal simulation call with five arrays that may each be null, then checks guards,
// log and status.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  ThermalParameters p = in.vary(test_records::single_level_thermal(8, 8, 4));
  p.width = in.side(24);
  p.height = in.side(24);
  // Reads the cancellation setting left by node_callbacks, so it must run after it; without a
  // cancelling table a huge duration falls back to 0.004.
  p.duration = fuzz::small_duration(in, 0.004f);
  // A C host can only pass 0 or 1 in a bool.
  p.use_weathering_mask = in.flag();
  p.use_removal_mask = in.flag();
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), loose(in, cells, true), loosened(in, cells, true),
      weathering(in, cells, true), removal(in, cells, true);
  const bool record_passed = in.byte() % 16 != 0;
  const int status =
      ThermalSimulation(queue, heights.get(), loose.get(), loosened.get(), weathering.get(),
                        removal.get(), record_passed ? &p : nullptr, callbacks);
  for (const auto* array : {&heights, &loose, &loosened, &weathering, &removal}) array->check();
  fuzz::check_node_log(status);
  // Only the status is checked here, not the shape of the refusal log. Null heights or masks
  // demand no refusal, even when a use flag is on.
  if (!record_passed || queue == nullptr || !loose.passed || !loosened.passed || cells == 0)
    FUZZ_CHECK(status == 3);
  return 0;
}
