// The launches of the work-balanced rasterizer: one work item a triangle
// draws the triangle when its visible cells make one run and counts its runs
// otherwise, then one work item a run of up to cells_per_work_item cells
// draws the runs counted.
#include "device/launch.hpp"
#include "mesh_rasterizer/level_kernels.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"

namespace mesh_rasterizer {

namespace {

// Draws each triangle whose visible cells make one run and counts the runs
// of the rest. Most triangles of a mesh are that small: drawn here, they are
// set up once and need no owner search.
template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
void draw_small_count_rest(sycl::queue& queue, const RenderWork& work) {
  const sycl::float3* v = work.vertices;
  const sycl::uint3* tri = work.triangles;
  const std::uint64_t limit = work.cell_limit;
  const int width = work.width, height = work.height;
  std::uint64_t* count = work.prefix;
  std::uint32_t* any_left = work.any_left;
  float* heights = work.heights;
  float* second = work.second;
  std::uint32_t* ids = work.ids;
  parallel_for_unless_empty(queue, sycl::range<1>(work.triangle_count), [=](sycl::item<1> item) {
    const auto t = static_cast<std::uint32_t>(item[0]);
    const sycl::uint3 corners = tri[t];
    const sycl::float3 a = v[corners.x()], b = v[corners.y()], c = v[corners.z()];
    const VisibleCells visible = visible_cells(a, b, c, limit, width, height);
    const std::uint32_t items = work_items_of(visible);
    count[t] = items > 1 ? items : 0;
    if (items > 1) device_atomic<std::uint32_t>(*any_left).store(1u);
    if (items != 1) return;
    render_cells<keep_maximum, write_random, write_height, write_triangle_index>(
        EnlargedTriangle(a, b, c), visible, 0, visible.cells, heights, second, ids, t, width);
  });
}

template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
void draw_work_items(sycl::queue& queue, const RenderWork& work, std::uint64_t total) {
  const sycl::float3* v = work.vertices;
  const sycl::uint3* tri = work.triangles;
  const std::uint64_t* prefix = work.prefix;
  const std::uint32_t triangle_count = work.triangle_count;
  const std::uint64_t limit = work.cell_limit;
  const int width = work.width, height = work.height;
  const double triangles_per_item =
      total > 0 ? static_cast<double>(triangle_count) / static_cast<double>(total) : 0.0;
  float* heights = work.heights;
  float* second = work.second;
  std::uint32_t* ids = work.ids;
  // The total is 0 when no triangle has a cell inside the image.
  parallel_for_unless_empty(queue, sycl::range<1>(total), [=](sycl::item<1> item) {
    const std::uint64_t g = item[0];
    const std::uint32_t t = owner_of(g, prefix, triangle_count, triangles_per_item);
    const std::uint32_t run = static_cast<std::uint32_t>(t == 0 ? g : g - prefix[t - 1]);
    const sycl::uint3 corners = tri[t];
    const sycl::float3 a = v[corners.x()], b = v[corners.y()], c = v[corners.z()];
    const VisibleCells visible = visible_cells(a, b, c, limit, width, height);
    const EnlargedTriangle enlarged(a, b, c);
    const std::uint32_t first = run * cells_per_work_item;
    const std::uint32_t end = visible.cells - first < cells_per_work_item ? visible.cells : first + cells_per_work_item;
    render_cells<keep_maximum, write_random, write_height, write_triangle_index>(enlarged, visible, first, end, heights,
                                                                                 second, ids, t, width);
  });
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const LevelKernels level_kernels{
    {&draw_small_count_rest<true, true, true, false>, &draw_work_items<true, true, true, false>},
    {&draw_small_count_rest<true, false, true, false>, &draw_work_items<true, false, true, false>},
    {&draw_small_count_rest<false, true, true, false>, &draw_work_items<false, true, true, false>}};
}  // namespace VANTOR_KERNEL_VARIANT

}  // namespace mesh_rasterizer
