// One sliding step of a rock: slope window, forces, bounce, move and exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "debris_test_support.hpp"

namespace {

using debris_test::Grid;
using debris_test::parameters;

struct TrailStore {
  uint32_t row, column;
  float value;
};

struct Stepper {
  debris::GlobalContext context;
  Grid heights;
  std::vector<TrailStore> stores;

  Stepper(float friction, float bounce, Grid field)
      : context(make(friction, bounce, static_cast<uint32_t>(field.cols))), heights(std::move(field)) {}

  // 64 x 64 world on an N x N grid: one world unit a cell when N = 64, and a
  // stored height difference of 1 across a cell is a slope of 1.
  static debris::GlobalContext make(float friction, float bounce, uint32_t n) {
    debris::Parameters p = parameters(n, static_cast<float>(n));
    p.friction = friction;
    p.bounce = bounce;
    return debris::make_context(p);
  }

  void step(debris::ParticlePos& pos, debris::ParticleSim& sim) {
    const auto trail = [&](uint32_t row, uint32_t column, float value) { stores.push_back({row, column, value}); };
    debris::simulate_step(pos, sim, context, heights, trail, context.params.world_size / float(context.params.resolution));
  }
};

debris::ParticleSim moving(float vx, float vy) {
  debris::ParticleSim s{};
  s.velocity = sycl::float2(vx, vy);
  s.active = 1;
  return s;
}

Grid plane(uint32_t n, float slope_x) {
  Grid g(n, n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) g.at(x, y) = slope_x * static_cast<float>(x);
  return g;
}

TEST(DebrisSliding, FlatGroundLosesFrictionTimesGravityTimesStepPerStep) {
  struct Case {
    float friction, speed;
  };
  for (const Case c : {Case{1.0f, 2.0f}, Case{0.25f, 1.0f}, Case{0.0f, 3.0f}}) {
    Stepper s(c.friction, 0.5f, Grid(64, 64, 7.0f));
    debris::ParticlePos pos{sycl::float4(10.0f, 20.0f, 0.0f, 1.0f)};
    debris::ParticleSim sim = moving(c.speed * 0.6f, c.speed * 0.8f);
    const double loss = c.friction * 9.81 * 0.03;
    double speed = c.speed, x = 10.0, y = 20.0;
    for (int k = 1; k <= 12; ++k) {
      s.step(pos, sim);
      ASSERT_EQ(s.stores.size(), std::size_t(k));
      EXPECT_NEAR(s.stores.back().value, speed * 0.001, 1e-7);  // the speed at the start of the step
      speed = std::max(0.0, speed - loss);
      x += 0.6 * speed * 0.03;  // one world unit a cell
      y += 0.8 * speed * 0.03;
      EXPECT_NEAR(sycl::length(sim.velocity), speed, 2e-6) << "step " << k;
      EXPECT_NEAR(pos.position.x(), x, 1e-4) << "step " << k;
      EXPECT_NEAR(pos.position.y(), y, 1e-4) << "step " << k;
      EXPECT_EQ(pos.position.z(), 0.0f);
      EXPECT_EQ(pos.position.w(), 1.0f);
      EXPECT_EQ(sim.active, 1);
    }
    if (speed == 0.0) {
      EXPECT_EQ(sycl::length(sim.velocity), 0.0f);  // stops, never reverses
    }
  }
}

TEST(DebrisSliding, RestsWhereTheSlopeIsBelowTheFriction) {
  struct Case {
    float slope, friction;
    bool slides;
  };
  for (const Case c : {Case{0.3f, 0.5f, false}, Case{0.8f, 0.5f, true}, Case{0.0f, 0.0f, false}}) {
    Stepper s(c.friction, 0.5f, plane(64, c.slope));
    debris::ParticlePos pos{sycl::float4(32.0f, 32.0f, 0.0f, 1.0f)};
    debris::ParticleSim sim = moving(0.0f, 0.0f);
    s.step(pos, sim);
    if (c.slides) {
      EXPECT_LT(sim.velocity.x(), 0.0f);  // downhill, in the same step
      EXPECT_LT(pos.position.x(), 32.0f);
    } else {
      EXPECT_EQ(sim.velocity.x(), 0.0f);
      EXPECT_EQ(sim.velocity.y(), 0.0f);
      EXPECT_EQ(pos.position.x(), 32.0f);
      EXPECT_EQ(s.stores.back().value, 0.0f);
    }
  }
}

TEST(DebrisSliding, BounceDampsOrDeflects) {
  // Flat ground, no friction, last direction straight into the surface: d = -1.
  struct Case {
    float bounce, speed_after;
  };
  for (const Case c : {Case{0.0f, 1.0f}, Case{1.0f, 4.0f}, Case{0.5f, 2.5f}}) {
    Stepper s(0.0f, c.bounce, Grid(64, 64, 0.0f));
    debris::ParticlePos pos{sycl::float4(32.0f, 32.0f, 0.0f, 1.0f)};
    debris::ParticleSim sim = moving(4.0f, 0.0f);
    sim.surface_velocity = sycl::float4(0.0f, 0.0f, -3.0f, 9.0f);
    s.step(pos, sim);
    EXPECT_FLOAT_EQ(sim.velocity.x(), c.speed_after) << c.bounce;
    EXPECT_EQ(sim.surface_velocity.w(), 9.0f);  // never written
  }
}

TEST(DebrisSliding, LeavingTheWorldDeactivatesAndInactiveSlotsAreUntouched) {
  Stepper s(0.0f, 0.5f, Grid(64, 64, 0.0f));
  // Exactly on the far edge: still inside; trail and window clamp to N - 1.
  debris::ParticlePos edge{sycl::float4(64.0f, 64.0f, 0.0f, 1.0f)};
  debris::ParticleSim resting = moving(0.0f, 0.0f);
  s.step(edge, resting);
  EXPECT_EQ(resting.active, 1);
  EXPECT_EQ(s.stores.back().row, 63u);
  EXPECT_EQ(s.stores.back().column, 63u);

  debris::ParticlePos pos{sycl::float4(63.9f, 5.0f, 0.0f, 1.0f)};
  debris::ParticleSim sim = moving(10.0f, 0.0f);  // 0.3 cells a step
  s.step(pos, sim);
  EXPECT_EQ(sim.active, 0);
  EXPECT_GT(pos.position.x(), 64.0f);  // the outside position is kept
  const debris::ParticlePos kept_pos = pos;
  const debris::ParticleSim kept_sim = sim;
  const std::size_t stores = s.stores.size();
  s.step(pos, sim);
  EXPECT_EQ(std::memcmp(&pos, &kept_pos, sizeof pos), 0);
  EXPECT_EQ(std::memcmp(&sim, &kept_sim, sizeof sim), 0);
  EXPECT_EQ(s.stores.size(), stores);
}

// The slide stops stepping a rock once a step leaves it bit for bit as it
// was: from there every step must repeat itself, state and trail store.
TEST(DebrisSliding, AStepThatChangesNothingRepeatsForever) {
  // Held by friction on a slope, after sliding in from a push.
  Stepper s(0.5f, 0.5f, plane(64, 0.3f));
  debris::ParticlePos pos{sycl::float4(20.0f, 30.0f, 0.0f, 1.5f)};
  debris::ParticleSim sim = moving(2.0f, 1.0f);
  sim.surface_velocity = sycl::float4(0.0f, 0.0f, 0.0f, 5.0f);
  int steps = 0;
  for (;; ++steps) {
    ASSERT_LT(steps, 1000) << "never came to rest";
    const debris::ParticlePos p0 = pos;
    const debris::ParticleSim s0 = sim;
    s.step(pos, sim);
    if (debris::unchanged_by_step(p0, s0, pos, sim)) break;
  }
  EXPECT_GT(steps, 0);
  const debris::ParticlePos rest_pos = pos;
  const debris::ParticleSim rest_sim = sim;
  const TrailStore last = s.stores.back();
  for (int k = 0; k < 20; ++k) {
    s.step(pos, sim);
    EXPECT_TRUE(debris::unchanged_by_step(rest_pos, rest_sim, pos, sim)) << k;
    EXPECT_EQ(s.stores.back().row, last.row);
    EXPECT_EQ(s.stores.back().column, last.column);
    EXPECT_EQ(std::memcmp(&s.stores.back().value, &last.value, sizeof(float)), 0);
  }
}

// Bits, not float equality: -0 differs from 0 (it can feed a step another
// sign of zero), and a NaN equals itself (the step repeats it exactly).
TEST(DebrisSliding, UnchangedMeansTheSameBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  debris::ParticlePos pos{sycl::float4(20.0f, 30.0f, 0.0f, 1.5f)};
  debris::ParticleSim sim = moving(0.0f, 0.0f);
  sim.surface_velocity = sycl::float4(0.0f, 0.0f, 0.0f, 5.0f);
  struct Case {
    const char* what;
    void (*change)(debris::ParticlePos&, debris::ParticleSim&);
    bool unchanged;
  };
  const Case cases[] = {
      {"nothing", [](debris::ParticlePos&, debris::ParticleSim&) {}, true},
      {"x by one ulp", [](debris::ParticlePos& p, debris::ParticleSim&) { p.position.x() = std::nextafter(20.0f, 21.0f); }, false},
      {"y", [](debris::ParticlePos& p, debris::ParticleSim&) { p.position.y() = 31.0f; }, false},
      {"z to -0", [](debris::ParticlePos& p, debris::ParticleSim&) { p.position.z() = -0.0f; }, false},
      {"size", [](debris::ParticlePos& p, debris::ParticleSim&) { p.position.w() = 1.0f; }, false},
      {"velocity x to -0", [](debris::ParticlePos&, debris::ParticleSim& s) { s.velocity.x() = -0.0f; }, false},
      {"velocity y", [](debris::ParticlePos&, debris::ParticleSim& s) { s.velocity.y() = 1e-30f; }, false},
      {"surface x", [](debris::ParticlePos&, debris::ParticleSim& s) { s.surface_velocity.x() = 1.0f; }, false},
      {"surface y", [](debris::ParticlePos&, debris::ParticleSim& s) { s.surface_velocity.y() = -0.0f; }, false},
      {"surface z", [](debris::ParticlePos&, debris::ParticleSim& s) { s.surface_velocity.z() = 2.0f; }, false},
      {"surface w", [](debris::ParticlePos&, debris::ParticleSim& s) { s.surface_velocity.w() = 6.0f; }, false},
      {"left the world", [](debris::ParticlePos&, debris::ParticleSim& s) { s.active = 0; }, false},
  };
  for (const Case& c : cases) {
    debris::ParticlePos p = pos;
    debris::ParticleSim s = sim;
    c.change(p, s);
    EXPECT_EQ(debris::unchanged_by_step(pos, sim, p, s), c.unchanged) << c.what;
  }
  debris::ParticlePos lost = pos;
  lost.position.x() = nan;
  EXPECT_TRUE(debris::unchanged_by_step(lost, sim, lost, sim));
}

TEST(DebrisSliding, SlopeWindow) {
  const debris::GlobalContext context = Stepper::make(0.5f, 0.5f, 64);
  // A linear field gives its slope, also where the border clamps the window.
  const Grid tilted = plane(64, 0.75f);
  for (float x : {32.0f, 0.5f, 63.5f}) {
    const sycl::float2 g = debris::sample_landscape(context, tilted, sycl::float2(x, 10.0f), 2.0f);
    EXPECT_FLOAT_EQ(g.x(), 0.75f) << x;
    EXPECT_EQ(g.y(), 0.0f);
  }
  // A window without width has no slope across it.
  Grid column(8, 1);
  for (uint32_t y = 0; y < 8; ++y) column.at(0, y) = float(y * y);
  EXPECT_EQ(debris::sample_landscape(context, column, sycl::float2(0.0f, 4.0f), 1.0f).x(), 0.0f);
  // Sizes below 0.501 share the smallest window (radius 2.2515 cells).
  Grid bowl(64, 64);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) bowl.at(x, y) = float(x * x) + 3.0f * float(y);
  const sycl::float2 p(20.3f, 30.7f);
  const sycl::float2 small = debris::sample_landscape(context, bowl, p, 0.01f);
  const sycl::float2 floor = debris::sample_landscape(context, bowl, p, 0.501f);
  EXPECT_EQ(small.x(), floor.x());
  EXPECT_EQ(small.y(), floor.y());
  // x window 18 .. 22: ((22^2 + 22^2) - (18^2 + 18^2)) / 4 * 0.5.
  EXPECT_FLOAT_EQ(small.x(), 40.0f);
}

TEST(DebrisSliding, ProjectOnPlaneKeepsTheSpeed) {
  const sycl::float3 flat = debris::project_on_plane(sycl::float2(3.0f, -4.0f), sycl::float3(0.0f, 0.0f, 1.0f));
  EXPECT_EQ(flat.x(), 3.0f);
  EXPECT_EQ(flat.y(), -4.0f);
  EXPECT_EQ(flat.z(), 0.0f);
  const sycl::float3 n = sycl::normalize(sycl::float3(-1.0f, 0.0f, 1.0f));
  const sycl::float3 up = debris::project_on_plane(sycl::float2(1.0f, 0.0f), n);
  EXPECT_FLOAT_EQ(up.x(), std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(up.z(), std::sqrt(0.5f));
  const sycl::float3 none = debris::project_on_plane(sycl::float2(0.0f, 0.0f), n);
  EXPECT_EQ(sycl::length(none), 0.0f);
}

}  // namespace
