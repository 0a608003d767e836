// Sun and ambient ray tables.
#include <gtest/gtest.h>

#include <cmath>

#include "lighting/lighting.hpp"

namespace {

using lighting::Parameters;

Parameters sun_record(int32_t samples, float angular_size, sycl::float3 sun) {
  Parameters p{};
  p.sun_samples = samples;
  p.sun_angular_size = angular_size;
  p.sun_direction[0] = sun.x();
  p.sun_direction[1] = sun.y();
  p.sun_direction[2] = sun.z();
  return p;
}

TEST(SunRays, CountsPerSetting) {
  // Ring counts 3n(n+1)+1; -4/-8 fixed patterns; other negatives one ray;
  // settings past the 1024-entry table trace the largest ring count that fits.
  const struct {
    int32_t samples;
    size_t rays;
  } cases[] = {{-8, 8},  {-4, 4},   {0, 1},     {1, 7},          {2, 19},        {3, 37},
               {17, 919}, {-1, 1},  {-2, 1},    {-5, 1},         {-1000, 1},     {18, 919},
               {1000, 919}, {INT32_MIN, 1}, {INT32_MAX, 919}};
  for (const auto& c : cases) {
    const lighting::RayTable t = lighting::sun_rays(sun_record(c.samples, 1.0f, {0.6f, 0.0f, 0.8f}));
    EXPECT_EQ(t.directions.size(), c.rays) << c.samples;
    EXPECT_EQ(t.offsets.size(), c.rays) << c.samples;
    EXPECT_LE(t.directions.size(), size_t(lighting::kSunTableSize));
    EXPECT_EQ(size_t(lighting::sun_ray_count_of(c.samples)), c.rays) << c.samples;
  }
}

TEST(SunRays, EntryZeroIsTheSunAsGiven) {
  const sycl::float3 sun(0.3f, -1.2f, 2.0f);  // not unit: kept as given
  const lighting::RayTable t = lighting::sun_rays(sun_record(2, 3.0f, sun));
  EXPECT_EQ(t.directions[0].x(), 0.3f);
  EXPECT_EQ(t.directions[0].y(), -1.2f);
  EXPECT_EQ(t.directions[0].z(), 2.0f);
  EXPECT_EQ(t.offsets[0].x(), 0.5f);
  EXPECT_EQ(t.offsets[0].y(), 0.5f);
  for (size_t i = 1; i < t.directions.size(); ++i) {
    const sycl::float3 d = t.directions[i];
    EXPECT_NEAR(std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z()), 1.0, 1e-6);
    // Ring offsets sit on the rotated unit square around the cell centre.
    EXPECT_GE(t.offsets[i].x(), -0.172f);
    EXPECT_LE(t.offsets[i].x(), 1.172f);
  }
}

TEST(SunRays, FixedPatternsIgnoreTheDiscSize) {
  for (int32_t n : {-4, -8}) {
    const lighting::RayTable t = lighting::sun_rays(sun_record(n, 30.0f, {0.0f, 0.6f, 0.8f}));
    for (const sycl::float3& d : t.directions) {
      EXPECT_EQ(d.y(), 0.6f);
      EXPECT_EQ(d.z(), 0.8f);
    }
  }
  const lighting::RayTable four = lighting::sun_rays(sun_record(-4, 0.0f, {1, 0, 0}));
  EXPECT_EQ(four.offsets[1].x(), 0.125f);
  EXPECT_EQ(four.offsets[1].y(), 0.375f);
}

TEST(SunRays, PointSunRingsAllPointAlongTheSun) {
  const lighting::RayTable t = lighting::sun_rays(sun_record(3, 0.0f, {0.0f, 0.6f, 0.8f}));
  for (size_t i = 1; i < t.directions.size(); ++i) {
    EXPECT_NEAR(t.directions[i].x(), 0.0f, 1e-6f);
    EXPECT_NEAR(t.directions[i].y(), 0.6f, 1e-6f);
    EXPECT_NEAR(t.directions[i].z(), 0.8f, 1e-6f);
  }
}

// The disc is built around the sun's unit direction: scaling sun_direction
// by a power of two changes no ring ray, and a huge finite one spreads its
// rings over the disc like the same sun of ordinary length instead of
// laying them all on the horizon.
TEST(SunRays, RingsDependOnlyOnTheSunsDirection) {
  const sycl::float3 sun(0.375f, -0.5f, 0.25f);
  const lighting::RayTable plain = lighting::sun_rays(sun_record(3, 4.0f, sun));
  for (int exponent : {-100, -20, 7, 60, 126}) {
    const lighting::RayTable scaled =
        lighting::sun_rays(sun_record(3, 4.0f, sun * std::ldexp(1.0f, exponent)));
    ASSERT_EQ(scaled.directions.size(), plain.directions.size());
    for (size_t i = 1; i < plain.directions.size(); ++i)
      for (int a = 0; a < 3; ++a)
        EXPECT_EQ(scaled.directions[i][a], plain.directions[i][a]) << exponent << " ray " << i;
  }

  const lighting::RayTable huge = lighting::sun_rays(sun_record(3, 4.0f, {3e38f, 3e38f, 1.0f}));
  const lighting::RayTable level = lighting::sun_rays(sun_record(3, 4.0f, {1.0f, 1.0f, 0.0f}));
  int above = 0, below = 0;
  for (size_t i = 1; i < huge.directions.size(); ++i) {
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(huge.directions[i][a], level.directions[i][a], 1e-6f) << "ray " << i;
    above += huge.directions[i].z() > 0.0f;
    below += huge.directions[i].z() < 0.0f;
  }
  // A disc on the horizon: part of it above, part below.
  EXPECT_GT(above, 0);
  EXPECT_GT(below, 0);
}

