// MeshRasterizer_RenderMesh and MeshRasterizer_RenderMeshWithTriplanarDisplacement.
#include <stdexcept>

#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "resampling/resampling.hpp"

namespace mesh_rasterizer {

// Checks the arguments of two mesh exports and runs each render inside a node frame. Null
// pointers, image sizes and missing arrays are refused before the frame starts; triangle indices
// are checked inside it, by the device, because they need the wrapped array. Each render then
// moves or displaces the vertices, draws into height arrays that start from the caller's image,
// and hands the result back when the arrays are released. With supersampling the drawing happens
// at twice the width and height and is box-filtered down afterwards, so vertices must be processed
// with the doubled size.
const char* image_size_refusal(std::int32_t width, std::int32_t height, bool supersample) {
  if (width <= 0 || height <= 0) return "Error: width and height must be > 0";
  // Both sides are positive by now, so the casts keep their values and the product stays below
  // 2^62.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  constexpr std::uint64_t limit = std::uint64_t{1} << 31;
  if (pixels >= limit) return "Error: width * height must be below 2^31";
  // For example, 23170 x 23170 gives 2147395600 after the factor 4 and passes, while 23171 x 23171
  // gives 2147580964 and is refused.
  if (supersample && 4 * pixels >= limit) return "Error: 4 * width * height must be below 2^31 with supersample";
  return nullptr;
}

// A null array is accepted when its count is zero, so an empty mesh gets through.
const char* mesh_arrays_refusal(const Mesh& mesh, bool needs_normals) {
  if (mesh.vertex_count > 0 && mesh.positions == nullptr)
    return "Error: mesh positions must not be null when vertex_count > 0";
  if (needs_normals && mesh.vertex_count > 0 && mesh.normals == nullptr)
    return "Error: mesh normals must not be null when vertex_count > 0";
  if (mesh.triangle_count > 0 && mesh.triangles == nullptr)
    return "Error: mesh triangles must not be null when triangle_count > 0";
  return nullptr;
}

void check_triangle_indices(const usm_ptr<sycl::uint3, 1>& triangles, std::uint32_t vertex_count,
                            sycl::queue& queue) {
  const std::uint64_t n = triangles.count();
  // Without this return an empty mesh with no vertices would throw below, since largest would stay
  // 0 and 0 >= 0 holds.
  if (n == 0) return;
  // The largest index of all, found by the device: a loop over the host's
  // array ran alone while every other thread waited.
  std::uint32_t largest = 0;
  {
    usm_ptr<std::uint32_t, 1> result(sycl::range<1>(1), queue, &largest, true, true);
    std::uint32_t* r = result.get();
    // The triangles' words one by one, the unused fourth counting as 0: a
    // work-item per triangle read three words of four, which kept the loop
    // scalar.
    static_assert(sizeof(sycl::uint3) == 4 * sizeof(std::uint32_t), "a triangle is four words");
    const std::uint32_t* words = reinterpret_cast<const std::uint32_t*>(triangles.get());
    queue.submit([&](sycl::handler& h) {
      // The reduction also folds in the value already stored at r, so largest has to start at 0,
      // the neutral value for an unsigned maximum.
      h.parallel_for(sycl::range<1>(4 * n), sycl::reduction(r, sycl::maximum<std::uint32_t>()),
                     [=](sycl::item<1> item, auto& most) {
                       const std::uint32_t word = words[item[0]];
                       // With two triangles, words 3 and 7 are masked; leftover bits there could
                       // otherwise make a valid mesh look out of range.
                       most.combine((item[0] & 3) == 3 ? 0u : word);
                     });
    });
    // The kernel must finish before the scope closes, because that is where r is read back and
    // released.
    queue.wait_and_throw();
  }  // the result comes back into largest here
  // With 3 vertices, index 2 passes and index 3 throws. With no vertices any triangle throws, even
  // one made of zeros.
  if (largest >= vertex_count) throw std::invalid_argument("triangle vertex index out of range");
}

// The 64-bit factors widen both products before they are formed. 1000 vertices at 16 bytes and
// 2000 triangles add 16000 + 32000 bytes to the image part.
std::uint64_t mesh_memory_estimate(const Mesh& mesh, std::uint64_t bytes_per_vertex, std::int32_t width,
                                   std::int32_t height, std::uint64_t bytes_per_pixel) {
  return bytes_per_vertex * mesh.vertex_count + 16ull * mesh.triangle_count +
         memory_estimate(width, height, bytes_per_pixel);
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

// values may be null, in which case only heights are drawn. The other pointers are required,
// callbacks aside.
VANTOR_API int MeshRasterizer_RenderMesh(void* queue, const MeshRasterizerMesh* mesh, float* heights,
                                         float* values, const MeshRasterizerParameters* params,
                                         const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (mesh == nullptr) return refuse(callbacks, "Error: mesh must not be null");
  if (heights == nullptr) return refuse(callbacks, "Error: heights must not be null");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const Parameters record = *params;
  const Mesh host_mesh = *mesh;
  const bool supersample = record.supersample;
  if (const char* why = image_size_refusal(record.width, record.height, supersample)) return refuse(callbacks, why);
  if (const char* why = mesh_arrays_refusal(host_mesh, false)) return refuse(callbacks, why);
  // The size passed here is the undoubled one, so the cost of the supersampled images has to be
  // carried by the larger per-pixel figure.
  const std::uint64_t estimate =
      mesh_memory_estimate(host_mesh, 16, record.width, record.height, supersample ? 52 : 16);

  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    sycl::queue& q = call.queue;
    // Supersampling doubles the size in this copy, while record keeps the size of the caller's
    // images.
    Parameters working = record;
    // On a CPU the vertex step reads the host's vertices in place and writes
    // its own array.
    MeshRasterizer::Vertices vertices =
        wrap_host_array<sycl::float3>(host_mesh.positions, host_mesh.vertex_count, q, true);
    MeshRasterizer::Triangles triangles =
        wrap_host_array<sycl::uint3>(host_mesh.triangles, host_mesh.triangle_count, q, true);
    // This has to precede the render, whose kernels use these indices to read the vertex array.
    check_triangle_indices(triangles, host_mesh.vertex_count, q);
    // The incoming heights matter: the render keeps the maximum, so a pixel holding 5 ignores a
    // surface at 3 and rises to one at 7.
    usm_ptr<float, 2> height_array(record.width, record.height, q, heights, true, true);
    usm_ptr<float, 2> value_array(record.width, record.height, q, values, true, true);
    if (supersample) {
      // The size check bounds four times the pixel count below 2^31, so neither doubled side can
      // overflow.
      working.width *= 2;
      working.height *= 2;
      // The host image is detached first, because the assignments below let go of the array tied
      // to it and the final result is attached only after downsampling.
      height_array.set_write_back(nullptr);
      value_array.set_write_back(nullptr);
      height_array = resampling::upsample_box(height_array);
      value_array = resampling::upsample_box(value_array);
    }
    // Vertices are placed in pixels of the working size, so this follows the doubling. The handle
    // may come back on a new array, which the rasterizer then sees through its pointer.
    MeshRasterizer::process_vertices(vertices, q, working);
    {
      HostCallbacks table = call.callbacks;
      // The rasterizer shares the image arrays and points at working, vertices and triangles, so
      // it lives in an inner scope that ends before those are released.
      MeshRasterizer rasterizer(&q, height_array, value_array, &working, &vertices, &triangles, false, &table);
      // The second flag decides whether random triangle values are stored; without it value_array
      // is never written by the cell stores.
      if (values != nullptr)
        rasterizer.render<true, true, true, false>(default_max_extent);
      else
        rasterizer.render<true, false, true, false>(default_max_extent);
      if (supersample) {
        // The handle now refers to a new array of the caller's size, which is why the write-back
        // target is set again afterwards.
        height_array = resampling::downsample_box(height_array);
        height_array.set_write_back(heights);
        if (values != nullptr) {
          value_array = resampling::downsample_box(value_array);
          value_array.set_write_back(values);
        }
      }
    }
    // The rasterizer's shares are gone here, so these resets finish the write-back to the host
    // before success is returned.
    value_array.reset();
    height_array.reset();
    triangles.reset();
    vertices.reset();
    return VANTOR_STATUS_SUCCESS;
  });
}

