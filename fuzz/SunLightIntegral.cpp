// SunLightIntegral with records, sizes, day spans, fields and callbacks from
// the input.
#include "common/fuzz_support.hpp"

// Makes one integral call over a varied lighting record, then checks the guards, the log and the
// status. Size and days are written after vary, so they keep the ranges chosen here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  const std::int32_t width = in.side(24);
  const std::int32_t height = in.side(24);
  // The two days are drawn independently, so the span may run backwards, such as 300 to 10; no
  // refusal is demanded for that.
  const std::int32_t first_day = static_cast<std::int32_t>(in.in_range(-400, 800));
  const std::int32_t last_day = static_cast<std::int32_t>(in.in_range(-400, 800));
  LightingParameters p = in.vary(test_records::lighting_defaults(8, 8));
  p.resolution = {width, height};
  p.first_day = first_day;
  p.last_day = last_day;
  const std::size_t cells = fuzz::cells_of(width, height);
  fuzz::HostArray heights(in, cells, true), output(in, cells, true);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = SunLightIntegral(queue, heights.get(), output.get(),
                                      record_passed ? &p : nullptr, callbacks);
  heights.check();
  output.check();
  fuzz::check_node_log(status);
  // Only error messages reach the host: no progress, no announcement.
  FUZZ_CHECK(fuzz::NodeTable::log.progress.empty() && fuzz::NodeTable::log.reserved.empty());
  FUZZ_CHECK(status == 0 || status == 2 || status == 3);
  // The negated comparison also catches a NaN haze, which haze < 0 would miss. A side of 1 must be
  // refused too, although cells_of(1, 5) is 5.
  if (!record_passed || queue == nullptr || !heights.passed || !output.passed || width < 2 ||
      height < 2 || !(p.haze >= 0.0f))
    fuzz::check_refused(status, callbacks);
  return 0;
}
