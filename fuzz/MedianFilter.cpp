// MedianFilter with records, sizes and fields from the input.
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  MedianFilterParameters parameters = in.vary(MedianFilterParameters{8, 2, 1, 0});
  // Sides past 46340 have 2^31 cells or more and must be refused untouched.
  static constexpr std::uint32_t kHuge[] = {46341, 65536, 0xffffffffu};
  const std::uint32_t side = in.byte() % 16 == 0 ? in.pick(kHuge)
                                                 : static_cast<std::uint32_t>(in.in_range(0, 24));
  parameters.size = side;
  parameters.iterations = static_cast<std::int32_t>(in.in_range(-2, 3));
  fuzz::HostArray field(in, side < 46341 ? std::size_t{side} * side : 1, true);
  const int status = MedianFilter(queue, field.get(), parameters);
  field.check();
  FUZZ_CHECK(status == 0 || status == 3);
  if (side >= 46341 || queue == nullptr || !field.passed) FUZZ_CHECK(status == 3);
  return 0;
}
