// The probe's Blur and BlurBenchmark with sizes, pass counts and fields from
// the input.
#include <cmath>

#include "probe_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::probe_queue(in);
  const std::int32_t side = in.side(20);
  const std::size_t cells = side > 0 ? static_cast<std::size_t>(side) * side : 0;
  fuzz::ProbeArray src(in, cells), dst(in, cells);
  const auto passes = static_cast<std::int32_t>(in.in_range(-3, 4));
  const bool ok = Blur(queue, src.get(), dst.get(), side, passes, in.flag() ? &quiet_callbacks() : nullptr);
  if (queue == nullptr || !src.passed || !dst.passed || side <= 0) FUZZ_CHECK(!ok);
  const auto runs = static_cast<std::int32_t>(in.in_range(-1, 3));
  const double per_pass =
      BlurBenchmark(queue, src.get(), dst.get(), side, passes, runs, in.flag() ? &quiet_callbacks() : nullptr);
  // No pass, no run or a missing argument is refused; a run is never
  // infinitely fast or negative.
  if (runs <= 0 || passes <= 0) FUZZ_CHECK(per_pass == -1.0);
  FUZZ_CHECK(per_pass == -1.0 || (per_pass >= 0.0 && std::isfinite(per_pass)));
  src.check();
  dst.check();
  return 0;
}
