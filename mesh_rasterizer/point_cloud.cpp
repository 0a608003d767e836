// MeshRasterizer_RenderPointCloud: a Delaunay triangulation of the points,
// rasterised with interpolated values (and per-triangle colours).
#include <vector>

#include "device/memory_pool.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "mesh_rasterizer/delaunay.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"

namespace mesh_rasterizer {

namespace {

// Barycentric weights of the 13 colour samples, float constants.
constexpr float sample_weights[13][3] = {
    {0.333f, 0.333f, 0.333f}, {0.6f, 0.2f, 0.2f},   {0.2f, 0.6f, 0.2f},    {0.2f, 0.2f, 0.6f},   {0.4f, 0.4f, 0.2f},
    {0.4f, 0.2f, 0.4f},       {0.2f, 0.4f, 0.4f},   {0.7f, 0.15f, 0.15f},  {0.15f, 0.7f, 0.15f}, {0.15f, 0.15f, 0.7f},
    {0.5f, 0.25f, 0.25f},     {0.25f, 0.5f, 0.25f}, {0.25f, 0.25f, 0.5f}};

}  // namespace

// Picks the one of 13 sampled colours with the most similar samples around it, not an average, so
// the result is a colour the images really hold. With 12 black samples and one white, each black
// one scores about 12000 and the white one about 1000, so black wins.
sycl::float3 representative_colour(sycl::float2 a, sycl::float2 b, sycl::float2 c, const float* c1, const float* c2,
                                   const float* c3, int w, int h) {
  sycl::float3 samples[13];
  for (int k = 0; k < 13; ++k) {
    // The centre sample is the sum scaled once, not three weighted terms.
    const sycl::float2 p = k == 0 ? (a + b + c) * 0.333f
                                  : a * sample_weights[k][0] + b * sample_weights[k][1] + c * sample_weights[k][2];
    // Bounded before the conversion; the clamp below picks the edge anyway.
    const int column = sycl::clamp(static_cast<int>(kernel_math::larger(kernel_math::smaller(p.x(), 1.0e9f), -1.0e9f)), 0, w - 1);
    const int row = sycl::clamp(static_cast<int>(kernel_math::larger(kernel_math::smaller(p.y(), 1.0e9f), -1.0e9f)), 0, h - 1);
    const int i = row * w + column;
    samples[k] = sycl::float3(c1[i], c2[i], c3[i]);
  }
  int best = 0;
  float best_density = 0.0f;
  for (int k = 0; k < 13; ++k) {
    float density = 0.0f;
    for (int j = 0; j < 13; ++j) {
      const sycl::float3 d = samples[k] - samples[j];
      // The 0.001 keeps the division finite for equal colours, including j == k. Each sample gains
      // the same 1000 from itself, so the other samples decide the ranking.
      density += 1.0f / (sycl::dot(d, d) + 0.001f);
    }
    // Strictly greater, so a tie keeps the earlier sample and a triangle of one colour returns the
    // centre one. A NaN in one sample makes each density NaN, no comparison succeeds and best
    // stays 0.
    if (density > best_density) {
      best_density = density;
      best = k;
    }
  }
  return samples[best];
}

std::uint64_t point_cloud_memory_estimate(std::int32_t point_count, bool colours, std::int32_t width,
                                          std::int32_t height) {
  // A negative count is taken as zero, since the cast would wrap it to a huge size. Widening first
  // keeps the product in 64 bits: 1000 points add 32000.
  const std::uint64_t n = point_count > 0 ? static_cast<std::uint64_t>(point_count) : 0;
  return 32 * n + (colours ? 16 : 0) + memory_estimate(width, height, 8);
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

// Draws with one work item per box cell: count each triangle's cells, sum the counts, then let
// each item find its triangle and cell from its own index. colours is indexed like the triangle
// array. Without triangles nothing is written.
void MeshRasterizer::render(float* channel_1, float* channel_2, float* channel_3, const sycl::float3* colours) {
  const std::uint64_t n = triangles->count();
  if (n == 0) return;
  sycl::queue& q = *queue;
  const sycl::float3* v = vertices->get();
  const sycl::uint3* tri = triangles->get();
  usm_ptr<std::uint32_t, 1> counts(sycl::range<1>(n), q);
  std::uint32_t* count = counts.get();
  // The border rule keeps every corner within 10 pixels of the image, so
  // boxes are never capped here; the bound only keeps a count in 32 bits.
  constexpr std::uint64_t unbounded = std::uint64_t{1} << 32;
  q.parallel_for(sycl::range<1>(n), [=](sycl::item<1> item) {
    const sycl::uint3 t = tri[item[0]];
    count[item[0]] = box_cell_count(v[t.x()], v[t.y()], v[t.z()], unbounded);
  });
  usm_ptr<std::uint64_t, 1> offsets(sycl::range<1>(n), q);
  const std::uint64_t total = count_prefix_sums(counts, offsets);

  const std::uint64_t* prefix = offsets.get();
  const std::uint32_t triangle_count = static_cast<std::uint32_t>(n);
  // Scale from a cell index to a rough triangle index: 100 triangles over 5000 cells give 0.02,
  // which puts cell 2500 near triangle 50. The test avoids dividing by a zero total.
  const double triangles_per_item = total > 0 ? static_cast<double>(n) / static_cast<double>(total) : 0.0;
  const int width = parameters->width, height = parameters->height;
  float* heights = height_image.get();
  float* values = value_image.get();
  q.parallel_for(sycl::range<1>(total), [=](sycl::item<1> item) {
    const std::uint64_t g = item[0];
    const std::uint32_t t = owner_of(g, prefix, triangle_count, triangles_per_item);
    // The sums are inclusive, so triangle t owns the cells from prefix[t - 1] up to, but not
    // including, prefix[t]. Counts 4, 6, 5 give 4, 10, 15; item 7 belongs to triangle 1 and is its
    // cell 3.
    const std::uint32_t k = static_cast<std::uint32_t>(t == 0 ? g : g - prefix[t - 1]);
    const sycl::uint3 corners = tri[t];
    const sycl::float3 a = v[corners.x()], b = v[corners.y()], c = v[corners.z()];
    const sycl::int2 cell = decoded_cell(k, a, b, c);
    // Corners may lie outside the image, so a box can hold cells without a pixel; their index
    // would land in another row or outside the arrays.
    if (cell.x() < 0 || cell.y() < 0 || cell.x() >= width || cell.y() >= height) return;
    const float z = interpolate_barycentric(a, b, c, sycl::float2(float(cell.x()) + 0.5f, float(cell.y()) + 0.5f));
    // Written as a negation so that NaN is dropped along with -FLT_MAX.
    if (!(z > -FLT_MAX)) return;
    const int i = cell.y() * width + cell.x();
    const sycl::float3 colour = colours[t];
    // Triangles that overlap in a pixel reach it from different work items, hence the atomic
    // stores. Heights are not compared: the last store stands.
    device_atomic<float>(heights[i]).store(z);
    device_atomic<float>(values[i]).store(triangle_random_value(t));
    device_atomic<float>(channel_1[i]).store(colour.x());
    device_atomic<float>(channel_2[i]).store(colour.y());
    device_atomic<float>(channel_3[i]).store(colour.z());
  });
  // The draw kernel reads the offsets through a raw pointer, so they must outlive its submission;
  // releasing them waits for the work.
  counts.reset();
  offsets.reset();
}

// Clamps the points, triangulates them on the host, uploads corners and indices, then draws with
// per-triangle colours or with the plain variant. Bad arguments are refused before the node frame
// starts.
VANTOR_API int MeshRasterizer_RenderPointCloud(void* queue, const PointCloudPoint* points, float* heights,
                                               float* triangle_values, float* colour_1, float* colour_2,
                                               float* colour_3, const MeshRasterizerParameters* params,
                                               const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights == nullptr) return refuse(callbacks, "Error: heights must not be null");
  if (triangle_values == nullptr) return refuse(callbacks, "Error: triangle_values must not be null");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const Parameters record = *params;
  if (const char* why = image_size_refusal(record.width, record.height, false)) return refuse(callbacks, why);
  if (record.point_count < 0) return refuse(callbacks, "Error: point_count must be >= 0");
  if (record.point_count > 0 && points == nullptr)
    return refuse(callbacks, "Error: points must not be null when point_count > 0");
  const std::uint64_t n = static_cast<std::uint64_t>(record.point_count);
  const std::uint64_t estimate =
      point_cloud_memory_estimate(record.point_count, colour_1 != nullptr, record.width, record.height);

  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    sycl::queue& q = call.queue;
    Parameters working = record;
    MeshRasterizer::Vertices point_array(sycl::range<1>(n), q);
    std::vector<double> coords;
    coords.reserve(2 * n);
    {
      usm_host_accessor<sycl::float3> view(point_array, sycl::access_mode::write);
      for (std::uint64_t i = 0; i < n; ++i) {
        // The triangulation and the vertex array get the same clamped coordinates in the same
        // order, so the triangulation's indices address the vertices directly.
        const float x = border_clamp(points[i].x, record.width);
        const float y = border_clamp(points[i].y, record.height);
        coords.push_back(x);
        coords.push_back(y);
        view[i] = sycl::float3(x, y, points[i].value);
      }
    }
    const delaunay::Triangulation triangulation(coords);
    const std::uint64_t tc = triangulation.triangles.size() / 3;
    MeshRasterizer::Triangles triangle_array(sycl::range<1>(tc), q);
    {
      usm_host_accessor<sycl::uint3> view(triangle_array, sycl::access_mode::write);
      for (std::uint64_t t = 0; t < tc; ++t)
        view[t] = sycl::uint3(static_cast<std::uint32_t>(triangulation.triangles[3 * t]),
                              static_cast<std::uint32_t>(triangulation.triangles[3 * t + 1]),
                              static_cast<std::uint32_t>(triangulation.triangles[3 * t + 2]));
    }
    HostCallbacks table = call.callbacks;
    // One missing channel is enough to select the plain path.
    if (colour_1 != nullptr && colour_2 != nullptr && colour_3 != nullptr) {
      usm_ptr<float, 2> c1(record.width, record.height, q, colour_1, true, true);
      usm_ptr<float, 2> c2(record.width, record.height, q, colour_2, true, true);
      usm_ptr<float, 2> c3(record.width, record.height, q, colour_3, true, true);
      usm_ptr<sycl::float3, 1> colours(sycl::range<1>(tc), q);
      {
        const sycl::uint3* tri = triangle_array.get();
        const sycl::float3* v = point_array.get();
        sycl::float3* out = colours.get();
        const float *p1 = c1.get(), *p2 = c2.get(), *p3 = c3.get();
        const int w = record.width, h = record.height;
        // The colour images are input and output: render overwrites the pixels sampled here, so
        // the triangle colours go into an array of their own first.
        q.parallel_for(sycl::range<1>(tc), [=](sycl::item<1> item) {
          const sycl::uint3 t = tri[item[0]];
          const auto xy = [&](std::uint32_t i) { return sycl::float2(v[i].x(), v[i].y()); };
          out[item[0]] = representative_colour(xy(t.x()), xy(t.y()), xy(t.z()), p1, p2, p3, w, h);
        });
      }
      {
        MeshRasterizer rasterizer(&q, heights, triangle_values, &working, &point_array, &triangle_array, false, &table);
        rasterizer.render(c1.get(), c2.get(), c3.get(), colours.get());
      }
      colours.reset();
      c3.reset();
      c2.reset();
      c1.reset();
    } else {
      MeshRasterizer rasterizer(&q, heights, triangle_values, &working, &point_array, &triangle_array, false, &table);
      // These flags select the with_random kernels, which do not keep the maximum where triangles
      // overlap.
      rasterizer.render<false, true, true, false>(default_max_extent);
    }
    triangle_array.reset();
    point_array.reset();
    return VANTOR_STATUS_SUCCESS;
  });
}
