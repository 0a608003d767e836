// Vertex work of the mesh exports: fitting a mesh into the image, and
// triplanar displacement of a normalised mesh.
#include <cmath>

#include "device/launch.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"

namespace mesh_rasterizer {

// Finds all six extents in one reduction kernel and waits for it, so the results are ready on
// return. process_vertices calls it before the fit and again when align_bottom is set. NaN
// coordinates are skipped one by one; infinite ones are not.
void compute_bounding_box(usm_ptr<sycl::float3, 1>& vertices, sycl::queue& queue, float& min_x, float& max_x,
                          float& min_y, float& max_y, float& min_z, float& max_z) {
  const std::uint64_t n = vertices.count();
  // An empty array gives a box of zeros and submits no kernel.
  if (n == 0) {
    min_x = max_x = min_y = max_y = min_z = max_z = 0.0f;
    return;
  }
  // The reductions combine with what the slots already hold, so each minimum starts at FLT_MAX and
  // each maximum at -FLT_MAX. If every x is NaN, those start values are what comes back for x.
  float host_box[6] = {FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
  {
    usm_ptr<float, 1> box(sycl::range<1>(6), queue, host_box, true, true);
    float* r = box.get();
    const sycl::float3* v = vertices.get();
    queue.submit([&](sycl::handler& h) {
      // Even slots hold minima and odd slots maxima, in the order x, y, z. The unpacking after the
      // scope relies on this order.
      h.parallel_for(sycl::range<1>(n), sycl::reduction(r + 0, sycl::minimum<float>()),
                     sycl::reduction(r + 1, sycl::maximum<float>()), sycl::reduction(r + 2, sycl::minimum<float>()),
                     sycl::reduction(r + 3, sycl::maximum<float>()), sycl::reduction(r + 4, sycl::minimum<float>()),
                     sycl::reduction(r + 5, sycl::maximum<float>()),
                     [=](sycl::item<1> item, auto& lx, auto& hx, auto& ly, auto& hy, auto& lz, auto& hz) {
                       const sycl::float3 p = v[item[0]];
                       // A NaN enters as the other side's extreme, so it never wins.
                       const bool nx = sycl::isnan(p.x()), ny = sycl::isnan(p.y()), nz = sycl::isnan(p.z());
                       // A vertex (NaN, 2, 3) leaves both x extents as they were but still counts
                       // for y and z.
                       lx.combine(nx ? FLT_MAX : p.x());
                       hx.combine(nx ? -FLT_MAX : p.x());
                       ly.combine(ny ? FLT_MAX : p.y());
                       hy.combine(ny ? -FLT_MAX : p.y());
                       lz.combine(nz ? FLT_MAX : p.z());
                       hz.combine(nz ? -FLT_MAX : p.z());
                     });
    });
    // The kernel works through raw pointers, which SYCL does not track, so it must be finished
    // before box is released.
    queue.wait_and_throw();
  }  // the box comes back into host_box here
  min_x = host_box[0];
  max_x = host_box[1];
  min_y = host_box[2];
  max_y = host_box[3];
  min_z = host_box[4];
  max_z = host_box[5];
}

// Multiplies three half-angle quaternions and writes the result out as 16 floats. With az = 90 and
// the rest 0, element 1 is 1 and element 4 is -1, so process_vertices, which takes each group of
// four as a row, turns the offset (1, 0, 0) into (0, -1, 0).
std::array<float, 16> rotation_from_euler_degrees(float ax, float ay, float az) {
  // A quaternion holds half the angle: 90 degrees becomes 0.7854 radians, with sine and cosine
  // both 0.7071.
  constexpr float half_degree = 0.008726646f;  // pi / 360
  const float hx = ax * half_degree, hy = ay * half_degree, hz = az * half_degree;
  struct Quaternion {
    float w, x, y, z;
  };
  const auto product = [](const Quaternion& p, const Quaternion& q) {
    return Quaternion{p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z, p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,
                      p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x, p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w};
  };
  const Quaternion qx{std::cos(hx), std::sin(hx), 0.0f, 0.0f};
  const Quaternion qy{std::cos(hy), 0.0f, std::sin(hy), 0.0f};
  const Quaternion qz{std::cos(hz), 0.0f, 0.0f, std::sin(hz)};
  Quaternion q = product(product(qz, qy), qx);  // x turns first, z last
  const float length = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // Dividing by the length removes rounding drift. A NaN length fails the test too, so a NaN or
  // infinite angle ends as the identity, with no rotation at all.
  if (length > 0.0f)
    q = Quaternion{q.w / length, q.x / length, q.y / length, q.z / length};
  else
    q = Quaternion{1.0f, 0.0f, 0.0f, 0.0f};
  const float w = q.w, x = q.x, y = q.y, z = q.z;
  // The last element of each of the first three groups is 0, so the m[3], m[7] and m[11] terms in
  // process_vertices add no shift.
  return {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y), 0.0f,
          2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x), 0.0f,
          2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y), 0.0f,
          0.0f, 0.0f, 0.0f, 1.0f};
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