TEST(SunRays, SunStraightUpSpreadsAroundTheZenith) {
  // No horizontal part to build the disc basis from: the rings still circle
  // the zenith at the disc's angle (here 10 degrees across).
  const lighting::RayTable t = lighting::sun_rays(sun_record(1, 10.0f, {0.0f, 0.0f, 1.0f}));
  ASSERT_EQ(t.directions.size(), 7u);
  for (size_t i = 1; i < 7; ++i) {
    const sycl::float3 d = t.directions[i];
    EXPECT_FALSE(std::isnan(d.x()) || std::isnan(d.y()) || std::isnan(d.z()));
    EXPECT_NEAR(std::acos(d.z()) * 180.0 / M_PI, 5.0, 1e-3);
  }
}

TEST(SunRays, SameRecordSameTables) {
  const Parameters p = sun_record(5, 2.0f, {0.5f, 0.5f, 0.7f});
  const lighting::RayTable a = lighting::sun_rays(p);
  const lighting::RayTable b = lighting::sun_rays(p);
  ASSERT_EQ(a.directions.size(), b.directions.size());
  for (size_t i = 0; i < a.directions.size(); ++i) {
    EXPECT_EQ(a.directions[i].x(), b.directions[i].x());
    EXPECT_EQ(a.offsets[i].y(), b.offsets[i].y());
  }
}

TEST(AmbientRays, GeneratedAndKeptPerLevel) {
  const struct {
    int32_t level, generated, kept;
  } cases[] = {{0, 12, 7}, {1, 42, 23}, {2, 162, 94}, {3, 642, 371}, {4, 2562, 1477},
               {5, 10242, 5902}};
  for (const auto& c : cases) {
    const lighting::AmbientRays rays = lighting::ambient_rays(c.level);
    EXPECT_EQ(rays.generated, c.generated) << c.level;
    EXPECT_EQ(lighting::sphere_vertex_count(c.level), c.generated);
    EXPECT_EQ(int32_t(rays.table.directions.size()), c.kept) << c.level;
    for (const sycl::float2& o : rays.table.offsets) {
      EXPECT_EQ(o.x(), 0.5f);
      EXPECT_EQ(o.y(), 0.5f);
    }
  }
}

TEST(AmbientRays, LevelZeroKeepsTheUpperBaseVertices) {
  // Vertices 0, 1, 2, 5, 8, 9, 11 of the icosahedron, in that order.
  const std::vector<sycl::float3> sphere = lighting::geodesic_sphere(0);
  const lighting::AmbientRays rays = lighting::ambient_rays(0);
  const int kept[] = {0, 1, 2, 5, 8, 9, 11};
  ASSERT_EQ(rays.table.directions.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rays.table.directions[i].x(), sphere[kept[i]].x());
    EXPECT_EQ(rays.table.directions[i].z(), sphere[kept[i]].z());
  }
}

TEST(AmbientRays, ZenithGeneratedFromLevelTwoAndDropped) {
  const std::vector<sycl::float3> sphere = lighting::geodesic_sphere(2);
  int zeniths = 0;
  for (const sycl::float3& v : sphere)
    if (v.x() == 0.0f && v.y() == 0.0f && v.z() == 1.0f) ++zeniths;
  EXPECT_EQ(zeniths, 1);
  for (const sycl::float3& d : lighting::ambient_rays(2).table.directions)
    EXPECT_FALSE(d.x() == 0.0f && d.y() == 0.0f);
}

TEST(AmbientRays, SphereVerticesAreUnitAndDistinct) {
  const std::vector<sycl::float3> sphere = lighting::geodesic_sphere(3);
  for (size_t i = 0; i < sphere.size(); ++i) {
    const sycl::float3 v = sphere[i];
    EXPECT_NEAR(std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z()), 1.0, 1e-6);
  }
  // The closest pair of a level-3 sphere is far from coincident.
  float closest = 2.0f;
  for (size_t i = 0; i < sphere.size(); ++i)
    for (size_t j = i + 1; j < sphere.size(); ++j) {
      const sycl::float3 d = sphere[i] - sphere[j];
      closest = std::min(closest, std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z()));
    }
  EXPECT_GT(closest, 0.05f);
}

}  // namespace
