// MeshRasterizer_ComputeTangentSpaceNormals: the heightfield's normals in the
// tangent frame of a mesh that covers it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/launch.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "device/unit_vector.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"

namespace mesh_rasterizer {

namespace {

// Unit vector, or the zero vector for a zero (or non-finite) length: a
// degenerate triangle or an unused vertex must not spread NaN.
sycl::float3 normalized_or_zero(const sycl::float3& v) {
  const float length = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
  // NaN fails the first test and an overflowed length the second: a component of 1e20 squares to
  // 1e40, beyond float range, and yields the zero vector.
  return length > 0.0f && std::isfinite(length) ? v / length : sycl::float3(0.0f, 0.0f, 0.0f);
}

sycl::float3 vertex_at(const Mesh& mesh, std::uint32_t i) {
  MeshRasterizerFloat3 p;
  std::memcpy(&p, &mesh.positions[i], sizeof p);
  return sycl::float3(p.x, p.y, p.z);
}

// Interior angle between two unit edge directions; rounding can push the
// cosine just past 1.
float corner_angle(const sycl::float3& u, const sycl::float3& v) {
  return std::acos(std::clamp(sycl::dot(u, v), -1.0f, 1.0f));
}

// Pixels without a covering triangle: the flat tangent-space normal.
constexpr float flat_x = 0.5f, flat_y = 0.5f, flat_z = 1.0f;

}  // namespace

// Adds each triangle's face normal and tangent to its three corners, weighted by the interior
// angle there, and normalises at the end. The angle weights keep the result independent of how a
// flat face is cut into triangles. Vertices without a usable triangle keep zero vectors. Indices
// are not checked here, so the caller must have done it.
void compute_vertex_normals_and_tangents(const Mesh& mesh, std::vector<sycl::float3>& tangents,
                                         std::vector<sycl::float3>& normals) {
  tangents.assign(mesh.vertex_count, sycl::float3(0.0f, 0.0f, 0.0f));
  normals.assign(mesh.vertex_count, sycl::float3(0.0f, 0.0f, 0.0f));
  for (std::uint32_t t = 0; t < mesh.triangle_count; ++t) {
    MeshRasterizerTriangle tri;
    std::memcpy(&tri, &mesh.triangles[t], sizeof tri);
    const std::uint32_t corner[3] = {tri.a, tri.b, tri.c};
    const sycl::float3 p0 = vertex_at(mesh, tri.a), p1 = vertex_at(mesh, tri.b), p2 = vertex_at(mesh, tri.c);
    const sycl::float3 e01 = normalized_or_zero(p1 - p0);
    const sycl::float3 e12 = normalized_or_zero(p2 - p1);
    const sycl::float3 e20 = normalized_or_zero(p0 - p2);
    // In this operand order face.z has the opposite sign of cr in clip_triangle, so the triangles
    // drawn there do not get a normal pointing down. Corners (0, 0), (0, 1), (1, 0) at equal
    // height give (0, 0, 1).
    const sycl::float3 face = normalized_or_zero(sycl::cross(p2 - p0, p1 - p0));
    // A zero-area triangle has no direction to give.
    if (face.x() == 0.0f && face.y() == 0.0f && face.z() == 0.0f) continue;
    // The minus signs turn the incoming edge around, so that both directions leave the corner.
    const float angle[3] = {corner_angle(e01, -e20), corner_angle(e12, -e01), corner_angle(e20, -e12)};
    const sycl::float3 e1 = p1 - p0, e2 = p2 - p0;
    const float det = e1.x() * e2.y() - e2.x() * e1.y();
    // A triangle standing upright has no planar x-y mapping: no tangent.
    const bool has_tangent = det != 0.0f;
    // Solves the two edges for the surface direction that moves one unit in x and none in y. Edges
    // (1, 0, 2) and (0, 1, 0) give det 1 and tangent (1, 0, 2).
    const sycl::float3 tangent = has_tangent ? (e1 * e2.y() - e2 * e1.y()) / det : sycl::float3(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
      normals[corner[k]] += face * angle[k];
      if (has_tangent) tangents[corner[k]] += tangent * angle[k];
    }
  }
  for (auto& n : normals) n = normalized_or_zero(n);
  for (auto& t : tangents) t = normalized_or_zero(t);
}

// Follows the ray from o in unit steps of d until it changes sides of the surface s * heights,
// then bisects that step. An origin above the surface searches against d, any other along d.
// Without a crossing the ray ends at the image border or at the step limit.
sycl::float3 intersect_heightmap(const float* heights, sycl::float3 o, sycl::float3 d, sycl::int2 size, float s) {
  const int w = size.x(), h = size.y();
  const auto height_at = [=](const sycl::float3& p) { return s * sample_at_point(heights, p.x(), p.y(), w, h); };
  // side * (p.z - height) stays positive while the ray is on the side where it began: a point at 3
  // under a surface at 5 gives -1 * -2 = 2.
  float side = -1.0f;
  if (o.z() > height_at(o)) {
    d = -d;
    side = 1.0f;
  }
  // Where the ray leaves [0, w - 1] x [0, h - 1]; an axis without motion
  // never bounds it.
  const float infinity = std::numeric_limits<float>::infinity();
  // From inside the box one crossing lies behind and one ahead, so the larger is the exit: o.x =
  // 10, d.x = 0.5, w = 101 gives max(-20, 180) = 180.
  const float tx = d.x() != 0.0f ? sycl::max(-o.x() / d.x(), (float(w - 1) - o.x()) / d.x()) : infinity;
  const float ty = d.y() != 0.0f ? sycl::max(-o.y() / d.y(), (float(h - 1) - o.y()) / d.y()) : infinity;
  const float tmax = tx < ty ? tx : ty;
  if (tmax == infinity) {
    // A vertical ray sees one surface height: meet it there, or not at all
    // when the ray points away from it.
    if (d.z() != 0.0f) {
      const float t = (height_at(o) - o.z()) / d.z();
      if (t >= 0.0f) return o + d * t;
    }
    // A zero direction, as from vertices without a normal, also ends here.
    return o;
  }
  // Unit steps past 2^24 would not advance t; the box is crossed in far
  // fewer steps by any ray that moves at least a quarter pixel per step.
  const std::uint64_t box_steps = 4ull * (std::uint64_t(w) + std::uint64_t(h)) + 64ull;
  const std::uint64_t max_steps = std::min<std::uint64_t>(box_steps, std::uint64_t{1} << 24);
  float t = 0.0f;
  for (std::uint64_t step = 0; t < tmax && step < max_steps; ++step) {
    const float next = t + 1.0f;
    const sycl::float3 p = o + d * next;
    if (side * (p.z() - height_at(p)) > 0.0f) {
      t = next;
      continue;
    }
    // lo stays on the starting side and hi past the surface. Since hi can lie beyond tmax, the
    // result may fall just outside the image and the caller has to clamp it.
    float lo = t, hi = next;
    for (int i = 0; i < 32; ++i) {
      const float mid = (lo + hi) / 2.0f;
      const sycl::float3 q = o + d * mid;
      if (side * (q.z() - height_at(q)) > 0.0f)
        lo = mid;
      else
        hi = mid;
    }
    return o + d * ((lo + hi) / 2.0f);
  }
  // tmax can be negative: a centre at 99.5 in a width of 100, moving right by 0.5 per step, has
  // its exit at -1, which puts the point back on column 99.
  return o + d * (t < tmax ? t : tmax);
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

// Scales the vertices to pixels, draws triangle ids and derives the heightfield's normals; each
// covered pixel then follows its interpolated mesh normal to the heightfield and expresses the
// normal found there in the mesh's frame. The rasterizer must have been built with triangle ids.
// Vertices are scaled in place, so a second call on them would scale twice.
void MeshRasterizer::compute_tangent_space_normals(float* channel_x, float* channel_y, float* channel_z,
                                                   sycl::float2* hits, std::vector<sycl::float3>& normals,
                                                   std::vector<sycl::float3>& tangents) {
  sycl::queue& q = *queue;
  const int w = parameters->width, h = parameters->height;
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  // Cancels the height_scale inside s below: with scale 0.5 and width 1024, z = 0.25 becomes 0.5
  // here and 0.5 * 512 = 256 there, the same factor of 1024 that x gets.
  const float inverse_scale = 1.0f / parameters->height_scale;
  sycl::float3* v = vertices->get();
  parallel_for_unless_empty(q, sycl::range<1>(vertices->count()), [=](sycl::item<1> item) {
    const sycl::float3 p = v[item[0]];
    v[item[0]] = sycl::float3(p.x() * wf, p.y() * hf, p.z() * inverse_scale);
  });

  // Uncovered pixels must read a known id, not whatever the memory held.
  std::uint32_t* ids = triangle_ids.get();
  q.fill(ids, no_triangle, triangle_ids.count());
  if (q.get_device().is_cpu())
    render3_cpu<false, false, false, true>();
  else
    render3<false, false, false, true>();

  const std::uint64_t vc = vertices->count();
  usm_ptr<sycl::float3, 1> tangent_array(sycl::range<1>(vc), q, tangents.data(), false, true);
  usm_ptr<sycl::float3, 1> normal_array(sycl::range<1>(vc), q, normals.data(), false, true);
  usm_ptr<float, 2> out_x(w, h, q, channel_x, true, true);
  usm_ptr<float, 2> out_y(w, h, q, channel_y, true, true);
  usm_ptr<float, 2> out_z(w, h, q, channel_z, true, true);
  usm_ptr<sycl::float2, 2> hit_array(w, h, q, hits, true, true);
  usm_ptr<sycl::float3, 2> global_normals(size, q);

  const float* heights = height_image.get();
  sycl::float3* globals = global_normals.get();
  // The weights sum to 16 across 2 pixels, so a ramp rising by 1 per pixel has gx = 32. Scaling z
  // by 32 / s gives the same direction as scaling both slopes by s / 32.
  const float normal_z = 32.0f / (parameters->height_scale * wf);
  q.parallel_for(size, [=](sycl::item<2> item) {
    const int x = static_cast<int>(item[1]), y = static_cast<int>(item[0]);
    const int xm = sycl::max(x - 1, 0), xp = sycl::min(x + 1, w - 1);
    const int ym = sycl::max(y - 1, 0), yp = sycl::min(y + 1, h - 1);
    const auto H = [=](int cx, int cy) { return heights[cy * w + cx]; };
    const float gx = 3.0f * (H(xp, ym) + H(xp, yp) - H(xm, ym) - H(xm, yp)) + 10.0f * (H(xp, y) - H(xm, y));
    // Upper row minus lower row, so gy already carries the minus sign that gx gets below.
    const float gy = 3.0f * (H(xm, ym) + H(xp, ym) - H(xm, yp) - H(xp, yp)) + 10.0f * (H(x, ym) - H(x, yp));
    globals[y * w + x] = kernel_math::unit_vector(sycl::float3(-gx, gy, normal_z));
  });

  const std::uint32_t triangle_count = static_cast<std::uint32_t>(triangles->count());
  const sycl::uint3* tri = triangles->get();
  const sycl::float3* vertex_normals = normal_array.get();
  const sycl::float3* vertex_tangents = tangent_array.get();
  const float s = wf * parameters->height_scale;
  float* cx = out_x.get();
  float* cy = out_y.get();
  float* cz = out_z.get();
  sycl::float2* hit = hit_array.get();
  q.parallel_for(size, [=](sycl::item<2> item) {
    const int x = static_cast<int>(item[1]), y = static_cast<int>(item[0]);
    const int i = y * w + x;
    const std::uint32_t t = ids[i];
    const sycl::float2 centre(float(x) + 0.5f, float(y) + 0.5f);
    // Catches pixels still holding no_triangle from the fill. Their hit is their own centre,
    // bounded to the last column and row.
    if (t >= triangle_count) {
      cx[i] = flat_x;
      cy[i] = flat_y;
      cz[i] = flat_z;
      hit[i] = sycl::float2(kernel_math::smaller(centre.x(), float(w - 1)), kernel_math::smaller(centre.y(), float(h - 1)));
      return;
    }
    const sycl::uint3 corners = tri[t];
    const sycl::float3 a = v[corners.x()], b = v[corners.y()], c = v[corners.z()];
    const sycl::float3 u = EnlargedTriangle(a, b, c).weights(centre);
    const sycl::float3 N = u.x() * vertex_normals[corners.x()] + u.y() * vertex_normals[corners.y()] +
                           u.z() * vertex_normals[corners.z()];
    const sycl::float3 T = u.x() * vertex_tangents[corners.x()] + u.y() * vertex_tangents[corners.y()] +
                           u.z() * vertex_tangents[corners.z()];
    const float z = u.x() * a.z() + u.y() * b.z() + u.z() * c.z();
    // With a zero tangent T and B vanish and only the N part remains, which encodes as the flat
    // normal when G and N agree.
    const sycl::float3 B = sycl::cross(N, T);
    sycl::float3 p = intersect_heightmap(heights, sycl::float3(centre.x(), centre.y(), z * s), N, sycl::int2(w, h), s);
    p = sycl::float3(sycl::clamp(p.x(), 0.0f, float(w - 1)), sycl::clamp(p.y(), 0.0f, float(h - 1)), p.z());
    const sycl::float3 G = kernel_math::unit_vector(sample_at_point(globals, p.x(), p.y(), w, h));
    hit[i] = sycl::float2(p.x(), p.y());
    const sycl::float3 local(sycl::dot(G, T), sycl::dot(G, B), sycl::dot(G, N));
    const float length = sycl::length(local);
    // The negated test also catches NaN.
    if (!(length > 0.0f)) {
      // No frame to express the normal in.
      cx[i] = flat_x;
      cy[i] = flat_y;
      cz[i] = flat_z;
      return;
    }
    const sycl::float3 n = local / length;
    cx[i] = 0.5f * n.x() + 0.5f;
    // y is stored flipped: n = (0.6, 0, 0.8) gives 0.8, 0.5, 0.9, while n.y = 1 gives 0.
    cy[i] = 0.5f - 0.5f * n.y();
    cz[i] = 0.5f * n.z() + 0.5f;
  });

  global_normals.reset();
  hit_array.reset();
  out_z.reset();
  out_y.reset();
  out_x.reset();
  normal_array.reset();
  tangent_array.reset();
}

VANTOR_API int MeshRasterizer_ComputeTangentSpaceNormals(void* queue, const MeshRasterizerMesh* mesh, float* heights,
                                                         float* normal_x, float* normal_y, float* normal_z,
                                                         MeshRasterizerFloat2* hits,
                                                         const MeshRasterizerParameters* params,
                                                         const HostCallbacks* callbacks) {
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (mesh == nullptr) return refuse(callbacks, "Error: mesh must not be null");
  if (heights == nullptr) return refuse(callbacks, "Error: heights must not be null");
  if (normal_x == nullptr) return refuse(callbacks, "Error: normal_x must not be null");
  if (normal_y == nullptr) return refuse(callbacks, "Error: normal_y must not be null");
  if (normal_z == nullptr) return refuse(callbacks, "Error: normal_z must not be null");
  if (hits == nullptr) return refuse(callbacks, "Error: hits must not be null");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const Parameters record = *params;
  const Mesh host_mesh = *mesh;
  if (const char* why = image_size_refusal(record.width, record.height, false)) return refuse(callbacks, why);
  if (const char* why = mesh_arrays_refusal(host_mesh, false)) return refuse(callbacks, why);
  const std::uint64_t estimate =
      mesh_memory_estimate(host_mesh, 16, record.width, record.height, record.supersample ? 52 : 16);

  return run_node_frame(queue, callbacks, host_callbacks, estimate, [&](const NodeCall& call) {
    sycl::queue& q = call.queue;
    Parameters working = record;
    MeshRasterizer::Vertices vertices =
        wrap_host_array<sycl::float3>(host_mesh.positions, host_mesh.vertex_count, q, false);
    MeshRasterizer::Triangles triangles =
        wrap_host_array<sycl::uint3>(host_mesh.triangles, host_mesh.triangle_count, q, true);
    // Must come before the vertex normals, which use these indices on host memory unchecked.
    check_triangle_indices(triangles, host_mesh.vertex_count, q);
    // The heights are only read: wrapped without write-back, so a host array
    // in read-only memory is never written, whatever the device.
    usm_ptr<float, 2> height_array(record.width, record.height, q, heights, false, true);
    // The id pass writes neither heights nor values, so this array only satisfies the constructor.
    usm_ptr<float, 2> no_values(record.width, record.height, q, nullptr, false, true);
    {
      HostCallbacks table = call.callbacks;
      MeshRasterizer rasterizer(&q, height_array, no_values, &working, &vertices, &triangles, true, &table);
      std::vector<sycl::float3> tangents, normals;
      // Takes tangents before normals, while the next call takes normals first; both have the same
      // type, so a swap would compile unnoticed.
      compute_vertex_normals_and_tangents(host_mesh, tangents, normals);
      rasterizer.compute_tangent_space_normals(normal_x, normal_y, normal_z, reinterpret_cast<sycl::float2*>(hits),
                                               normals, tangents);
    }
    no_values.reset();
    height_array.reset();
    triangles.reset();
    vertices.reset();
    return VANTOR_STATUS_SUCCESS;
  });
}
