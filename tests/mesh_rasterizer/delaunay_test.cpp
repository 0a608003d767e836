// The sweep-hull triangulator: hand-checkable sets, the empty-circle rule,
// refusals, and the triangle order of the JavaScript delaunator package
// where Node.js can load it (NODE_PATH pointing at a folder holding
// node_modules/delaunator; the test is skipped otherwise).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "mesh_rasterizer/delaunay.hpp"

namespace {

using delaunay::Triangulation;

double cross(const std::vector<double>& c, std::size_t a, std::size_t b, std::size_t p) {
  return (c[2 * b] - c[2 * a]) * (c[2 * p + 1] - c[2 * a + 1]) -
         (c[2 * b + 1] - c[2 * a + 1]) * (c[2 * p] - c[2 * a]);
}

// Triangles as sorted corner triples, order-free.
std::set<std::set<std::size_t>> triangle_set(const std::vector<std::size_t>& t) {
  std::set<std::set<std::size_t>> s;
  for (std::size_t i = 0; i < t.size(); i += 3) s.insert({t[i], t[i + 1], t[i + 2]});
  return s;
}

TEST(Delaunay, SquareAndCentredSquare) {
  // A unit square: two triangles sharing one diagonal.
  const std::vector<double> square = {0, 0, 1, 0, 1, 1.1, 0, 1};
  const Triangulation t(square);
  ASSERT_EQ(t.triangles.size(), 6u);
  EXPECT_EQ(t.hull.size(), 4u);
  // The square with its centre: four triangles around point 4.
  const std::vector<double> centred = {0, 0, 2, 0, 2, 2, 0, 2, 1, 1};
  const Triangulation c(centred);
  EXPECT_EQ(triangle_set(c.triangles),
            (std::set<std::set<std::size_t>>{{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}));
}

TEST(Delaunay, EveryTriangleClockwiseWithAnEmptyCircumcircle) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 50.0);
  std::vector<double> c;
  for (int i = 0; i < 400; ++i) c.push_back(u(rng));
  const Triangulation t(c);
  const std::size_t n = c.size() / 2;
  // Euler: 2n - 2 - hull triangles for points in general position.
  EXPECT_EQ(t.triangles.size() / 3, 2 * n - 2 - t.hull.size());
  for (std::size_t k = 0; k < t.triangles.size(); k += 3) {
    const std::size_t a = t.triangles[k], b = t.triangles[k + 1], d = t.triangles[k + 2];
    ASSERT_LT(cross(c, a, b, d), 0.0);  // clockwise with y up
    // Circumcircle from scratch, in long double.
    const long double ax = c[2 * a], ay = c[2 * a + 1], bx = c[2 * b] - ax, by = c[2 * b + 1] - ay;
    const long double dx = c[2 * d] - ax, dy = c[2 * d + 1] - ay;
    const long double den = 2 * (bx * dy - by * dx);
    const long double ux = (dy * (bx * bx + by * by) - by * (dx * dx + dy * dy)) / den;
    const long double uy = (bx * (dx * dx + dy * dy) - dx * (bx * bx + by * by)) / den;
    const long double r2 = ux * ux + uy * uy;
    for (std::size_t p = 0; p < n; ++p) {
      if (p == a || p == b || p == d) continue;
      const long double px = c[2 * p] - ax - ux, py = c[2 * p + 1] - ay - uy;
      EXPECT_GE(px * px + py * py, r2 * (1 - 1e-9L)) << "point " << p << " in triangle " << k / 3;
    }
  }
  // Every half-edge's twin points back.
  for (std::size_t e = 0; e < t.halfedges.size(); ++e)
    if (t.halfedges[e] != delaunay::no_edge) EXPECT_EQ(t.halfedges[t.halfedges[e]], e);
}

TEST(Delaunay, DuplicatesAddNothing) {
  const std::vector<double> c = {0, 0, 4, 0, 0, 4, 4, 0, 0, 0, 4, 4};
  const Triangulation t(c);
  EXPECT_EQ(t.triangles.size(), 6u);
}

TEST(Delaunay, RefusesWhatHasNoTriangle) {
  const double nan = std::nan("");
  const std::vector<std::vector<double>> cases = {
      {},
      {1, 1, 2, 2},
      {0, 0, 1, 1, 2, 2, 3, 3},  // one line
      {5, 5, 5, 5, 5, 5},        // one point three times
      {0, 0, 1, 0, nan, 1},
      {0, 0, 1, 0, 0, 1, 1, nan},
  };
  for (const auto& c : cases) {
    try {
      Triangulation t(c);
      ADD_FAILURE() << "triangulated " << c.size() / 2 << " points";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "not triangulation");
    }
  }
}

// The package's triangles for the points, or nothing when Node.js or the
// package is missing.
std::optional<std::vector<std::size_t>> package_triangles(const std::vector<double>& c) {
  const std::string input = testing::TempDir() + "delaunay_points.txt";
  {
    std::ofstream out(input);
    out.precision(17);
    for (double v : c) out << v << ' ';
  }
  const std::string script =
      "let D;try{D=require('delaunator');}catch(e){process.exit(3);}"
      "D=D.default||D;"
      "const c=require('fs').readFileSync(process.argv[1],'utf8').trim().split(/\\s+/).map(Number);"
      "console.log(Array.from(new D(Float64Array.from(c)).triangles).join(' '));";
  const std::string command = "node -e \"" + script + "\" " + input + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::size_t> triangles;
  unsigned long index = 0;
  while (std::fscanf(pipe, "%lu", &index) == 1) triangles.push_back(index);
  const int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  return triangles;
}

TEST(Delaunay, SameTrianglesInTheSameOrderAsThePackage) {
  std::mt19937 rng(11);
  std::vector<std::vector<double>> sets;
  for (int n : {3, 7, 60, 1500}) {
    std::uniform_real_distribution<double> u(-10.0, 300.0);
    std::vector<double> c;
    for (int i = 0; i < 2 * n; ++i) c.push_back(u(rng));
    sets.push_back(c);
  }
  // A point cloud with points pushed beyond the border, as the node gives it.
  std::uniform_real_distribution<double> inner(1.0, 63.0);
  std::vector<double> cloud = {-10, -10, 73, -10, -10, 73, 73, 73};
  for (int i = 0; i < 200; ++i) cloud.push_back(inner(rng));
  sets.push_back(cloud);
  for (const auto& c : sets) {
    const auto expected = package_triangles(c);
    if (!expected) GTEST_SKIP() << "Node.js with the delaunator package is not available";
    EXPECT_EQ(Triangulation(c).triangles, *expected) << c.size() / 2 << " points";
  }
}

}  // namespace
