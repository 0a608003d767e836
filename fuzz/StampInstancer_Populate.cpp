// StampInstancer_Populate with records, tiles and instances from the input.
#include <cstring>

#include "common/fuzz_support.hpp"

// Makes one populate call on small fields, with a stamp buffer and instance records filled from
// the input. The tile word of each record is rewritten after the fill, so it is mostly a small
// index. Afterwards the guards and callback log are checked, and status 3 is demanded when a
// required argument is missing or the field has no cells.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  StampInstancerParameters p{};
  p.width = in.side(24);
  p.height = in.side(24);
  p.footprint_width = static_cast<std::int32_t>(in.in_range(-2, 12));
  p.footprint_height = static_cast<std::int32_t>(in.in_range(-2, 12));
  p.stamp_width = static_cast<std::int32_t>(in.in_range(-1, 12));
  p.stamp_height = static_cast<std::int32_t>(in.in_range(-1, 40));
  p.instance_count = static_cast<std::int32_t>(in.in_range(-1, 10));
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  const std::size_t stamp_floats = fuzz::cells_of(p.stamp_width, p.stamp_height);
  // The record keeps a count of -1 as it is, but the buffer size must not: cast to size_t it would
  // wrap to an enormous number.
  const std::size_t instances = p.instance_count > 0 ? static_cast<std::size_t>(p.instance_count) : 0;
  fuzz::HostArray heights(in, cells, true), ids(in, cells, true), stamps(in, stamp_floats, true);
  // Instances as raw words: positions, tile indices and bases of any bits.
  fuzz::HostArray records(in, instances * 4, true);
  for (std::size_t i = 0; i < instances; ++i) {
    // Sets the top bit for one byte value in sixteen, which turns index 3 into 0x80000003.
    const std::uint32_t tile = static_cast<std::uint32_t>(in.in_range(0, 5)) | (in.byte() % 16 == 0 ? 0x80000000u : 0u);
    std::memcpy(records.array.data() + i * 4 + 2, &tile, sizeof tile);
  }
  const bool record_passed = in.byte() % 16 != 0;
  const int status = StampInstancer_Populate(queue, heights.get(), ids.get(), stamps.get(),
                                             reinterpret_cast<StampInstancerInstance*>(records.get()),
                                             record_passed ? &p : nullptr, callbacks);
  heights.check();
  ids.check();
  stamps.check();
  records.check();
  fuzz::check_node_log(status);
  // Unlike check_refused, this accepts a 3 returned after progress or a reservation was logged,
  // and looks for the single error line only when neither was.
  fuzz::check_refusal_log(status, callbacks);
  // Status 1 fails here, even if the table's cancellation query answers yes.
  FUZZ_CHECK(status == 0 || status == 2 || status == 3);
  if (!record_passed || queue == nullptr || !heights.passed || !ids.passed || cells == 0)
    FUZZ_CHECK(status == 3);
  // Records a count promises are required, whether or not tiles are stamped.
  if (record_passed && instances > 0 && !records.passed) FUZZ_CHECK(status == 3);
  return 0;
}
