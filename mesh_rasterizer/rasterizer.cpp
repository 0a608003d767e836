// The rasterizer object and its triangle rasterizers.
#include <limits>

#include "device/callbacks.hpp"
#include "device/launch.hpp"
#include "device/memory_pool.hpp"
#include "mesh_rasterizer/level_kernels.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"

namespace mesh_rasterizer {

HostCallbacks host_callbacks = default_host_callbacks;

namespace {

// Counts a chunk of the prefix sums holds: enough chunks that every thread
// gets some of a large array, few enough that their totals scan at once.
constexpr std::uint64_t prefix_chunk = 1024;

// Inclusive prefix sums of counts into prefix (the same array allowed) on
// the device, in two passes over chunks: each chunk's total, then, from
// the host's scan of those totals, each chunk's own sums. A sum over the
// whole array on the host ran alone while every other thread waited.
template <class Count>
std::uint64_t device_prefix_sums(sycl::queue& queue, const Count* counts, std::uint64_t* prefix, std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t chunks = (n + prefix_chunk - 1) / prefix_chunk;
  usm_ptr<std::uint64_t, 1> offsets(sycl::range<1>(chunks), queue);
  std::uint64_t* offset = offsets.get();
  parallel_for_unless_empty(queue, sycl::range<1>(chunks), [=](sycl::item<1> item) {
    const std::uint64_t begin = item[0] * prefix_chunk;
    const std::uint64_t end = n - begin < prefix_chunk ? n : begin + prefix_chunk;
    std::uint64_t sum = 0;
    for (std::uint64_t i = begin; i < end; ++i) sum += counts[i];
    offset[item[0]] = sum;
  });
  std::uint64_t total = 0;
  {
    usm_host_accessor<std::uint64_t> view(offsets, sycl::access_mode::read_write);
    for (std::uint64_t c = 0; c < chunks; ++c) {
      const std::uint64_t chunk_total = view.get()[c];
      view.get()[c] = total;
      total += chunk_total;
    }
  }  // the offsets go back to the device here
  // All zero in place: the counts are already their own sums.
  if (total == 0 && static_cast<const void*>(counts) == static_cast<const void*>(prefix)) return 0;
  parallel_for_unless_empty(queue, sycl::range<1>(chunks), [=](sycl::item<1> item) {
    const std::uint64_t begin = item[0] * prefix_chunk;
    const std::uint64_t end = n - begin < prefix_chunk ? n : begin + prefix_chunk;
    std::uint64_t sum = offset[item[0]];
    for (std::uint64_t i = begin; i < end; ++i) {
      sum += counts[i];
      prefix[i] = sum;
    }
  });
  return total;  // releasing the offsets waits for the sums
}

}  // namespace

std::uint64_t count_prefix_sums(usm_ptr<std::uint32_t, 1>& counts, usm_ptr<std::uint64_t, 1>& prefix) {
  return device_prefix_sums(counts.queue(), counts.get(), prefix.get(), counts.count());
}

std::uint64_t prefix_sums_in_place(usm_ptr<std::uint64_t, 1>& counts) {
  return device_prefix_sums(counts.queue(), counts.get(), counts.get(), counts.count());
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

MeshRasterizer::MeshRasterizer(sycl::queue* q, float* heights, float* values, Parameters* p, Vertices* v,
                               Triangles* t, bool with_triangle_ids, const HostCallbacks* callbacks)
    : ProgressTracker(*callbacks, *q, &host_callbacks), queue(q), parameters(p),
      size(static_cast<std::size_t>(p->height), static_cast<std::size_t>(p->width)),
      height_image(size, *q, heights, true, true), value_image(size, *q, values, true, true), vertices(v),
      triangles(t) {
  build(with_triangle_ids);
}

MeshRasterizer::MeshRasterizer(sycl::queue* q, const usm_ptr<float, 2>& heights, const usm_ptr<float, 2>& values,
                               Parameters* p, Vertices* v, Triangles* t, bool with_triangle_ids,
                               const HostCallbacks* callbacks)
    : ProgressTracker(*callbacks, *q, &host_callbacks), queue(q), parameters(p),
      size(static_cast<std::size_t>(p->height), static_cast<std::size_t>(p->width)), height_image(heights),
      value_image(values), vertices(v), triangles(t) {
  build(with_triangle_ids);
}

void MeshRasterizer::build(bool with_triangle_ids) {
  triangle_ids = with_triangle_ids ? usm_ptr<std::uint32_t, 2>(size, *queue)
                                   : usm_ptr<std::uint32_t, 2>(sycl::range<2>(0, 0), *queue);
}

MeshRasterizer::~MeshRasterizer() {
  triangle_ids.reset();
  value_image.reset();
  height_image.reset();
}

namespace {

template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
const DrawKernels& draw_kernels(const LevelKernels& kernels) {
  if constexpr (keep_maximum && write_random && write_height && !write_triangle_index)
    return kernels.maximum_with_random;
  else if constexpr (keep_maximum && !write_random && write_height && !write_triangle_index)
    return kernels.maximum;
  else {
    static_assert(!keep_maximum && write_random && write_height && !write_triangle_index,
                  "a rasterizer variant without a kernel");
    return kernels.with_random;
  }
}

}  // namespace

template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
void MeshRasterizer::render(float max_extent) {
  const std::uint64_t n = triangles->count();
  // Without triangles there is no last prefix slot to read the total from.
  if (n == 0) return;
  sycl::queue& q = *queue;
  const DrawKernels& kernels = draw_kernels<keep_maximum, write_random, write_height, write_triangle_index>(
      kernel_variants::chosen_kernels(level_kernels_by_level));

  // Each work item draws a run of up to cells_per_work_item cells of one
  // triangle, so the owner search and the triangle set-up are done once per
  // run rather than once per cell; the runs still follow the covered area.
  usm_ptr<std::uint64_t, 1> prefix_array(sycl::range<1>(n), q);
  RenderWork work{vertices->get(),      triangles->get(),  static_cast<std::uint32_t>(n),
                  cell_limit_of(max_extent), parameters->width, parameters->height,
                  prefix_array.get(),   nullptr,           height_image.get(),
                  value_image.get(),    triangle_ids.get()};
  std::uint32_t any_left = 0;
  {
    usm_ptr<std::uint32_t, 1> left(sycl::range<1>(1), q, &any_left, true, true);
    work.any_left = left.get();
    kernels.draw_small_count_rest(q, work);
  }  // the flag comes back into any_left here
  // A fine mesh has every triangle drawn whole by now: summing its zero
  // counts would read the whole array for nothing.
  if (any_left == 0) return;
  const std::uint64_t total = prefix_sums_in_place(prefix_array);
  kernels.draw_work_items(q, work, total);
  prefix_array.reset();
}

namespace {

// What the per-triangle rasterizers know of one triangle: its corners and
// its box clipped to the image, or nothing when it faces away, lies outside
// the image or has a coordinate that is not a number.
struct ClippedTriangle {
  sycl::float3 a, b, c;
  int x0, x1, y0, y1;
  bool drawn;
};

inline ClippedTriangle clip_triangle(const sycl::float3* v, const sycl::uint3& corners, int width, int height) {
  ClippedTriangle r{v[corners.x()], v[corners.y()], v[corners.z()], 0, -1, 0, -1, false};
  const float cr = (r.b.x() - r.a.x()) * (r.c.y() - r.a.y()) - (r.b.y() - r.a.y()) * (r.c.x() - r.a.x());
  if (!(cr <= 0.0f)) return r;
  // Clamped as floats, so far-away corners cannot overflow the conversion.
  const float fx0 = kernel_math::larger(sycl::floor(kernel_math::smaller(kernel_math::smaller(r.a.x(), r.b.x()), r.c.x())), 0.0f);
  const float fx1 = kernel_math::smaller(sycl::ceil(kernel_math::larger(kernel_math::larger(r.a.x(), r.b.x()), r.c.x())), float(width - 1));
  const float fy0 = kernel_math::larger(sycl::floor(kernel_math::smaller(kernel_math::smaller(r.a.y(), r.b.y()), r.c.y())), 0.0f);
  const float fy1 = kernel_math::smaller(sycl::ceil(kernel_math::larger(kernel_math::larger(r.a.y(), r.b.y()), r.c.y())), float(height - 1));
  if (!(fx0 <= fx1) || !(fy0 <= fy1)) return r;
  r.x0 = static_cast<int>(fx0);
  r.x1 = static_cast<int>(fx1);
  r.y0 = static_cast<int>(fy0);
  r.y1 = static_cast<int>(fy1);
  r.drawn = true;
  return r;
}

}  // namespace

template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
void MeshRasterizer::render3() {
  const std::uint64_t n = triangles->count();
  const std::vector<std::size_t> sub_group_sizes = queue->get_device().get_info<sycl::info::device::sub_group_sizes>();
  const std::size_t group = sub_group_sizes.empty() ? 1 : sub_group_sizes.back();
  const sycl::uint3* tri = triangles->get();
  const sycl::float3* v = vertices->get();
  const int width = parameters->width, height = parameters->height;
  const int k_size = static_cast<int>(group);
  float* heights = height_image.get();
  float* second = value_image.get();
  std::uint32_t* ids = triangle_ids.get();
  parallel_for_unless_empty(*queue, sycl::nd_range<1>(sycl::range<1>(group * n), sycl::range<1>(group)),
                            [=](sycl::nd_item<1> item) {
    const std::uint32_t t = static_cast<std::uint32_t>(item.get_group(0));
    const ClippedTriangle r = clip_triangle(v, tri[t], width, height);
    if (!r.drawn) return;
    const std::uint32_t w = static_cast<std::uint32_t>(r.x1 - r.x0 + 1);
    const std::uint32_t cells = w * static_cast<std::uint32_t>(r.y1 - r.y0 + 1);
    for (std::uint32_t k = static_cast<std::uint32_t>(item.get_local_id(0)); k < cells;
         k += static_cast<std::uint32_t>(k_size)) {
      render_cell<keep_maximum, write_random, write_height, write_triangle_index>(
          heights, second, ids, t, r.x0 + static_cast<int>(k % w), r.y0 + static_cast<int>(k / w), r.a, r.b, r.c,
          width);
    }
  });
}

template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
void MeshRasterizer::render3_cpu() {
  const std::uint64_t n = triangles->count();
  const sycl::uint3* tri = triangles->get();
  const sycl::float3* v = vertices->get();
  const int width = parameters->width, height = parameters->height;
  float* heights = height_image.get();
  float* second = value_image.get();
  std::uint32_t* ids = triangle_ids.get();
  parallel_for_unless_empty(*queue, sycl::range<1>(n), [=](sycl::item<1> item) {
    const std::uint32_t t = static_cast<std::uint32_t>(item[0]);
    const ClippedTriangle r = clip_triangle(v, tri[t], width, height);
    if (!r.drawn) return;
    const EnlargedTriangle enlarged(r.a, r.b, r.c);
    const std::uint32_t row_length = static_cast<std::uint32_t>(r.x1 - r.x0 + 1);
    const VisibleCells box{r.x0, r.y0, row_length, row_length * static_cast<std::uint32_t>(r.y1 - r.y0 + 1)};
    render_cells<keep_maximum, write_random, write_height, write_triangle_index>(enlarged, box, 0, box.cells, heights,
                                                                                 second, ids, t, width);
  });
}

// The instantiations the exports use.
template void MeshRasterizer::render<true, true, true, false>(float);
template void MeshRasterizer::render<true, false, true, false>(float);
template void MeshRasterizer::render<false, true, true, false>(float);
template void MeshRasterizer::render3<true, false, true, false>();
template void MeshRasterizer::render3<false, false, false, true>();
template void MeshRasterizer::render3_cpu<true, false, true, false>();
template void MeshRasterizer::render3_cpu<false, false, false, true>();
