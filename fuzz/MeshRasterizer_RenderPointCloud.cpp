// MeshRasterizer_RenderPointCloud with points (NaN and duplicates
// included), images, records and callbacks from the input.
#include <vector>

#include "common/mesh_input.hpp"

// Builds a point list, a record and five images from the input, renders once, then checks the
// guards, the log and the status. The point count is settled before the call, since the status
// checks depend on it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  MeshRasterizerParameters p = fuzz::mesh_parameters(in, 24);
  const std::size_t count = static_cast<std::size_t>(in.in_range(0, 40));
  GuardedArray<PointCloudPoint> points(count);
  const float w = static_cast<float>(p.width), h = static_cast<float>(p.height);
  for (std::size_t i = 0; i < count; ++i) {
    // Mostly inside the image; sometimes awkward, sometimes a repeat.
    if (i > 0 && in.byte() % 8 == 0) {
      points[i] = points[i - 1];
      continue;
    }
    // Braces evaluate left to right, so the three draws take their bytes in a fixed order, which a
    // parenthesised call would not promise.
    points[i] = {fuzz::mesh_coordinate(in) * w, fuzz::mesh_coordinate(in) * h, fuzz::mesh_coordinate(in)};
  }
  p.point_count = in.byte() % 16 == 0 ? static_cast<std::int32_t>(in.in_range(-3, 3)) : static_cast<std::int32_t>(count);
  // The record may claim fewer points than the array holds, or a negative count, but not more:
  // with one point, a drawn 3 becomes 1.
  if (p.point_count > static_cast<std::int32_t>(count)) p.point_count = static_cast<std::int32_t>(count);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), values(in, cells, true), c1(in, cells, true), c2(in, cells, true),
      c3(in, cells, true);
  const int status = MeshRasterizer_RenderPointCloud(queue, points.data(), heights.get(), values.get(), c1.get(),
                                                     c2.get(), c3.get(), &p, callbacks);
  for (const auto* array : {&heights, &values, &c1, &c2, &c3}) array->check();
  FUZZ_CHECK(points.guards_intact());
  fuzz::check_node_log(status);
  FUZZ_CHECK(status != VANTOR_STATUS_CANCELLED);
  // A negative count must give 3 here; counts 0 to 2 may also end in 2.
  if (queue == nullptr || !heights.passed || !values.passed || cells == 0 || p.point_count < 0) {
    FUZZ_CHECK(status == 3);
    fuzz::check_refusal_log(callbacks);
  }
  // Too few points to triangulate fail after the memory probe.
  if (p.point_count < 3) FUZZ_CHECK(status == 3 || status == 2);
  return 0;
}
