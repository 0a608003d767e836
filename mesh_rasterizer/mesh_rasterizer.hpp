// The mesh rasterizer: the per-call MeshRasterizer object, its rasterization
// templates and the per-cell math they share.
//
//   MeshRasterizer r(&queue, heights, values, &record, &vertices, &triangles,
//                    false, &callbacks);      // reports progress 0
//   r.render<true, true, true, false>(16384.0f);
//
// Vertices are sycl::float3 (16 bytes: x, y in pixels, z the value to draw,
// one unused lane); triangles sycl::uint3 (three vertex indices, one unused
// word); images row-major with pixel (x, y) at y * width + x.
//
// Rasterizer flags, in this order:
//   keep_maximum          heights only rise (compare-exchange on the bits)
//   write_random          second image = the triangle's random value
//   write_height          heights written at all
//   write_triangle_index  id image = the triangle index
// Racing plain stores are relaxed atomic stores, so every pixel ends with
// one writer's value.
#pragma once

#include <array>
#include <cfloat>
#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "device/hash_random.hpp"
#include "device/kernel_math.hpp"
#include "device/progress_tracker.hpp"
#include "device/sycl_toolchain.hpp"
#include "device/usm_ptr.hpp"
#include "vantor/mesh_rasterizer.h"

static_assert(sizeof(sycl::float3) == sizeof(MeshRasterizerFloat3), "host and device vertex layouts");
static_assert(sizeof(sycl::uint3) == sizeof(MeshRasterizerTriangle), "host and device triangle layouts");
static_assert(sizeof(sycl::float2) == sizeof(MeshRasterizerFloat2), "host and device hit layouts");

namespace mesh_rasterizer {

// The node's callback table, written by the frame and the rasterizer object.
extern HostCallbacks host_callbacks;

// Every caller bounds a triangle's box at 16384^2 cells.
inline constexpr float default_max_extent = 16384.0f;
// Triangle-id image value of a pixel no triangle covers.
inline constexpr std::uint32_t no_triangle = 0xffffffffu;

// The random value that marks every cell of triangle t.
inline float triangle_random_value(std::uint32_t t) { return HashRandom(t).next_float(); }

// Triangle (a, b, c) enlarged by 1.005 about its centroid, set up once for
// barycentric weights at many points.
struct EnlargedTriangle {
  sycl::float2 origin, e1, e2;
  float d11, d12, d22, den;
  float za, zb, zc;

  EnlargedTriangle(const sycl::float3& a, const sycl::float3& b, const sycl::float3& c)
      : za(a.z()), zb(b.z()), zc(c.z()) {
    const sycl::float2 pa(a.x(), a.y()), pb(b.x(), b.y()), pc(c.x(), c.y());
    const sycl::float2 g = (pa + pb + pc) * 0.333333343f;
    origin = (pa - g) * 1.005f + g;
    e1 = ((pb - g) * 1.005f + g) - origin;
    e2 = ((pc - g) * 1.005f + g) - origin;
    d11 = sycl::dot(e1, e1);
    d12 = sycl::dot(e1, e2);
    d22 = sycl::dot(e2, e2);
    den = d11 * d22 - d12 * d12;
  }

  // Weights (u, v, w) of the corners a, b, c at p, without an inside test.
  sycl::float3 weights(sycl::float2 p) const {
    const sycl::float2 d = p - origin;
    const float d1 = sycl::dot(d, e1), d2 = sycl::dot(d, e2);
    const float v = (d22 * d1 - d12 * d2) / den;
    const float w = (d11 * d2 - d12 * d1) / den;
    return sycl::float3(1.0f - (v + w), v, w);
  }