namespace {

// Where the vertex kernels write: the vertices' own array when it is ours,
// a new one when it is the host's array used in place, which is only read.
// Either way one pass reads the vertices where they are.
MeshRasterizer::Vertices output_for(const MeshRasterizer::Vertices& vertices, sycl::queue& queue) {
  // When the input array is returned, the kernels read and write the same memory. That works
  // because a work item touches just its own vertex; a kernel that read neighbours would need a
  // separate output.
  if (vertices.owns() || vertices.count() == 0) return vertices;
  // Just the size is passed on, not the contents, so the calling kernel has to write every
  // element.
  return MeshRasterizer::Vertices(vertices.get_range(), queue);
}

}  // namespace

// Measures the box, picks one scale for all axes, then rotates, scales and shifts each vertex in a
// single kernel. x and y come out in pixels, z as a fraction of zs.
void MeshRasterizer::process_vertices(Vertices& vertices, sycl::queue& queue, const Parameters& p) {
  const float wf = static_cast<float>(p.width), hf = static_cast<float>(p.height);
  const float zs = p.height_scale * wf;
  BoundingBox box{};
  compute_bounding_box(vertices, queue, box.min_x, box.max_x, box.min_y, box.max_y, box.min_z, box.max_z);

  // The first ratio stands unless a later one is strictly smaller; a NaN
  // ratio never replaces it, an infinite one (flat direction) drops out.
  float fit = wf / (box.max_x - box.min_x);
  // The smallest ratio lets the whole box fit. For a 1000 x 500 image, height_scale 0.5 and a box
  // of 2 x 2 x 1, the ratios are 500, 250 and 500, so fit is 250. The box is measured before
  // rotation, so the angles do not change the scale.
  for (float ratio : {hf / (box.max_y - box.min_y), zs / (box.max_z - box.min_z)})
    if (ratio < fit) fit = ratio;
  const float s = fit * p.scale;
  // Offset 0 is the image centre; with a width of 1000, offset_x = 0.25 puts the mesh centre at
  // 750.
  const float ox = (p.offset_x + 0.5f) * wf;
  // y runs the other way: with a height of 500, offset_y = 0.25 puts the centre at 125.
  const float oy = hf * (0.5f - p.offset_y);
  const float oz = (p.offset_z + 0.5f) * zs;
  const sycl::float3 centre((box.min_x + box.max_x) * 0.5f, (box.min_y + box.max_y) * 0.5f,
                            (box.min_z + box.max_z) * 0.5f);
  std::array<float, 16> host_matrix = rotation_from_euler_degrees(p.rotation_x, -p.rotation_y, p.rotation_z);

  const std::uint64_t n = vertices.count();
  usm_ptr<float, 1> matrix(sycl::range<1>(16), queue, host_matrix.data(), false, true);
  const float* m = matrix.get();
  Vertices fitted = output_for(vertices, queue);
  const sycl::float3* from = vertices.get();
  sycl::float3* v = fitted.get();
  parallel_for_unless_empty(queue, sycl::range<1>(n), [=](sycl::item<1> item) {
    // Taking off the centre first makes the mesh turn about the middle of its box instead of the
    // origin.
    const sycl::float3 d = from[item[0]] - centre;
    const float rx = m[0] * d.x() + m[1] * d.y() + m[2] * d.z() + m[3];
    const float ry = m[4] * d.x() + m[5] * d.y() + m[6] * d.z() + m[7];
    const float rz = m[8] * d.x() + m[9] * d.y() + m[10] * d.z() + m[11];
    // Without rotation or offset, at scale 1, a mesh whose z extent set the fit ends up spanning 0
    // to 1 in z.
    v[item[0]] = sycl::float3(rx * s + ox, ry * s + oy, (rz * s + oz) / zs);
  });
  // The caller's handle must switch to the output before the second box is measured, or that box
  // could describe the unfitted vertices.
  vertices = fitted;

  if (p.align_bottom) {
    BoundingBox moved{};
    compute_bounding_box(vertices, queue, moved.min_x, moved.max_x, moved.min_y, moved.max_y, moved.min_z,
                         moved.max_z);
    // With a lowest z of 0.3 and offset_z = 0.1, t is 0.2 and the lowest point lands on 0.1.
    const float t = moved.min_z - p.offset_z;
    // All three coordinates move alike: the mesh also shifts by t pixels.
    parallel_for_unless_empty(queue, sycl::range<1>(n), [=](sycl::item<1> item) { v[item[0]] = v[item[0]] - t; });
  }
  matrix.reset();
}

