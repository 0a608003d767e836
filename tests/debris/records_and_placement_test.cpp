// Record layouts, the random sequences and rock placement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "debris_test_support.hpp"

namespace {

using debris_test::parameters;

// Pins the byte layout of the records, so that moving, adding or resizing a field shows up here
// and not as wrong values read by code that relies on the offsets.
TEST(DebrisRecords, SizesAndOffsets) {
  struct Case {
    const char* field;
    std::size_t actual, expected;
  };
  // Some numbers include padding: render_all is one byte at 36, and the next field starts at 40.
  // ParticleSim is aligned to 16, so its size is a multiple of 16. SharpRock is five planes of
  // three floats, 5 x 12 = 60 bytes.
  const Case cases[] = {
      {"sizeof Parameters", sizeof(debris::Parameters), 48},
      {"resolution", offsetof(DebrisParameters, resolution), 0},
      {"world_size", offsetof(DebrisParameters, world_size), 4},
      {"height_scale", offsetof(DebrisParameters, height_scale), 8},
      {"particle_count", offsetof(DebrisParameters, particle_count), 12},
      {"max_size", offsetof(DebrisParameters, max_size), 16},
      {"min_size", offsetof(DebrisParameters, min_size), 20},
      {"friction", offsetof(DebrisParameters, friction), 24},
      {"bounce", offsetof(DebrisParameters, bounce), 28},
      {"reserved", offsetof(DebrisParameters, reserved), 32},
      {"render_all", offsetof(DebrisParameters, render_all), 36},
      {"sizeof render_all", sizeof(DebrisParameters::render_all), 1},
      {"size_distribution", offsetof(DebrisParameters, size_distribution), 40},
      {"seed", offsetof(DebrisParameters, seed), 44},
      {"sizeof GlobalContext", sizeof(debris::GlobalContext), 68},
      {"cells_per_unit", offsetof(debris::GlobalContext, cells_per_unit), 48},
      {"time_step", offsetof(debris::GlobalContext, time_step), 64},
      {"sizeof ParticlePos", sizeof(debris::ParticlePos), 16},
      {"sizeof ParticleSim", sizeof(debris::ParticleSim), 48},
      {"alignof ParticleSim", alignof(debris::ParticleSim), 16},
      {"surface_velocity", offsetof(debris::ParticleSim, surface_velocity), 16},
      {"active", offsetof(debris::ParticleSim, active), 32},
      {"sizeof ParticleRen", sizeof(debris::ParticleRen), 64},
      {"cell_position", offsetof(debris::ParticleRen, cell_position), 8},
      {"work_count", offsetof(debris::ParticleRen, work_count), 28},
      {"gradient", offsetof(debris::ParticleRen, gradient), 48},
      {"base_height", offsetof(debris::ParticleRen, base_height), 60},
      {"sizeof SharpRock", sizeof(debris::SharpRock), 60},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

// 512 cells over 256 units give 2 cells a unit and half a unit a cell. These values are exact in
// binary, so the test can ask for equality.
TEST(DebrisRecords, ContextValues) {
  debris::Parameters p = parameters(512, 256.0f);
  p.height_scale = 3.0f;
  const debris::GlobalContext c = debris::make_context(p);
  EXPECT_EQ(c.cells_per_unit, 2.0f);
  EXPECT_EQ(c.units_per_cell, 0.5f);
  EXPECT_EQ(c.slope_scale, 3.0f);  // (512 * 0.5) * 3 / 256
  EXPECT_EQ(c.gravity, 9.81f);
  EXPECT_EQ(c.time_step, 0.03f);
}

// Seed 0 is used as it is for the warp textures, and the two textures still get different seeds.
// The texel checks further down use the same 32 and 419.
TEST(DebrisRandom, WarpSeedsOfSeedZero) {
  EXPECT_EQ(debris::warp_seed(0, debris::warp1_mask, debris::warp1_modulus), 32u);
  EXPECT_EQ(debris::warp_seed(0, debris::warp2_mask, debris::warp2_modulus), 419u);
}

TEST(DebrisRandom, BatchValuesHave31BitsAndFollowTheCallSequence) {
  uint32_t state = 1;
  // The call advances the state it is given and returns a value derived from the new state, so
  // both are checked. From 1, the shifts by 13, 17 and 5 give 0x2001, 0x2001 and 0x42021.
  const uint32_t first = debris::next_batch_value(state);
  // xorshift(1) = 0x42021, then (x * 625341313 - 1) & 0x7fffffff.
  EXPECT_EQ(state, 0x42021u);
  // The product wraps modulo 2^32 on purpose, which unsigned arithmetic defines. The mask then
  // clears the top bit.
  EXPECT_EQ(first, (0x42021u * 625341313u - 1u) & 0x7fffffffu);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(debris::next_batch_value(state) >> 31, 0u);
}

// Slot 0 with batch value 1. The world is 100 units wide, so x = 80.4202 comes from a random
// fraction of 0.804202. The size 3.93284 lies 73.3 % of the way from 1 to 5.
TEST(DebrisPlacement, WorkedExample) {
  debris::Parameters p = parameters(64, 100.0f);
  p.min_size = 1.0f;
  p.max_size = 5.0f;
  const debris::PlacedRock uniform = debris::place_rock(0, 1, p);
  EXPECT_EQ(uniform.seed, 1781898166u);
  EXPECT_NEAR(uniform.x, 80.4202f, 1e-4f);
  EXPECT_NEAR(uniform.y, 40.1032f, 1e-4f);
  EXPECT_NEAR(uniform.size, 3.93284f, 1e-5f);
  // The relative size is measured against the largest size and not within the range, so here it is
  // about 0.787.
  EXPECT_FLOAT_EQ(uniform.relative_size, uniform.size / 5.0f);
  p.size_distribution = 7;  // any nonzero value
  const debris::PlacedRock skewed = debris::place_rock(0, 1, p);
  EXPECT_NEAR(skewed.size, 1.01078f, 1e-5f);
  // The distribution changes the size alone. Position and seed must stay equal to the bit, so it
  // must not shift the sequence of random draws.
  EXPECT_EQ(skewed.x, uniform.x);
  EXPECT_EQ(skewed.seed, uniform.seed);
}

TEST(DebrisPlacement, SlotHashEqualToTheBatchValueStartsFromTheReplacement) {
  // Slot 0 hashes to 0x50C5D1F: the start state would be 0.
  const debris::Parameters p = parameters(64, 100.0f);
  // A xorshift generator that starts at 0 stays at 0, so without the replacement the draws of this
  // rock would all be the same.
  const debris::PlacedRock rock = debris::place_rock(0, 0x50C5D1Fu, p);
  // Repeats the first draw by hand: one step from the replacement state, turned into a fraction
  // and scaled by the world size, is x.
  uint32_t s = 0xA2351342u;
  xorshift32(s);
  EXPECT_EQ(rock.x, unit_float(s) * 100.0f);
}

TEST(DebrisPlacement, SizesStayInRangeAndSeedsHave31Bits) {
  struct Case {
    float min_size, max_size;
    uint32_t distribution;
  };
  // Both distributions, each also with equal smallest and largest size, where the range has no
  // width.
  const Case cases[] = {{1.0f, 5.0f, 0}, {1.0f, 5.0f, 1}, {2.0f, 2.0f, 0}, {2.0f, 2.0f, 1}};
  for (const Case& c : cases) {
    debris::Parameters p = parameters(64, 10.0f);
    p.min_size = c.min_size;
    p.max_size = c.max_size;
    p.size_distribution = c.distribution;
    int small = 0;
    for (uint32_t slot = 0; slot < 1024; ++slot) {
      const debris::PlacedRock r = debris::place_rock(slot, 12345, p);
      EXPECT_GE(r.size, c.min_size);
      EXPECT_LE(r.size, c.max_size);
      EXPECT_GE(r.x, 0.0f);
      EXPECT_LE(r.x, 10.0f);
      EXPECT_EQ(r.seed >> 31, 0u);
      if (c.min_size == c.max_size) {
        // With no width the size must be exact, not just close, whatever the random draw was.
        EXPECT_EQ(r.size, c.min_size);
        EXPECT_EQ(r.relative_size, 1.0f);
      }
      // For sizes 1 to 5 the limit is 1.016. With equal sizes the limit is 0 and each rock counts
      // as small, which is why the check below leaves those cases out.
      if ((r.size - c.min_size) <= 0.004f * (c.max_size - c.min_size)) ++small;
    }
    // The skewed distribution puts about half of the rocks within 0.4 % of
    // the smallest size; the uniform one about 0.4 %.
    if (c.min_size != c.max_size) {
      // Of 1024 rocks, the skewed distribution should give about 512 small ones and the uniform
      // one about 4. The limits of 400 and 20 leave wide room for chance.
      if (c.distribution != 0) {
        EXPECT_GT(small, 400);
      } else {
        EXPECT_LT(small, 20);
      }
    }
  }
}

TEST(DebrisWarpNoise, MatchesADoublePrecisionEvaluation) {
  // Gradient noise is zero at whole coordinates, because the offset to the nearest lattice point
  // is zero there. Negative coordinates are included since rounding down and cutting off differ
  // below zero.
  for (float x = -3.0f; x <= 3.0f; x += 1.0f) {
    for (float y = -3.0f; y <= 3.0f; y += 1.0f) {
      EXPECT_EQ(debris::perlin_noise(sycl::float2(x, y)), 0.0f) << x << ", " << y;
    }
  }
  // Values from an independent double-precision evaluation of the same
  // noise (mod-289 permutation, ring gradients, quintic fade, times 2.3).
  struct Point {
    float x, y;
    double noise;
  };
  const Point points[] = {{0.5f, 0.5f, 0.3910856472897289},
                          {1.25f, 2.75f, 0.2515133834850572},
                          {-3.3f, 7.9f, 0.11833857443444909},
                          {100.6f, -0.2f, 0.6924784569323605}};
  for (const Point& p : points) {
    // The tolerance covers float rounding against the double reference.
    EXPECT_NEAR(debris::perlin_noise(sycl::float2(p.x, p.y)), p.noise, 2e-5) << p.x << ", " << p.y;
  }
  struct Texel {
    uint32_t x, y, seed;
    double value;
  };
  // Texel (0, 0): octave 0 samples the origin and adds nothing.
  const Texel texels[] = {{0, 0, 32, -0.30949079038591465},
                          {5, 9, 419, 0.6024156097282193},
                          {255, 511, 32, 0.08749237108163799}};
  for (const Texel& t : texels) {
    // The tolerance is wider than for a single noise value because a texel adds up several
    // octaves, each with its own rounding.
    EXPECT_NEAR(debris::warp_texel(t.x, t.y, t.seed, 256.0f), t.value, 5e-5) << t.x << ", " << t.y;
  }
}

}  // namespace
