#include "mesh_rasterizer/delaunay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace delaunay {

namespace {

constexpr double epsilon = 0x1p-52;

// Twice the signed area of (a, b, c): positive when c lies to the left of
// a -> b with y up. Near zero the double result can have the wrong sign, so
// it is recomputed with a 113-bit mantissa, where the products of the
// (exact) differences of doubles are exact.
double orientation(double ax, double ay, double bx, double by, double cx, double cy) {
  const double left = (bx - ax) * (cy - ay);
  const double right = (by - ay) * (cx - ax);
  const double det = left - right;
  const double bound = 3.4e-16 * (std::fabs(left) + std::fabs(right));
  if (std::fabs(det) > bound) return det;
  using wide = __float128;
  const wide l = (wide(bx) - wide(ax)) * (wide(cy) - wide(ay));
  const wide r = (wide(by) - wide(ay)) * (wide(cx) - wide(ax));
  const wide d = l - r;
  return d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
}

// Positive when p lies inside the circle through a, b, c given counter-
// clockwise (y up); our triangles are clockwise, so inside is negative.
double in_circle(double ax, double ay, double bx, double by, double cx, double cy, double px,
                 double py) {
  const double dx = ax - px, dy = ay - py;
  const double ex = bx - px, ey = by - py;
  const double fx = cx - px, fy = cy - py;
  const double ap = dx * dx + dy * dy;
  const double bp = ex * ex + ey * ey;
  const double cp = fx * fx + fy * fy;
  return dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx);
}

double squared_distance(double ax, double ay, double bx, double by) {
  const double dx = ax - bx, dy = ay - by;
  return dx * dx + dy * dy;
}

double circumradius_squared(double ax, double ay, double bx, double by, double cx, double cy) {
  const double dx = bx - ax, dy = by - ay;
  const double ex = cx - ax, ey = cy - ay;
  const double bl = dx * dx + dy * dy;
  const double cl = ex * ex + ey * ey;
  const double d = 0.5 / (dx * ey - dy * ex);
  const double x = (ey * bl - dy * cl) * d;
  const double y = (dx * cl - ex * bl) * d;
  return x * x + y * y;
}

void circumcentre(double ax, double ay, double bx, double by, double cx, double cy, double& x,
                  double& y) {
  const double dx = bx - ax, dy = by - ay;
  const double ex = cx - ax, ey = cy - ay;
  const double bl = dx * dx + dy * dy;
  const double cl = ex * ex + ey * ey;
  const double d = 0.5 / (dx * ey - dy * ex);
  x = ax + (ey * bl - dy * cl) * d;
  y = ay + (dx * cl - ex * bl) * d;
}

// Monotone in the angle of (dx, dy), in [0, 1]; cheaper than atan2.
double pseudo_angle(double dx, double dy) {
  const double p = dx / (std::fabs(dx) + std::fabs(dy));
  return (dy > 0.0 ? 3.0 - p : 1.0 + p) / 4.0;
}

[[noreturn]] void fail() { throw std::runtime_error("not triangulation"); }

}  // namespace

