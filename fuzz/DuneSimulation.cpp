// DuneSimulation with records, sizes (around the blur's 26 cells and the
// longest hop's 25), fields and callbacks from the input.
#include "common/fuzz_support.hpp"

// Turns the input bytes into one call of the node, then checks the arrays, the log and the status
// against what the arguments permit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  DuneParameters p = in.vary(test_records::dune_defaults(8, 8, 0.001f));
  // Set after vary, so these sides and the duration replace whatever it left in the record.
  p.width = in.side(40);
  p.height = in.side(40);
  p.duration = fuzz::small_duration(in, 0.003f);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray surface(in, cells, true), sand(in, cells, true), trails(in, cells, true);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = DuneSimulation(queue, surface.get(), sand.get(), trails.get(),
                                    record_passed ? &p : nullptr, callbacks);
  for (const auto* array : {&surface, &sand, &trails}) array->check();
  fuzz::check_node_log(status);
  fuzz::check_refusal_log(status, callbacks);
  // A cancelled run still answers 0.
  FUZZ_CHECK(status != 1);
  // Each condition alone demands status 3, but a 3 without them is accepted too. One row or column
  // is already too few: 1 by 8 must be refused.
  if (!record_passed || queue == nullptr || !surface.passed || !sand.passed || !trails.passed ||
      p.width < 2 || p.height < 2 || fuzz::unusable_scales(p.world_size, p.height_scale) ||
      std::isinf(p.duration))
    FUZZ_CHECK(status == 3);
  return 0;
}