// Works like the plain render but moves vertices along their normals by three displacement images
// of the output size, and has no values output.
VANTOR_API int MeshRasterizer_RenderMeshWithTriplanarDisplacement(
    void* queue, const MeshRasterizerMesh* mesh, float* heights, const float* displacement_a,
    const float* displacement_b, const float* displacement_c, const MeshRasterizerParameters* params,
    const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (mesh == nullptr) return refuse(callbacks, "Error: mesh must not be null");
  if (heights == nullptr) return refuse(callbacks, "Error: heights must not be null");
  if (displacement_a == nullptr) return refuse(callbacks, "Error: displacement_a must not be null");
  if (displacement_b == nullptr) return refuse(callbacks, "Error: displacement_b must not be null");
  if (displacement_c == nullptr) return refuse(callbacks, "Error: displacement_c must not be null");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const Parameters record = *params;
  const Mesh host_mesh = *mesh;
  const bool supersample = record.supersample;
  if (const char* why = image_size_refusal(record.width, record.height, supersample)) return refuse(callbacks, why);
  if (const char* why = mesh_arrays_refusal(host_mesh, true)) return refuse(callbacks, why);
  // Each vertex counts 32 bytes here: a 16-byte position and a 16-byte normal.
  const std::uint64_t estimate =
      mesh_memory_estimate(host_mesh, 32, record.width, record.height, supersample ? 28 : 16);

  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    sycl::queue& q = call.queue;
    Parameters working = record;
    MeshRasterizer::Vertices vertices =
        wrap_host_array<sycl::float3>(host_mesh.positions, host_mesh.vertex_count, q, true);
    MeshRasterizer::Triangles triangles =
        wrap_host_array<sycl::uint3>(host_mesh.triangles, host_mesh.triangle_count, q, true);
    check_triangle_indices(triangles, host_mesh.vertex_count, q);
    {
      // The images are only read: no write-back.
      usm_ptr<float, 2> a(record.width, record.height, q, const_cast<float*>(displacement_a), false, true);
      usm_ptr<float, 2> b(record.width, record.height, q, const_cast<float*>(displacement_b), false, true);
      usm_ptr<float, 2> c(record.width, record.height, q, const_cast<float*>(displacement_c), false, true);
      // Only the working size doubles. The three images keep the caller's size, so the
      // displacement step receives a target grid finer than its images.
      if (supersample) {
        working.width *= 2;
        working.height *= 2;
      }
      MeshRasterizer::Vertices normals =
          wrap_host_array<sycl::float3>(host_mesh.normals, host_mesh.vertex_count, q, true);
      // The flag becomes a template argument. For a normal (0.6, 0.8, 0), triplanar_weights<true>
      // gives about 0.43 and 0.57, while the fourth powers of <false> sharpen that to 0.24 and
      // 0.76.
      if (working.horizontal_displacement)
        MeshRasterizer::process_vertices_with_displacement<true>(vertices, normals, a, b, c, q, working);
      else
        MeshRasterizer::process_vertices_with_displacement<false>(vertices, normals, a, b, c, q, working);
      // Normals and displacement images are released before the height arrays are created, so the
      // two sets are not held together.
      normals.reset();
      c.reset();
      b.reset();
      a.reset();
    }
    usm_ptr<float, 2> height_array(record.width, record.height, q, heights, true, true);
    // The constructor takes a value image, but both render calls below have write_random off, so
    // this one has no host memory behind it.
    usm_ptr<float, 2> value_array(record.width, record.height, q, nullptr, false, true);
    if (supersample) {
      height_array.set_write_back(nullptr);
      height_array = resampling::upsample_box(height_array);
    }
    {
      HostCallbacks table = call.callbacks;
      MeshRasterizer rasterizer(&q, height_array, value_array, &working, &vertices, &triangles, false, &table);
      // A CPU gets one work item per triangle, other devices one work-group per triangle; the
      // flags are the same, so both keep the maximum height.
      if (q.get_device().is_cpu())
        rasterizer.render3_cpu<true, false, true, false>();
      else
        rasterizer.render3<true, false, true, false>();
      if (supersample) {
        // Brings the doubled image back to the caller's size before the host pointer is attached;
        // the reset below then delivers it.
        height_array = resampling::downsample_box(height_array);
        height_array.set_write_back(heights);
      }
    }
    value_array.reset();
    height_array.reset();
    triangles.reset();
    vertices.reset();
    return VANTOR_STATUS_SUCCESS;
  });
}