Triangulation::Triangulation(const std::vector<double>& input) : coords(input) {
  const std::size_t n = coords.size() / 2;
  if (n < 3) fail();
  for (double c : coords)
    if (!std::isfinite(c)) fail();

  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (std::size_t i = 0; i < n; ++i) {
    min_x = std::min(min_x, coords[2 * i]);
    min_y = std::min(min_y, coords[2 * i + 1]);
    max_x = std::max(max_x, coords[2 * i]);
    max_y = std::max(max_y, coords[2 * i + 1]);
  }
  const double mid_x = (min_x + max_x) / 2.0;
  const double mid_y = (min_y + max_y) / 2.0;

  // Seed: the point nearest the box centre, its nearest neighbour, and the
  // point that makes the smallest circumcircle with both.
  std::size_t i0 = 0, i1 = no_edge, i2 = no_edge;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double d = squared_distance(mid_x, mid_y, coords[2 * i], coords[2 * i + 1]);
    if (d < best) {
      i0 = i;
      best = d;
    }
  }
  const double x0 = coords[2 * i0], y0 = coords[2 * i0 + 1];
  best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (i == i0) continue;
    const double d = squared_distance(x0, y0, coords[2 * i], coords[2 * i + 1]);
    if (d < best && d > 0.0) {
      i1 = i;
      best = d;
    }
  }
  if (i1 == no_edge) fail();  // every point is the same point
  double x1 = coords[2 * i1], y1 = coords[2 * i1 + 1];
  best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (i == i0 || i == i1) continue;
    const double r = circumradius_squared(x0, y0, x1, y1, coords[2 * i], coords[2 * i + 1]);
    if (r < best) {
      i2 = i;
      best = r;
    }
  }
  // Collinear points have no finite circumcircle.
  if (i2 == no_edge || !(best < std::numeric_limits<double>::infinity())) fail();
  double x2 = coords[2 * i2], y2 = coords[2 * i2 + 1];
  if (orientation(x0, y0, x1, y1, x2, y2) > 0.0) {
    std::swap(i1, i2);
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  circumcentre(x0, y0, x1, y1, x2, y2, centre_x_, centre_y_);

  std::vector<double> distances(n);
  for (std::size_t i = 0; i < n; ++i)
    distances[i] = squared_distance(coords[2 * i], coords[2 * i + 1], centre_x_, centre_y_);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return distances[a] < distances[b] || (distances[a] == distances[b] && a < b);
  });

  hash_size_ = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  hull_prev_.assign(n, 0);
  hull_next_.assign(n, 0);
  hull_tri_.assign(n, 0);
  hull_hash_.assign(hash_size_, no_edge);

  hull_start_ = i0;
  hull_next_[i0] = hull_prev_[i2] = i1;
  hull_next_[i1] = hull_prev_[i0] = i2;
  hull_next_[i2] = hull_prev_[i1] = i0;
  hull_tri_[i0] = 0;
  hull_tri_[i1] = 1;
  hull_tri_[i2] = 2;
  hull_hash_[hash_key(x0, y0)] = i0;
  hull_hash_[hash_key(x1, y1)] = i1;
  hull_hash_[hash_key(x2, y2)] = i2;

  const std::size_t max_triangles = 2 * n - 5;
  triangles.reserve(max_triangles * 3);
  halfedges.reserve(max_triangles * 3);
  add_triangle(i0, i1, i2, no_edge, no_edge, no_edge);

  double xp = 0.0, yp = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const double x = coords[2 * i], y = coords[2 * i + 1];
    // Near-duplicates of the point before add nothing.
    if (k > 0 && std::fabs(x - xp) <= epsilon && std::fabs(y - yp) <= epsilon) continue;
    xp = x;
    yp = y;
    if (i == i0 || i == i1 || i == i2) continue;

    // A hull point near the new point's angle, then the first hull edge
    // that the point sees.
    std::size_t start = 0;
    const std::size_t key = hash_key(x, y);
    for (std::size_t j = 0; j < hash_size_; ++j) {
      start = hull_hash_[(key + j) % hash_size_];
      if (start != no_edge && start != hull_next_[start]) break;
    }
    start = hull_prev_[start];
    std::size_t e = start;
    std::size_t q = hull_next_[e];
    bool visible = true;
    while (!(orientation(coords[2 * e], coords[2 * e + 1], coords[2 * q], coords[2 * q + 1], x, y) > 0.0)) {
      e = q;
      if (e == start) {
        visible = false;  // inside the hull: only rounding brings it here
        break;
      }
      q = hull_next_[e];
    }
    if (!visible) continue;

    std::size_t t = add_triangle(e, i, hull_next_[e], no_edge, no_edge, hull_tri_[e]);
    hull_tri_[i] = legalize(t + 2);
    hull_tri_[e] = t;

    // Forward along the hull while the point sees the next edge.
    std::size_t next = hull_next_[e];
    q = hull_next_[next];
    while (orientation(coords[2 * next], coords[2 * next + 1], coords[2 * q], coords[2 * q + 1], x, y) > 0.0) {
      t = add_triangle(next, i, q, hull_tri_[i], no_edge, hull_tri_[next]);
      hull_tri_[i] = legalize(t + 2);
      hull_next_[next] = next;  // removed from the hull
      next = q;
      q = hull_next_[next];
    }

    // Backward, when the search began at the first visible edge.
    if (e == start) {
      q = hull_prev_[e];
      while (orientation(coords[2 * q], coords[2 * q + 1], coords[2 * e], coords[2 * e + 1], x, y) > 0.0) {
        t = add_triangle(q, i, e, no_edge, hull_tri_[e], hull_tri_[q]);
        legalize(t + 2);
        hull_tri_[q] = t;
        hull_next_[e] = e;
        e = q;
        q = hull_prev_[e];
      }
    }

    hull_start_ = hull_prev_[i] = e;
    hull_next_[e] = hull_prev_[next] = i;
    hull_next_[i] = next;
    hull_hash_[hash_key(x, y)] = i;
    hull_hash_[hash_key(coords[2 * e], coords[2 * e + 1])] = e;
  }

  std::size_t e = hull_start_;
  do {
    hull.push_back(e);
    e = hull_next_[e];
  } while (e != hull_start_);
}