  // The interpolated z at p, or -FLT_MAX outside. A NaN weight passes the
  // inside test and gives a NaN value, which callers reject with their own
  // > -FLT_MAX.
  float at(sycl::float2 p) const {
    const sycl::float3 u = weights(p);
    if (u.x() < 0.0f || u.y() < 0.0f || u.z() < 0.0f) return -FLT_MAX;
    return u.x() * za + u.y() * zb + u.z() * zc;
  }
};

inline float interpolate_barycentric(const sycl::float3& a, const sycl::float3& b, const sycl::float3& c,
                                     sycl::float2 p) {
  return EnlargedTriangle(a, b, c).at(p);
}

template <class T>
using device_atomic = sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                       sycl::access::address_space::global_space>;

// The writes of one covered cell (z > -FLT_MAX) at index.
template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
inline void store_cell(float z, float* heights, float* second, std::uint32_t* ids, std::uint32_t t, int index) {
  if constexpr (write_height && keep_maximum) {
    device_atomic<float> cell(heights[index]);
    float old = cell.load();
    // Strict >: an equal height keeps its writer, a NaN cell is never replaced.
    while (z > old) {
      if (cell.compare_exchange_strong(old, z)) {
        if constexpr (write_random) device_atomic<float>(second[index]).store(triangle_random_value(t));
        break;
      }
    }
  } else if constexpr (write_height) {
    device_atomic<float>(heights[index]).store(z);
    if constexpr (write_random) device_atomic<float>(second[index]).store(triangle_random_value(t));
  }
  if constexpr (write_triangle_index) device_atomic<std::uint32_t>(ids[index]).store(t);
}

// Cell (x, y) of triangle t; the caller keeps (x, y) inside the image.
template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
inline void render_cell(float* heights, float* second, std::uint32_t* ids, const std::uint32_t& t, int x, int y,
                        const sycl::float3& a, const sycl::float3& b, const sycl::float3& c, int width) {
  const float z = interpolate_barycentric(a, b, c, sycl::float2(float(x) + 0.5f, float(y) + 0.5f));
  if (!(z > -FLT_MAX)) return;
  store_cell<keep_maximum, write_random, write_height, write_triangle_index>(z, heights, second, ids, t,
                                                                             y * width + x);
}

// Cells of a triangle's floor/ceil box, or 0 when the box reaches the
// limit or its corners are not finite numbers a 32-bit int can hold.
inline std::uint32_t box_cell_count(const sycl::float3& a, const sycl::float3& b, const sycl::float3& c,
                                    std::uint64_t cell_limit) {
  const float min_x = kernel_math::smaller(kernel_math::smaller(a.x(), b.x()), c.x());
  const float max_x = kernel_math::larger(kernel_math::larger(a.x(), b.x()), c.x());
  const float min_y = kernel_math::smaller(kernel_math::smaller(a.y(), b.y()), c.y());
  const float max_y = kernel_math::larger(kernel_math::larger(a.y(), b.y()), c.y());
  const float bound = 1073741824.0f;  // 2^30: the box arithmetic stays in 64 bits comfortably
  const bool finite = a.x() == a.x() && b.x() == b.x() && c.x() == c.x() && a.y() == a.y() && b.y() == b.y() &&
                      c.y() == c.y() && min_x > -bound && max_x < bound && min_y > -bound && max_y < bound;
  if (!finite) return 0;
  const std::int64_t x0 = static_cast<std::int64_t>(sycl::floor(min_x));
  const std::int64_t x1 = static_cast<std::int64_t>(sycl::ceil(max_x));
  const std::int64_t y0 = static_cast<std::int64_t>(sycl::floor(min_y));
  const std::int64_t y1 = static_cast<std::int64_t>(sycl::ceil(max_y));
  const std::uint64_t cells = static_cast<std::uint64_t>((x1 - x0 + 1) * (y1 - y0 + 1));
  return cells < cell_limit ? static_cast<std::uint32_t>(cells) : 0u;
}

// Cell limit of a max_extent: the extent truncated and squared.
inline std::uint64_t cell_limit_of(float max_extent) {
  const std::int64_t extent = max_extent > 0.0f && max_extent < 2147483648.0f ? std::int64_t(max_extent) : 0;
  return static_cast<std::uint64_t>(extent * extent);
}

// Index of the first inclusive prefix sum above g, for g < prefix[n - 1].
// The search starts where g would lie if every triangle had the same count
// and gallops outwards before halving: on an even mesh that is a handful of
// reads instead of log2(n); the answer is the one a plain binary search
// over all n sums gives.
// triangles_per_item is n / total, formed once by the caller.
inline std::uint32_t owner_of(std::uint64_t g, const std::uint64_t* prefix, std::uint32_t n,
                              double triangles_per_item) {
  const double estimate = static_cast<double>(g) * triangles_per_item;
  const std::uint32_t guess = estimate < static_cast<double>(n - 1) ? static_cast<std::uint32_t>(estimate) : n - 1;
  std::uint32_t lo = 0, hi = n - 1;
  std::uint32_t step = 1;
  if (g < prefix[guess]) {
    hi = guess;
    while (hi >= step) {
      const std::uint32_t probe = hi - step;
      if (!(g < prefix[probe])) {
        lo = probe + 1;
        break;
      }
      hi = probe;
      step <<= 1;
    }
  } else {
    lo = guess + 1;
    while (true) {
      const std::uint32_t probe = n - 1 - lo < step - 1 ? n - 1 : lo + step - 1;
      if (g < prefix[probe]) {
        hi = probe;
        break;
      }
      lo = probe + 1;
      step <<= 1;
    }
  }
  while (lo < hi) {
    const std::uint32_t mid = lo + ((hi - lo) >> 1);
    if (g < prefix[mid])
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// Cell k of a triangle's work items on the grid decoded from the truncated
// corners (the count kernel used floor/ceil; surplus items fall outside).
inline sycl::int2 decoded_cell(std::uint32_t k, const sycl::float3& a, const sycl::float3& b,
                               const sycl::float3& c) {
  const int xs = static_cast<int>(kernel_math::smaller(kernel_math::smaller(a.x(), b.x()), c.x()));
  const int xe = static_cast<int>(kernel_math::larger(kernel_math::larger(a.x(), b.x()), c.x()));
  const int ys = static_cast<int>(kernel_math::smaller(kernel_math::smaller(a.y(), b.y()), c.y()));
  const std::uint32_t row = static_cast<std::uint32_t>(xe - xs + 1);
  return sycl::int2(xs + static_cast<int>(k % row), ys + static_cast<int>(k / row));
}

// The cells of a triangle's counted work items that lie inside the image:
// the first `cells` cells, row by row, of the grid `row_length` wide whose
// first cell is (x0, y0). The work items decoded_cell places outside the
// image are never visited, so a box far larger than the image costs only
// the image's cells.
struct VisibleCells {
  int x0, y0;
  std::uint32_t row_length, cells;
};

inline VisibleCells visible_cells(const sycl::float3& a, const sycl::float3& b, const sycl::float3& c,
                                  std::uint64_t cell_limit, int width, int height) {
  const VisibleCells none{0, 0, 1, 0};
  const std::uint32_t count = box_cell_count(a, b, c, cell_limit);
  if (count == 0) return none;
  // A counted box has corners within 2^30, so the conversions hold them.
  const std::int64_t xs = static_cast<int>(kernel_math::smaller(kernel_math::smaller(a.x(), b.x()), c.x()));
  const std::int64_t xe = static_cast<int>(kernel_math::larger(kernel_math::larger(a.x(), b.x()), c.x()));
  const std::int64_t ys = static_cast<int>(kernel_math::smaller(kernel_math::smaller(a.y(), b.y()), c.y()));
  // The decoded rows: all `row` wide but the last, which holds `last` cells.
  const std::int64_t row = xe - xs + 1;
  // No more rows than cells: a grid that starts inside the image and would
  // stay inside it even that tall is wholly visible, which spares the
  // division and the clipping below for most triangles of a mesh.
  if (xs >= 0 && ys >= 0 && xe < width && ys + count <= height)
    return VisibleCells{static_cast<int>(xs), static_cast<int>(ys), static_cast<std::uint32_t>(row), count};
  // count < 2^28 and row <= count: the division fits 32 bits.
  const std::int64_t rows = (count - 1) / static_cast<std::uint32_t>(row) + 1;
  const std::int64_t last = count - (rows - 1) * row;
  const std::int64_t x0 = xs > 0 ? xs : 0;
  const std::int64_t x1 = xs + row - 1 < width - 1 ? xs + row - 1 : width - 1;
  const std::int64_t r0 = ys < 0 ? -ys : 0;
  const std::int64_t r1 = rows - 1 < height - 1 - ys ? rows - 1 : height - 1 - ys;
  if (x0 > x1 || r0 > r1) return none;
  const std::int64_t visible_row = x1 - x0 + 1;
  const std::int64_t full_rows = (r1 < rows - 1 ? r1 : rows - 2) - r0 + 1;
  std::int64_t cells = full_rows > 0 ? full_rows * visible_row : 0;
  if (r1 == rows - 1) {
    // The last row starts at xs like the others: clipped, it starts at x0.
    const std::int64_t end = xs + last - 1 < x1 ? xs + last - 1 : x1;
    if (end >= x0) cells += end - x0 + 1;
  }
  return VisibleCells{static_cast<int>(x0), static_cast<int>(ys + r0), static_cast<std::uint32_t>(visible_row),
                      static_cast<std::uint32_t>(cells)};
}

// Cells one work item of the work-balanced rasterizer draws: enough to spread
// the triangle set-up over them, few enough that a triangle as large as the
// image still splits into hundreds of items.
inline constexpr std::uint32_t cells_per_work_item = 128;

inline std::uint32_t work_items_of(const VisibleCells& visible) {
  return (visible.cells + (cells_per_work_item - 1)) / cells_per_work_item;
}

// Cells first ... end - 1 of a triangle's visible cells, each as render_cell
// does it. The cells go in blocks of eight across row ends, so short rows
// still fill a block: the heights of a block vectorise, the writes, atomic
// and conditional, follow one by one.
template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
inline void render_cells(const EnlargedTriangle& triangle, const VisibleCells& visible, std::uint32_t first,
                         std::uint32_t end, float* heights, float* second, std::uint32_t* ids, std::uint32_t t,
                         int width) {
  constexpr int block = 8;
  const std::uint32_t row_length = visible.row_length;
  // Lanes are placed with vector arithmetic (scalar stores read back as a
  // vector would stall): a row of a block or more wraps at most once inside
  // a block; in a shorter one, lane i lies (column + i) / row_length rows
  // down. Those quotients have numerators below 16, where multiplying by
  // 2^16 / row_length rounded up and shifting gives them exactly.
  const bool wide_rows = row_length >= block;
  const std::uint32_t row_reciprocal = wide_rows ? 0u : (65536u + row_length - 1u) / row_length;
  std::uint32_t column = first == 0 ? 0 : first % row_length;
  int y = visible.y0 + static_cast<int>(first == 0 ? 0 : first / row_length);
  for (std::uint32_t k = first; k < end; k += block) {
    // Cells past `end` are placed and computed but never written.
    int xs[block], ys[block];
    if (wide_rows) {
      for (int i = 0; i < block; ++i) {
        const std::uint32_t c = column + static_cast<std::uint32_t>(i);
        const bool wraps = c >= row_length;
        xs[i] = visible.x0 + static_cast<int>(wraps ? c - row_length : c);
        ys[i] = y + (wraps ? 1 : 0);
      }
      column += block;
      if (column >= row_length) {
        column -= row_length;
        ++y;
      }
    } else {
      for (int i = 0; i < block; ++i) {
        const std::uint32_t c = column + static_cast<std::uint32_t>(i);
        const std::uint32_t down = (c * row_reciprocal) >> 16;
        xs[i] = visible.x0 + static_cast<int>(c - down * row_length);
        ys[i] = y + static_cast<int>(down);
      }
      const std::uint32_t c = column + block;
      const std::uint32_t down = (c * row_reciprocal) >> 16;
      column = c - down * row_length;
      y += static_cast<int>(down);
    }
    float z[block];
    int index[block];
    for (int i = 0; i < block; ++i) {
      z[i] = triangle.at(sycl::float2(float(xs[i]) + 0.5f, float(ys[i]) + 0.5f));
      index[i] = ys[i] * width + xs[i];
    }
    const int in_run = end - k < block ? static_cast<int>(end - k) : block;
    // One bit per covered lane, visited without a branch per lane: which
    // lanes a triangle covers is as good as random to a predictor.
    unsigned covered = toolchain::lanes_above(z, -FLT_MAX) & ((1u << in_run) - 1u);
    while (covered != 0) {
      const int i = toolchain::trailing_zeros(covered);
      covered &= covered - 1;
      store_cell<keep_maximum, write_random, write_height, write_triangle_index>(z[i], heights, second, ids, t,
                                                                                 index[i]);
    }
  }
}

// The device's counts and their inclusive prefix sums, summed by the device.
// Answers the total; the prefix array is on the device.
std::uint64_t count_prefix_sums(usm_ptr<std::uint32_t, 1>& counts, usm_ptr<std::uint64_t, 1>& prefix);
// The same for counts already in the prefix array, summed in place: one
// array fewer to allocate and first touch.
std::uint64_t prefix_sums_in_place(usm_ptr<std::uint64_t, 1>& counts);

// ---------------------------------------------------------------------------
// Argument checks of the exports.

// Each answers the refusal line of the rule its arguments break, or null.
// Positive sizes whose pixel count (four times it with supersampling) stays
// below 2^31: kernels index images with 32-bit ints.
const char* image_size_refusal(std::int32_t width, std::int32_t height, bool supersample);
// The arrays the counts promise are there (normals only when asked).
const char* mesh_arrays_refusal(const Mesh& mesh, bool needs_normals);
// Throws std::invalid_argument when one of the device's triangles names a
// vertex that does not exist: the kernels, and the host's normals, would
// read outside the vertex array.
void check_triangle_indices(const usm_ptr<sycl::uint3, 1>& triangles, std::uint32_t vertex_count,
                            sycl::queue& queue);
// bytes_per_vertex * vc + 16 tc + bytes_per_pixel * w * h, in 64 bits.
std::uint64_t mesh_memory_estimate(const Mesh& mesh, std::uint64_t bytes_per_vertex, std::int32_t width,
                                   std::int32_t height, std::uint64_t bytes_per_pixel);
// 32 n (+16 with colours) + 8 w h, in 64 bits: 32 n alone passes 2^31 from
// 2^26 points on.
std::uint64_t point_cloud_memory_estimate(std::int32_t point_count, bool colours, std::int32_t width,
                                          std::int32_t height);

// ---------------------------------------------------------------------------
// Vertex processing.

struct BoundingBox {
  float min_x, max_x, min_y, max_y, min_z, max_z;
};

// Box of the vertices on the device; all zero without vertices. A NaN
// coordinate never wins a comparison.
void compute_bounding_box(usm_ptr<sycl::float3, 1>& vertices, sycl::queue& queue, float& min_x, float& max_x,
                          float& min_y, float& max_y, float& min_z, float& max_z);

// Column-major 4x4 rotation: x applied first, then y, then z.
std::array<float, 16> rotation_from_euler_degrees(float ax, float ay, float az);

// Blend weights of the three displacement planes for a normal.
template <bool horizontal>
inline sycl::float3 triplanar_weights(const sycl::float3& n) {
  sycl::float3 a = sycl::fabs(n);
  if constexpr (!horizontal) {
    a = a * a;
    a = a * a;
  }
  const float s = a.x() + a.y() + a.z();
  return s > 0.0f ? a / s : sycl::float3(0.0f, 0.0f, 0.0f);
}

// Clamped bilinear sample at u (cell centres at +0.5) of a w x h image;
// before the first centre the first two cells extrapolate.
inline float sample_displacement(const float* image, sycl::float2 u, int w, int h) {
  const float fx = u.x() - 0.5f, fy = u.y() - 0.5f;
  int x0 = static_cast<int>(kernel_math::larger(kernel_math::smaller(fx, 2147483520.0f), -2147483520.0f));
  int y0 = static_cast<int>(kernel_math::larger(kernel_math::smaller(fy, 2147483520.0f), -2147483520.0f));
  int x1 = sycl::clamp(x0 + (x0 < 2147483647 ? 1 : 0), 0, w - 1);
  int y1 = sycl::clamp(y0 + (y0 < 2147483647 ? 1 : 0), 0, h - 1);
  x0 = sycl::clamp(x0, 0, w - 1);
  y0 = sycl::clamp(y0, 0, h - 1);
  const float tx = fx - float(x0), ty = fy - float(y0);
  return (1.0f - tx) * (1.0f - ty) * image[y0 * w + x0] + tx * (1.0f - ty) * image[y0 * w + x1] +
         (1.0f - tx) * ty * image[y1 * w + x0] + tx * ty * image[y1 * w + x1];
}

// ---------------------------------------------------------------------------
// Point clouds.

// A coordinate within one pixel of an edge moves 10 pixels beyond it.
inline float border_clamp(float v, int extent) {
  if (v < 1.0f) return -10.0f;
  if (v >= float(extent) - 1.0f) return float(extent) + 9.0f;
  return v;
}

// The most typical of 13 colours sampled inside triangle (a, b, c) of the
// w x h channels: the one with the largest density sum over
// 1 / (squared distance + 0.001). Ties and all-NaN densities keep sample 0.
sycl::float3 representative_colour(sycl::float2 a, sycl::float2 b, sycl::float2 c, const float* c1, const float* c2,
                                   const float* c3, int w, int h);

// ---------------------------------------------------------------------------
// Tangent-space normals.

// Bilinear sample of a w x h image of T at point p (cell centres at +0.5),
// indices clamped to the image.
template <class T>
inline T sample_at_point(const T* image, float px, float py, int w, int h) {
  const float sx = px - 0.5f, sy = py - 0.5f;
  // Bounded before the conversion: a far or NaN point reads the edge.
  const int tx = static_cast<int>(kernel_math::larger(kernel_math::smaller(sx, 1.0e9f), -1.0e9f));
  const int ty = static_cast<int>(kernel_math::larger(kernel_math::smaller(sy, 1.0e9f), -1.0e9f));
  const int x0 = sycl::clamp(tx, 0, w - 1), x1 = sycl::clamp(tx + 1, 0, w - 1);
  const int y0 = sycl::clamp(ty, 0, h - 1), y1 = sycl::clamp(ty + 1, 0, h - 1);
  const float fx = sx - float(x0), fy = sy - float(y0);
  return image[y0 * w + x0] * (1.0f - fx) * (1.0f - fy) + image[y0 * w + x1] * fx * (1.0f - fy) +
         image[y1 * w + x0] * (1.0f - fx) * fy + image[y1 * w + x1] * fx * fy;
}

// Where the ray from o along d (reversed when o starts above the surface)
// meets the heightfield s * H, refined by 32 halvings; where it leaves the
// image without meeting it, the exit point. The march always ends: a ray
// without horizontal motion is solved in its own column, and at most
// 4 (w + h) + 64 unit steps are taken.
sycl::float3 intersect_heightmap(const float* heights, sycl::float3 o, sycl::float3 d, sycl::int2 size, float s);

// Per-vertex tangents (first) and normals (second) of the mesh, weighted by
// corner angles; degenerate triangles add nothing, lone vertices stay zero.
void compute_vertex_normals_and_tangents(const Mesh& mesh, std::vector<sycl::float3>& tangents,
                                         std::vector<sycl::float3>& normals);

}  // namespace mesh_rasterizer

// The per-call object of every mesh export (see the file comment).
class MeshRasterizer : public ProgressTracker {
 public:
  using Vertices = usm_ptr<sycl::float3, 1>;
  using Triangles = usm_ptr<sycl::uint3, 1>;

  // Host-pointer form: images wrapped with write-back, in place on a CPU.
  MeshRasterizer(sycl::queue* queue, float* height_image, float* value_image,
                 mesh_rasterizer::Parameters* parameters, Vertices* vertices, Triangles* triangles,
                 bool with_triangle_ids, const HostCallbacks* callbacks);
  // Device-array form: the images are shared handles.
  MeshRasterizer(sycl::queue* queue, const usm_ptr<float, 2>& height_image, const usm_ptr<float, 2>& value_image,
                 mesh_rasterizer::Parameters* parameters, Vertices* vertices, Triangles* triangles,
                 bool with_triangle_ids, const HostCallbacks* callbacks);
  ~MeshRasterizer();

  // Fits, rotates and places the vertices in pixel units. Vertices whose
  // array is not owned (the host's, in place) are left as they are: the
  // handle then comes back on a new array.
  static void process_vertices(Vertices& vertices, sycl::queue& queue, const mesh_rasterizer::Parameters& p);
  // Displaces normalised vertices along their normals (see triplanar); the
  // host's vertices likewise stay as they are.
  template <bool horizontal>
  static void process_vertices_with_displacement(Vertices& vertices, Vertices& normals, usm_ptr<float, 2>& a,
                                                 usm_ptr<float, 2>& b, usm_ptr<float, 2>& c, sycl::queue& queue,
                                                 mesh_rasterizer::Parameters& p);

  // Work-balanced: one work item per run of up to cells_per_work_item of a
  // triangle's counted cells that lie inside the image.
  template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
  void render(float max_extent);
  // One work-group per triangle (non-CPU devices) / one work item per
  // triangle (CPU); only triangles with cross <= 0, boxes clipped.
  template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
  void render3();
  template <bool keep_maximum, bool write_random, bool write_height, bool write_triangle_index>
  void render3_cpu();
  // Point clouds with colours: heights, triangle values and the triangle's
  // colour into three channels, plain stores.
  void render(float* channel_1, float* channel_2, float* channel_3, const sycl::float3* colours);
  // Tangent-space normal maps (outputs are host arrays).
  void compute_tangent_space_normals(float* channel_x, float* channel_y, float* channel_z, sycl::float2* hits,
                                     std::vector<sycl::float3>& normals, std::vector<sycl::float3>& tangents);

  sycl::queue* queue;
  mesh_rasterizer::Parameters* parameters;
  sycl::range<2> size;
  usm_ptr<float, 2> height_image;
  usm_ptr<float, 2> value_image;
  Vertices* vertices;
  Triangles* triangles;
  usm_ptr<std::uint32_t, 2> triangle_ids;

 private:
  void build(bool with_triangle_ids);
};

// Copies of the host's arrays: a host pointer that is not aligned for the
// device type is copied even where in-place use was asked.
template <class T>
usm_ptr<T, 1> wrap_host_array(const void* host, std::uint64_t count, sycl::queue& queue, bool in_place_on_cpu) {
  const bool aligned = reinterpret_cast<std::uintptr_t>(host) % alignof(T) == 0;
  return usm_ptr<T, 1>(sycl::range<1>(count), queue, static_cast<T*>(const_cast<void*>(host)), false,
                       in_place_on_cpu && aligned);
}
