// Delaunay triangulation of 2-D points by the sweep-hull method: a seed
// triangle near the centre of the points' box, the other points added in
// order of their distance from its circumcentre, each joined to the part of
// the convex hull it sees, with edge flips restoring the empty-circle rule.
//
//   delaunay::Triangulation t(coords);    // x0, y0, x1, y1, ...
//   for (std::size_t k = 0; k < t.triangles.size(); k += 3) ...
//
// Triangles are listed in the order they are created, corners clockwise when
// y points up (counter-clockwise on an image whose rows run downwards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace delaunay {

inline constexpr std::size_t no_edge = static_cast<std::size_t>(-1);

class Triangulation {
 public:
  // Throws std::runtime_error("not triangulation") for fewer than three
  // distinct points, points all on one line, or a coordinate that is not
  // finite.
  explicit Triangulation(const std::vector<double>& coords);

  const std::vector<double>& coords;
  std::vector<std::size_t> triangles;  // three point indices per triangle
  std::vector<std::size_t> halfedges;  // twin of each half-edge, or no_edge
  std::vector<std::size_t> hull;       // convex hull, starting anywhere

 private:
  std::size_t legalize(std::size_t a);
  std::size_t hash_key(double x, double y) const;
  std::size_t add_triangle(std::size_t i0, std::size_t i1, std::size_t i2, std::size_t a,
                           std::size_t b, std::size_t c);
  void link(std::size_t a, std::size_t b);

  double centre_x_ = 0.0;
  double centre_y_ = 0.0;
  std::size_t hash_size_ = 0;
  std::size_t hull_start_ = 0;
  std::vector<std::size_t> hull_prev_;
  std::vector<std::size_t> hull_next_;
  std::vector<std::size_t> hull_tri_;
  std::vector<std::size_t> hull_hash_;
  std::vector<std::size_t> edge_stack_;
};

}  // namespace delaunay
