// Cellular3D_Render with records, sizes, fields and masks from the input.
#include "common/fuzz_support.hpp"
#include "patterns/cellular.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  Cellular3DParameters usable{};
  usable.cell_scale = 2.0f;
  usable.inset = 0.1f;
  usable.extent_x = usable.extent_y = usable.extent_z = 1.0f;
  usable.z_scale_numerator = 2.0f;
  usable.z_scale_denominator = 1.0f;
  usable.jitter_x = usable.jitter_y = usable.jitter_z = 0.8f;
  Cellular3DParameters p = in.vary(usable);
  p.width = in.side(24);
  p.height = in.side(24);
  // Grids of up to 1e8 cells are legitimate but slow: the fuzzer keeps to
  // small ones (and to every record that must be refused).
  cellular::GridPlan plan;
  if (cellular::plan_grid(p, plan) && plan.cells() > 200000) return 0;
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), mask(in, cells, true), values(in, cells, true);
  Cellular3DParameters record = p;
  const bool record_passed = in.byte() % 16 != 0;
  const int status = Cellular3D_Render(queue, heights.get(), mask.get(), values.get(),
                                       record_passed ? &record : nullptr, callbacks);
  heights.check();
  mask.check();
  values.check();
  fuzz::check_node_log(status);
  fuzz::check_refusal_log(status, callbacks);
  FUZZ_CHECK(status == 0 || status == 2 || status == 3);
  if (!record_passed || queue == nullptr || !heights.passed || !values.passed || cells == 0)
    FUZZ_CHECK(status == 3);
  // Only the scale may change, and only to the one the grid was built with.
  if (status == 0) FUZZ_CHECK(record.cell_scale == plan.cell_scale);
  return 0;
}
