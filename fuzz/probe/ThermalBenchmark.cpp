// The probe's ThermalBenchmark and ThermalBenchmarkWithTransfer with sizes,
// step counts and fields from the input.
#include <cmath>

#include "probe_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::probe_queue(in);
  static constexpr std::uint32_t kOdd[] = {0u, 0x80000000u, 0xffffffffu};
  // A byte divisible by 16 picks a side of 0 or one of two huge values in place of a small grid.
  const std::uint32_t side = in.byte() % 16 == 0 ? in.pick(kOdd) : static_cast<std::uint32_t>(in.in_range(1, 20));
  // A huge side must not size the arrays: side 20 gives 400 cells, while 0x80000000 gives 0 and
  // still reaches both calls unchanged.
  const std::size_t cells = side <= 20 ? std::size_t{side} * side : 0;
  fuzz::ProbeArray heights(in, cells), out(in, cells);
  const auto steps = static_cast<std::int32_t>(in.in_range(-1, 3));
  const auto runs = static_cast<std::int32_t>(in.in_range(-1, 3));
  const HostCallbacks* table = in.flag() ? &quiet_callbacks() : nullptr;
  const double kept = ThermalBenchmark(queue, heights.get(), out.get(), side, steps, runs, table);
  const double moved = ThermalBenchmarkWithTransfer(queue, heights.get(), out.get(), side, steps, runs, table);
  // Zero cells covers side 0 and the huge sides alike. A null queue or array does not by itself
  // demand this value; the next check then asks only for a finite, non-negative answer.
  if (runs <= 0 || steps <= 0 || cells == 0) FUZZ_CHECK(kept == 9999999827968.0 && moved == 9999999827968.0);
  for (double answer : {kept, moved}) FUZZ_CHECK(answer >= 0.0 && std::isfinite(answer));
  heights.check();
  out.check();
  return 0;
}