// Moves each vertex along its normal by a blend of three maps: a is sampled in the xy plane, b in
// xz and c in yz, each weighted by the component for the remaining axis. All three are read with
// a's row and column counts, so b and c need the same shape, and normals needs an entry for each
// vertex.
template <bool horizontal>
void MeshRasterizer::process_vertices_with_displacement(Vertices& vertices, Vertices& normals, usm_ptr<float, 2>& a,
                                                        usm_ptr<float, 2>& b, usm_ptr<float, 2>& c,
                                                        sycl::queue& queue, Parameters& p) {
  const float w = static_cast<float>(p.width), h = static_cast<float>(p.height);
  const int wa = static_cast<int>(a.columns()), ha = static_cast<int>(a.rows());
  // Map columns per image pixel: a 2000-column map on a 1000-pixel image gives 2.
  const float k = static_cast<float>(wa) / w;
  const sycl::float3 output_scale(w, h, 1.0f / p.height_scale);
  const float strength = p.displacement_strength, offset = p.displacement_offset;
  Vertices displaced = output_for(vertices, queue);
  const sycl::float3* from = vertices.get();
  sycl::float3* v = displaced.get();
  const sycl::float3* nrm = normals.get();
  const float* ia = a.get();
  const float* ib = b.get();
  const float* ic = c.get();
  parallel_for_unless_empty(queue, sycl::range<1>(vertices.count()), [=](sycl::item<1> item) {
    const sycl::float3 p3 = from[item[0]];
    const sycl::float3 n = nrm[item[0]];
    const float wk = w * k;
    const float sa = sample_displacement(ia, sycl::float2((p3.x() * w) * k, (p3.y() * h) * k), wa, ha);
    const float sb = sample_displacement(ib, sycl::float2(p3.x() * wk, p3.z() * wk), wa, ha);
    const float sc = sample_displacement(ic, sycl::float2(p3.y() * wk, p3.z() * wk), wa, ha);
    const sycl::float3 t = triplanar_weights<horizontal>(n);
    // The offset is added before strength is applied, so strength scales it too. A blend of 0.25
    // with offset -0.5 gives d = -0.25, and strength 2 then moves the vertex 0.5 against the
    // normal.
    const float d = (sc * t.x() + sb * t.y()) + sa * t.z() + offset;
    sycl::float3 m = n;
    // The horizontal variant drops the z part of the normal and restores unit length. A normal
    // pointing straight up leaves a zero vector, so that vertex stays where it is.
    if constexpr (horizontal) {
      m = sycl::float3(n.x(), n.y(), 0.0f);
      const float length = sycl::length(m);
      if (length > 0.0f) m = m / length;
    }
    // The shift happens in normalised coordinates; scaling to pixels comes after it, so strength
    // does not depend on the image size.
    const sycl::float3 moved = p3 + m * d * strength;
    v[item[0]] = moved * output_scale;
  });
  vertices = displaced;
}

// The template body lives in this source file, so other files can link against just the variants
// instantiated here.
template void MeshRasterizer::process_vertices_with_displacement<true>(Vertices&, Vertices&, usm_ptr<float, 2>&,
                                                                       usm_ptr<float, 2>&, usm_ptr<float, 2>&,
                                                                       sycl::queue&, Parameters&);
template void MeshRasterizer::process_vertices_with_displacement<false>(Vertices&, Vertices&, usm_ptr<float, 2>&,
                                                                        usm_ptr<float, 2>&, usm_ptr<float, 2>&,
                                                                        sycl::queue&, Parameters&);