std::size_t Triangulation::hash_key(double x, double y) const {
  const double angle = pseudo_angle(x - centre_x_, y - centre_y_);
  return static_cast<std::size_t>(std::floor(angle * static_cast<double>(hash_size_))) % hash_size_;
}

// Restores the empty-circle rule across half-edge a, whose triangle holds
// the point just added opposite to a; flips propagate depth first, the edge
// on a's side before the one on its twin's side. Answers the half-edge that
// leaves the new point along the hull edge a's triangle had.
std::size_t Triangulation::legalize(std::size_t a) {
  edge_stack_.clear();
  std::size_t ar = 0;
  while (true) {
    const std::size_t b = halfedges[a];
    const std::size_t a0 = a - a % 3;
    ar = a0 + (a + 2) % 3;
    if (b == no_edge) {
      if (edge_stack_.empty()) break;
      a = edge_stack_.back();
      edge_stack_.pop_back();
      continue;
    }
    const std::size_t b0 = b - b % 3;
    const std::size_t al = a0 + (a + 1) % 3;
    const std::size_t bl = b0 + (b + 2) % 3;
    // a runs pr -> pl; p0 is opposite in a's triangle, p1 in b's.
    const std::size_t p0 = triangles[ar];
    const std::size_t pr = triangles[a];
    const std::size_t pl = triangles[al];
    const std::size_t p1 = triangles[bl];
    const bool illegal = in_circle(coords[2 * p0], coords[2 * p0 + 1], coords[2 * pr], coords[2 * pr + 1],
                                   coords[2 * pl], coords[2 * pl + 1], coords[2 * p1], coords[2 * p1 + 1]) < 0.0;
    if (illegal) {
      // Swap the diagonal pr-pl for p0-p1, one corner per triangle.
      triangles[a] = p1;
      triangles[b] = p0;
      const std::size_t hbl = halfedges[bl];
      if (hbl == no_edge) {
        // bl was a hull edge: its hull entry now lives in a.
        std::size_t e = hull_start_;
        do {
          if (hull_tri_[e] == bl) {
            hull_tri_[e] = a;
            break;
          }
          e = hull_prev_[e];
        } while (e != hull_start_);
      }
      link(a, hbl);
      link(b, halfedges[ar]);
      link(ar, bl);
      edge_stack_.push_back(b0 + (b + 1) % 3);
    } else {
      if (edge_stack_.empty()) break;
      a = edge_stack_.back();
      edge_stack_.pop_back();
    }
  }
  return ar;
}

void Triangulation::link(std::size_t a, std::size_t b) {
  if (a >= halfedges.size() || (b != no_edge && b >= halfedges.size()))
    throw std::runtime_error("Cannot link edge");
  halfedges[a] = b;
  if (b != no_edge) halfedges[b] = a;
}

std::size_t Triangulation::add_triangle(std::size_t i0, std::size_t i1, std::size_t i2, std::size_t a,
                                        std::size_t b, std::size_t c) {
  const std::size_t t = triangles.size();
  triangles.push_back(i0);
  triangles.push_back(i1);
  triangles.push_back(i2);
  halfedges.resize(t + 3, no_edge);
  link(t, a);
  link(t + 1, b);
  link(t + 2, c);
  return t;
}

}  // namespace delaunay
