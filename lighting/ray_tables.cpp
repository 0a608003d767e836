// Sun and ambient ray tables, built on the host.
#include <algorithm>
#include <cmath>

#include "device/hash_random.hpp"
#include "device/unit_vector.hpp"
#include "lighting/lighting.hpp"

namespace lighting {

namespace {

// Ring count whose 3n(n+1)+1 rays still fit the sun table.
constexpr int32_t kMaxSunRings = 17;

sycl::float3 sun_direction_of(const Parameters& p) {
  return sycl::float3(p.sun_direction[0], p.sun_direction[1], p.sun_direction[2]);
}

// Every ray gets the same direction s, with its length left as given; only the offset within the
// cell differs from ray to ray.
void fixed_pattern(RayTable& t, sycl::float3 s, const float (*offsets)[2], int count) {
  for (int i = 0; i < count; ++i) {
    t.directions.push_back(s);
    t.offsets.push_back(sycl::float2(offsets[i][0], offsets[i][1]));
  }
}

}  // namespace

// Only -4 and -8 select a fixed pattern. Other negative values collapse to -1, which traces a
// single ray, and positive ones are ring counts capped at 17: -3 becomes -1 and 40 becomes 17.
int32_t bounded_sun_samples(int32_t n) {
  if (n == -4 || n == -8) return n;
  if (n < 0) return -1;
  return std::min(n, kMaxSunRings);
}

// One centre ray plus 6m rays in each ring m: n = 2 gives 2 x 9 + 1 = 19, and the cap of 17 gives
// 919. A negative n is its own count negated, so -8 gives 8 and -1 gives 1.
int32_t sun_ray_count_of(int32_t sun_samples) {
  const int32_t n = bounded_sun_samples(sun_samples);
  return n >= 0 ? n * (3 * n + 3) + 1 : -n;
}

RayTable sun_rays(const Parameters& p) {
  // Split the cell into eighths, or quarters for the table of four: each column and each row holds
  // exactly one offset.
  static constexpr float kEight[8][2] = {{0.0625f, 0.3125f}, {0.1875f, 0.5625f},
                                         {0.3125f, 0.1875f}, {0.4375f, 0.9375f},
                                         {0.5625f, 0.0625f}, {0.6875f, 0.8125f},
                                         {0.8125f, 0.4375f}, {0.9375f, 0.6875f}};
  static constexpr float kFour[4][2] = {
      {0.625f, 0.125f}, {0.125f, 0.375f}, {0.875f, 0.625f}, {0.375f, 0.875f}};

  const sycl::float3 s = sun_direction_of(p);
  const int32_t n = bounded_sun_samples(p.sun_samples);
  RayTable t;
  t.directions.reserve(static_cast<size_t>(sun_ray_count_of(n)));
  t.offsets.reserve(t.directions.capacity());
  if (n == -8) {
    fixed_pattern(t, s, kEight, 8);
    return t;
  }
  if (n == -4) {
    fixed_pattern(t, s, kFour, 4);
    return t;
  }
  // The centre ray always comes first. For n of 0 or -1 it is the whole table, which also keeps
  // the division by n below away from zero.
  t.directions.push_back(s);
  t.offsets.push_back(sycl::float2(0.5f, 0.5f));
  if (n <= 0) return t;

  // In degrees: 90 gives tan(45 deg) = 1, which puts the outermost ring 45 degrees off the centre.
  // Zero takes a fixed 1e19, beside which the ring radii of at most 1 hardly count, while its
  // square of 1e38 still fits a float.
  const float a = p.sun_angular_size;
  // Distance at which a unit disc subtends the angle a: tan(90 deg - a / 2).
  const float distance = a == 0.0f ? 1e19f : std::tan(a * -0.008726646f + 1.5707964f);
  // The disc stands at that distance along the sun's unit direction: s as
  // given would move it with |s|, and a huge s overflows the centre and the
  // basis and lays every ring ray on the horizon.
  const sycl::float3 sun = kernel_math::unit_vector(s);
  sycl::float3 u = sycl::cross(sun, sycl::float3(0.0f, 0.0f, 1.0f));
  // A sun straight up has no horizontal direction to build the disc basis
  // from; any horizontal axis spans its disc.
  if (u.x() == 0.0f && u.y() == 0.0f && u.z() == 0.0f) u = sycl::float3(1.0f, 0.0f, 0.0f);
  u = kernel_math::unit_vector(u);
  // u and v are perpendicular to the sun and to each other, so c * u + s * v walks a circle in the
  // plane of the disc.
  const sycl::float3 v = kernel_math::unit_vector(sycl::cross(sun, u));
  const sycl::float3 centre = distance * sun;
  const float inv_n = 1.0f / static_cast<float>(n);

  // The fixed seed makes every call produce the same jitter, so equal parameters give equal
  // tables.
  HashRandom random(0xA2351342u);
  const float kJitterScale = 0.6f * 0x1p-32f;
  for (int32_t m = 1; m <= n; ++m) {
    const float inv_m = 1.0f / static_cast<float>(m);
    for (int32_t j = 0; j < 6 * m; ++j) {
      // Unsigned arithmetic may wrap here. Scaled, the number lies between 0 and 0.6 of a slot, so
      // neighbouring rays of a ring keep at least about 0.4 of a slot between them.
      const uint32_t k = random.next_uint() * hash_random_multiplier - 1u;
      const float r = static_cast<float>(k) * kJitterScale;
      // A slot is 60 / m degrees wide. Ring 2 has 12 slots of 30 degrees; the last one, j = 11
      // with r = 0.6, ends at 348 degrees, short of the first.
      const float theta = ((r + static_cast<float>(j)) * 1.0471976f) * inv_m;
      const float c = std::cos(theta);
      const float sn = std::sin(theta);
      // Dividing by the larger component moves the point from the circle to the edge of a square.
      // That component is at least about 0.707, so the division never meets zero.
      const float inv_max = 1.0f / std::max(std::fabs(c), std::fabs(sn));
      const float cs = c * inv_max;
      const float ss = sn * inv_max;
      // Turns the square by about 26.6 degrees (tangent 1/2) and centres it on the cell. Its
      // corners stick out: offsets run from about -0.17 to 1.17, so a ray may start outside the
      // cell.
      t.offsets.push_back(sycl::float2(0.5f + 0.5f * (0.8944272f * cs - 0.4472136f * ss),
                                       0.5f + 0.5f * (0.4472136f * cs + 0.8944272f * ss)));
      // Ring m has radius m / n, so the last one lies on the rim of the unit disc.
      const sycl::float3 ring = static_cast<float>(m) * (c * u + sn * v);
      t.directions.push_back(kernel_math::unit_vector(centre + ring * inv_n));
    }
  }
  return t;
}

namespace {

// Endpoints are vertex indices. The midpoint and the two halves stay -1 until the next level
// splits the edge; the halves index the edge list of that next level.
struct Edge {
  int32_t first, second, midpoint, first_half, second_half;
};
// Three edge indices, not vertices: a and b meet in one corner and o lies opposite it.
struct Face {
  int32_t a, b, o;
};

constexpr float kAlpha = 0.447213590f;
constexpr float kBeta = 0.894427180f;

// The half of edge e that ends at vertex v.
int32_t half_at(const Edge& e, int32_t v) { return e.first == v ? e.first_half : e.second_half; }
int32_t other_end(const Edge& e, int32_t v) { return e.first == v ? e.second : e.first; }

}  // namespace

// Starts from an icosahedron and splits each triangle into four per level. One vertex is added per
// edge, so the count runs 12, 42, 162, or 10 x 4^q + 2. Working from edges gives neighbouring
// faces one common midpoint, which keeps directions free of duplicates.
std::vector<sycl::float3> geodesic_sphere(int32_t q) {
  std::vector<sycl::float3> vertices = {
      {1.0f, 0.0f, 0.0f},
      {kAlpha, 0.0f, kBeta},
      {kAlpha, 0.850650787f, 0.276393205f},
      {kAlpha, 0.525731087f, -0.723606825f},
      {kAlpha, -0.525731087f, -0.723606825f},
      {kAlpha, -0.850650787f, 0.276393205f},
      {-kAlpha, 0.0f, -kBeta},
      {-kAlpha, -0.850650787f, -0.276393205f},
      {-kAlpha, -0.525731087f, 0.723606825f},
      {-kAlpha, 0.525731087f, 0.723606825f},
      {-kAlpha, 0.850650787f, -0.276393205f},
      {-1.0f, 0.0f, 0.0f},
  };
  static constexpr int32_t kEdges[30][2] = {
      {0, 1}, {0, 2}, {0, 3},  {0, 4},  {0, 5},  {1, 2},  {2, 3},  {3, 4},  {4, 5},  {5, 1},
      {1, 9}, {9, 2}, {2, 10}, {10, 3}, {3, 6},  {6, 4},  {4, 7},  {7, 5},  {5, 8},  {8, 1},
      {8, 9}, {9, 10}, {10, 6}, {6, 7}, {7, 8},  {6, 11}, {9, 11}, {10, 11}, {7, 11}, {8, 11}};
  // Entries index kEdges, so the order of that table must not change without renumbering these.
  static constexpr int32_t kFaces[20][3] = {
      {0, 1, 5},    {1, 2, 6},    {2, 3, 7},    {3, 4, 8},    {0, 4, 9},
      {9, 18, 19},  {10, 19, 20}, {5, 11, 10},  {6, 12, 13},  {13, 14, 22},
      {7, 14, 15},  {15, 16, 23}, {8, 16, 17},  {29, 24, 28}, {20, 29, 26},
      {21, 26, 27}, {22, 25, 27}, {23, 25, 28}, {11, 12, 21}, {17, 18, 24}};

  std::vector<Edge> edges;
  for (const auto& e : kEdges) edges.push_back(Edge{e[0], e[1], -1, -1, -1});
  std::vector<Face> faces;
  for (const auto& f : kFaces) faces.push_back(Face{f[0], f[1], f[2]});

  for (int32_t level = 0; level < q; ++level) {
    const int32_t v_count = static_cast<int32_t>(vertices.size());
    const int32_t e_count = static_cast<int32_t>(edges.size());
    const int32_t f_count = static_cast<int32_t>(faces.size());
    // Each edge leaves two halves and each face adds three inner edges. With 3/2 edges per face
    // that is 6 per face: 2 x 30 + 3 x 20 = 120 at the first level.
    std::vector<Edge> next_edges(static_cast<size_t>(6) * f_count);
    std::vector<Face> next_faces(static_cast<size_t>(4) * f_count);
    vertices.reserve(static_cast<size_t>(v_count) + e_count);
    for (int32_t j = 0; j < e_count; ++j) {
      Edge& e = edges[j];
      vertices.push_back(kernel_math::unit_vector(vertices[e.first] + vertices[e.second]));
      e.midpoint = v_count + j;
      e.first_half = 2 * j;
      e.second_half = 2 * j + 1;
      next_edges[2 * j] = Edge{e.first, e.midpoint, -1, -1, -1};
      next_edges[2 * j + 1] = Edge{e.midpoint, e.second, -1, -1, -1};
    }
    for (int32_t k = 0; k < f_count; ++k) {
      const Edge& a = edges[faces[k].a];
      const Edge& b = edges[faces[k].b];
      const Edge& o = edges[faces[k].o];
      // Finds the corner common to a and b by comparing their ends; the last branch is left with
      // both second ends being equal.
      int32_t p;
      if (a.first == b.first)
        p = a.first;
      else if (a.second == b.first)
        p = a.second;
      else if (a.first == b.second)
        p = a.first;
      else
        p = a.second;
      const int32_t qv = other_end(a, p);
      const int32_t rv = other_end(b, p);
      // Inner edges follow all the halves: with 30 edges, face 1 owns 63, 64 and 65.
      const int32_t inner = 2 * e_count + 3 * k;
      next_edges[inner] = Edge{a.midpoint, b.midpoint, -1, -1, -1};
      next_edges[inner + 1] = Edge{a.midpoint, o.midpoint, -1, -1, -1};
      next_edges[inner + 2] = Edge{b.midpoint, o.midpoint, -1, -1, -1};
      // Each child lists two edges that share a corner first, then the one opposite; the last
      // child is the middle triangle.
      next_faces[4 * k] = Face{half_at(a, p), half_at(b, p), inner};
      next_faces[4 * k + 1] = Face{half_at(a, qv), half_at(o, qv), inner + 1};
      next_faces[4 * k + 2] = Face{half_at(o, rv), half_at(b, rv), inner + 2};
      next_faces[4 * k + 3] = Face{inner, inner + 1, inner + 2};
    }
    // Only now may the lists be replaced, since the loop above reads midpoints and halves through
    // references into the old edges.
    edges = std::move(next_edges);
    faces = std::move(next_faces);
  }
  return vertices;
}

// generated counts the whole sphere, while the table keeps only directions worth sweeping. At q =
// 0 that is 12 generated and 7 kept; the occlusion average divides by the former.
AmbientRays ambient_rays(int32_t q) {
  const std::vector<sycl::float3> sphere = geodesic_sphere(q);
  AmbientRays rays;
  rays.generated = static_cast<int32_t>(sphere.size());
  for (const sycl::float3& d : sphere) {
    // Directions well below the horizon reach no cell, and one without a
    // horizontal part cannot be swept.
    if (d.z() > -0.15f && !(d.x() == 0.0f && d.y() == 0.0f)) {
      rays.table.directions.push_back(d);
      rays.table.offsets.push_back(sycl::float2(0.5f, 0.5f));
    }
  }
  return rays;
}

}  // namespace lighting
