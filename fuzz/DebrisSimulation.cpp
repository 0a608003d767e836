// DebrisSimulation with records, sizes, rock counts, arrays and callbacks from
// the input.
#include <vector>

#include "common/fuzz_support.hpp"
#include "vantor/debris.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  DebrisParameters p = in.vary(test_records::debris_defaults(16, 40));
  const std::int32_t side = in.side(24);
  p.resolution = static_cast<std::uint32_t>(side);  // negative sides become huge resolutions
  // Every rock slides 1000 steps: a large count is a legitimately long run.
  p.particle_count = static_cast<std::uint32_t>(in.in_range(0, 1100));
  const std::size_t cells = fuzz::cells_of(side, side);
  fuzz::HostArray heights(in, cells, true), ids(in, cells, true), mask(in, cells, true),
      trail(in, cells, true);
  const std::vector<float> before(heights.array.data(), heights.array.data() + cells);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = DebrisSimulation(queue, heights.get(), ids.get(), mask.get(), trail.get(),
                                      record_passed ? &p : nullptr, callbacks);
  for (const auto* array : {&heights, &ids, &mask, &trail}) array->check();
  fuzz::check_node_log(status);
  fuzz::check_refusal_log(status, callbacks);
  // No cancellation query, no reservation; progress 0 once when the node ran.
  FUZZ_CHECK(fuzz::NodeTable::log.cancel_queries == 0);
  FUZZ_CHECK(fuzz::NodeTable::log.reserved.empty());
  FUZZ_CHECK(fuzz::NodeTable::log.progress.size() <= 1);
  const bool arrays = heights.passed && ids.passed && mask.passed && trail.passed;
  if (!record_passed || queue == nullptr || !arrays || cells == 0 || p.height_scale == 0.0f)
    FUZZ_CHECK(status == 3);
  if (status == 0 && cells != 0) {
    for (std::size_t i = 0; i < cells; ++i) {
      const float id = ids.array.data()[i];
      FUZZ_CHECK(mask.array.data()[i] == (id > 0.0f ? 1.0f : 0.0f));
      // A cell only ever rises, and a NaN cell stays NaN.
      const float after = heights.array.data()[i];
      if (before[i] != before[i]) {
        FUZZ_CHECK(after != after);
      } else {
        FUZZ_CHECK(after >= before[i]);
      }
    }
  }
  return 0;
}
