// ThermalShaper_Process with records, sizes, fields, masks and callbacks from
// the input.
#include "common/fuzz_support.hpp"

// Makes one shaper call, on a small field or now and then on an oversized one, and checks guards,
// log and refusals.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  ThermalShaperParameters p = in.vary(test_records::single_level_shaper(8, 8, 0.5f, 1.0f));
  p.width = in.side(24);
  p.height = in.side(24);
  // 2^31 cells or more must be refused before the arrays are touched.
  const bool huge = in.byte() % 32 == 0;
  if (huge) {
    // 65536 * 32768 is 2^31, one more than the largest 32-bit signed integer.
    p.width = 65536;
    p.height = 32768;
  }
  // One cell is enough for the huge case, since the call must not touch the arrays; real ones
  // would need 8 GiB each.
  const std::size_t cells = huge ? 1 : fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), mask(in, cells, true);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = ThermalShaper_Process(queue, heights.get(), mask.get(),
                                           record_passed ? &p : nullptr, callbacks);
  heights.check();
  mask.check();
  fuzz::check_node_log(status);
  FUZZ_CHECK(status != 1);
  // A null mask is not among the grounds for refusal.
  if (huge || !record_passed || queue == nullptr || !heights.passed || cells == 0 ||
      fuzz::unusable_scales(p.vertical_scale, p.horizontal_size))
    fuzz::check_refused(status, callbacks);
  return 0;
}
