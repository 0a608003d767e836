// The particle walk on small hand-made height maps.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "device/hash_random.hpp"
#include "erosion_harness.hpp"

namespace {

using namespace erosion_test;

pe::Particle spawned(float x, float y) {
  pe::Particle p{};
  p.position = sycl::float2(x, y);
  p.surface = pe::unset_surface;
  return p;
}

enum class Terrain { flat, ramp, vee, shelf };

// rows x cols map: ramp falls towards +x, vee has its floor at column 4,
// shelf is flat up to column 4 and rises beyond.
std::vector<float> terrain(Terrain kind, std::size_t rows, std::size_t cols) {
  std::vector<float> map(rows * cols);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < cols; ++x) {
      const float c = static_cast<float>(x);
      float v = 0.0f;
      switch (kind) {
        case Terrain::flat: v = 0.0f; break;
        case Terrain::ramp: v = -c; break;
        case Terrain::vee: v = std::fabs(c - 4.0f); break;
        case Terrain::shelf: v = std::max(c - 4.0f, 0.0f); break;
      }
      map[y * cols + x] = v;
    }
  }
  return map;
}

struct Pass {
  std::vector<pe::Particle> particles;
  std::vector<float> visits;
  uint32_t walking_on = 0;
  std::vector<uint32_t> next;
  float total_visits() const { return std::accumulate(visits.begin(), visits.end(), 0.0f); }
};

class ErosionWalk : public ::testing::Test {
 protected:
  static constexpr std::size_t rows = 16;
  static constexpr std::size_t cols = 16;
  Harness harness{erosion_defaults(cols, rows)};

  Pass run(std::vector<pe::Particle> particles, const std::vector<float>& map,
           std::size_t map_rows = rows, std::size_t map_cols = cols,
           std::vector<float> visits = {}) {
    Pass out;
    const sycl::range<1> n(particles.size());
    std::vector<uint32_t> list(particles.size());
    std::iota(list.begin(), list.end(), 0u);
    if (visits.empty()) visits.assign(map_rows * map_cols, 0.0f);
    {
      sycl::buffer<pe::Particle, 1> records{particles.data(), n};
      sycl::buffer<uint32_t, 1> current{list.data(), n};
      sycl::buffer<uint32_t, 1> next{n};
      sycl::buffer<uint32_t, 1> counter{sycl::range<1>(1)};
      {
        sycl::host_accessor c{counter, sycl::write_only};
        c[0] = 0;
      }
      auto height = make_buffer(map_rows, map_cols, map);
      auto flow = make_buffer(map_rows, map_cols, visits);
      harness.node->flow(records, current, next, counter, n, height, flow);
      out.visits = read_back(flow);
      sycl::host_accessor c{counter, sycl::read_only};
      out.walking_on = c[0];
      sycl::host_accessor nl{next, sycl::read_only};
      for (uint32_t i = 0; i < out.walking_on; ++i) out.next.push_back(nl[i]);
    }
    out.particles = particles;
    return out;
  }

  float visits_at(const Pass& pass, sycl::float2 p, std::size_t map_cols = cols) {
    return pass.visits[static_cast<std::size_t>(p.y()) * map_cols + static_cast<std::size_t>(p.x())];
  }
};

TEST_F(ErosionWalk, OutsideTheBandStopsWithoutAVisit) {
  pe::Particle p = spawned(0.2f, 8.0f);
  p.total_steps = 3;
  p.pits = 1;
  p.sediment = 0.5f;
  const Pass pass = run({p}, terrain(Terrain::ramp, rows, cols));
  const pe::Particle& q = pass.particles[0];
  EXPECT_TRUE(q.stopped);
  EXPECT_EQ(q.steps, 0);
  EXPECT_EQ(q.total_steps, 3);
  EXPECT_EQ(q.pits, 1);
  EXPECT_EQ(q.sediment, 0.5f);
  EXPECT_EQ(q.surface, pe::unset_surface);
  EXPECT_EQ(q.position.x(), 0.2f);
  EXPECT_EQ(pass.total_visits(), 0.0f);
  EXPECT_EQ(pass.walking_on, 0u);
}

TEST_F(ErosionWalk, ZeroGradientRecordsTheStartOnceAndStops) {
  const Pass pass = run({spawned(5.0f, 5.0f)}, terrain(Terrain::flat, rows, cols));
  const pe::Particle& q = pass.particles[0];
  EXPECT_TRUE(q.stopped);
  EXPECT_FALSE(q.settled);
  EXPECT_EQ(q.steps, 1);
  EXPECT_EQ(q.surface, 0.0f);  // unset surface takes the start height
  EXPECT_EQ(pass.total_visits(), 1.0f);
  EXPECT_EQ(visits_at(pass, sycl::float2(5.0f, 5.0f)), 1.0f);
  EXPECT_EQ(pass.walking_on, 0u);
}

TEST_F(ErosionWalk, LeavingTheBandKeepsTheLastRecordedPoint) {
  // Falls towards +x; the band of 8 columns ends at x = 6.5.
  const Pass pass = run({spawned(5.0f, 8.0f)}, terrain(Terrain::ramp, rows, 8), rows, 8);
  const pe::Particle& q = pass.particles[0];
  EXPECT_TRUE(q.stopped);
  EXPECT_FALSE(q.settled);
  EXPECT_EQ(q.steps, 2);
  EXPECT_FLOAT_EQ(q.position.x(), 6.0f);
  EXPECT_FLOAT_EQ(q.path[1].x(), 6.0f);
  EXPECT_EQ(pass.total_visits(), 2.0f);
  EXPECT_EQ(pass.walking_on, 0u);
}

TEST_F(ErosionWalk, ElevenStepsRecordTwelvePointsAndWalkOn) {
  const std::size_t wide = 64;
  pe::Particle p = spawned(2.0f, 8.0f);
  p.surface = 3.0f;  // a surface already carried is kept
  const Pass pass = run({p}, terrain(Terrain::ramp, rows, wide), rows, wide);
  const pe::Particle& q = pass.particles[0];
  EXPECT_FALSE(q.stopped);
  EXPECT_FALSE(q.settled);
  EXPECT_EQ(q.steps, 12);
  EXPECT_EQ(q.total_steps, 12);
  EXPECT_EQ(q.surface, 3.0f);
  EXPECT_EQ(q.prior_surface, -1.5f);  // start height of the ramp at x = 2.0
  EXPECT_EQ(q.position.x(), q.path[11].x());
  EXPECT_GT(q.position.x(), 10.0f);
  EXPECT_EQ(pass.total_visits(), 12.0f);
  ASSERT_EQ(pass.walking_on, 1u);
  EXPECT_EQ(pass.next[0], 0u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(q.deltas[i], 0.0f);
}

TEST_F(ErosionWalk, DirectionBlendsDownhillInertiaAndTheNextTableEntry) {
  // On the ramp every gradient is (-1, 0), so each step goes along
  // normalise(0.5 d + 0.25 t - g / |g|), t being the table entry after the
  // index has advanced for that step.
  const std::size_t wide = 64;
  pe::Particle start = spawned(2.0f, 8.0f);
  start.direction_index = 29;  // wraps past 31 during the pass
  const Pass pass = run({start}, terrain(Terrain::ramp, rows, wide), rows, wide);
  const pe::Particle& q = pass.particles[0];
  ASSERT_EQ(q.steps, 12);
  EXPECT_EQ(q.direction_index, (29 + 11) % 32);

  std::vector<sycl::float2> table(32);
  {
    sycl::host_accessor a{harness.node->directions, sycl::read_only};
    for (int i = 0; i < 32; ++i) table[i] = a[i];
  }
  sycl::float2 p = start.position;
  sycl::float2 d(1.0f, 0.0f);
  int index = 29;
  for (int i = 0; i < 12; ++i) {
    EXPECT_FLOAT_EQ(q.path[i].x(), p.x()) << "point " << i;
    EXPECT_FLOAT_EQ(q.path[i].y(), p.y()) << "point " << i;
    p = p + d;
    index = (index + 1) % 32;
    d = sycl::normalize(0.5f * d + 0.25f * table[index] + sycl::float2(1.0f, 0.0f));
  }
}

TEST_F(ErosionWalk, UphillStepsSettleByLifeAndPitCount) {
  // From x = 3.6 the particle crosses the floor of the vee at 4.5 and turns
  // back uphill. Early in its life or with four earlier pits that settles it
  // at once. With three pits it turns downhill again, and the direction it
  // takes after the climb carries inertia 15: it keeps its course across the
  // floor and settles on the far slope (its last rise ends above height 1).
  struct Case {
    int32_t total_steps, pits;
    int32_t expected_steps, expected_pits;
  };
  const Case cases[] = {{0, 0, 2, 1}, {20, 4, 2, 5}, {20, 3, 4, 5}};
  for (const Case& c : cases) {
    pe::Particle p = spawned(3.6f, 8.0f);
    p.total_steps = c.total_steps;
    p.pits = c.pits;
    const Pass pass = run({p}, terrain(Terrain::vee, rows, cols));
    const pe::Particle& q = pass.particles[0];
    SCOPED_TRACE(::testing::Message() << "pits " << c.pits << " total " << c.total_steps);
    EXPECT_TRUE(q.settled);
    EXPECT_TRUE(q.stopped);
    EXPECT_EQ(q.steps, c.expected_steps);
    EXPECT_EQ(q.pits, c.expected_pits);
    EXPECT_EQ(q.total_steps, c.total_steps + c.expected_steps);
    const int last = c.expected_steps - 1;
    EXPECT_EQ(q.position.x(), q.path[last].x());
    EXPECT_GT(q.deltas[last], 0.0f);
    EXPECT_FLOAT_EQ(q.path[1].x(), 4.6f);
    if (c.expected_steps == 4) {
      EXPECT_GT(q.heights[3], 1.0f);
    }
    EXPECT_EQ(pass.total_visits(), static_cast<float>(c.expected_steps));
    EXPECT_EQ(pass.walking_on, 0u);
  }
  // The rise is recorded at the point before the climb: its height becomes the higher one.
  pe::Particle p = spawned(3.6f, 8.0f);
  const pe::Particle q = run({p}, terrain(Terrain::vee, rows, cols)).particles[0];
  EXPECT_NEAR(q.heights[1] - q.deltas[1], 0.1f, 1e-6f);
}

TEST_F(ErosionWalk, LevelStepCountsAsUphill) {
  // From x = 4.0 on the vee (height 0.5, falling towards +x) the first step
  // lands on x = 5.0, height 0.5 again: a level step, which settles a particle
  // this early in its life with a rise of 0.
  const Pass pass = run({spawned(4.0f, 8.0f)}, terrain(Terrain::vee, rows, cols));
  const pe::Particle& q = pass.particles[0];
  EXPECT_TRUE(q.settled);
  EXPECT_TRUE(q.stopped);
  EXPECT_EQ(q.steps, 1);
  EXPECT_EQ(q.pits, 1);
  EXPECT_EQ(q.heights[0], 0.5f);
  EXPECT_EQ(q.deltas[0], 0.0f);
  EXPECT_EQ(q.position.x(), 4.0f);
  EXPECT_EQ(pass.total_visits(), 1.0f);
  EXPECT_EQ(pass.walking_on, 0u);
}

TEST_F(ErosionWalk, DownhillOntoAFlatPointWalksOnOnceMore) {
  const std::vector<float> map = terrain(Terrain::shelf, rows, cols);
  const Pass first = run({spawned(5.2f, 8.0f)}, map);
  const pe::Particle& q = first.particles[0];
  EXPECT_FALSE(q.stopped);
  EXPECT_EQ(q.steps, 2);
  EXPECT_FLOAT_EQ(q.position.x(), 4.2f);
  ASSERT_EQ(first.walking_on, 1u);

  // The next pass records the same point again and stops there.
  const Pass second = run({q}, map, rows, cols, first.visits);
  const pe::Particle& r = second.particles[0];
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(r.total_steps, 3);
  EXPECT_EQ(visits_at(second, sycl::float2(4.2f, 8.0f)), 2.0f);
  EXPECT_EQ(second.total_visits(), 3.0f);
  EXPECT_EQ(second.walking_on, 0u);
}

TEST_F(ErosionWalk, OnlyParticlesThatWalkOnAreListed) {
  const std::size_t wide = 64;
  std::vector<pe::Particle> particles = {spawned(2.0f, 4.0f), spawned(0.1f, 4.0f),
                                         spawned(2.0f, 10.0f), spawned(62.9f, 3.0f),
                                         spawned(2.0f, 12.0f)};
  const Pass pass = run(particles, terrain(Terrain::ramp, rows, wide), rows, wide);
  ASSERT_EQ(pass.walking_on, 3u);
  std::vector<uint32_t> listed = pass.next;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<uint32_t>{0u, 2u, 4u}));
}

}  // namespace

namespace {

using namespace erosion_test;

// Spawns on flat levels: every particle stops where it starts, so the flow
// map shows exactly where each one was placed.
TEST(ErosionSpawn, PlacementAndAcceptanceFollowTheSeededHashes) {
  // The wide level spawns 128 particles an iteration: two chunks of spawn
  // numbers listed into 64 row bands.
  struct Level {
    std::size_t cols, rows;
  };
  for (const Level size : {Level{16, 16}, Level{256, 128}}) {
    const std::vector<float> half(size.cols * size.rows, 0.5f);
    const uint32_t per_iteration = static_cast<uint32_t>(size.cols * size.rows / 256);
    for (const bool with_map : {false, true}) {
      for (const uint32_t seed : {0u, 1u, 7u, 1234u, 0x9e3779b9u, 0xffffffffu}) {
        SCOPED_TRACE(::testing::Message() << size.cols << "x" << size.rows
                                          << (with_map ? " map " : " uniform ") << seed);
        pe::Parameters p =
            erosion_defaults(static_cast<int32_t>(size.cols), static_cast<int32_t>(size.rows));
        p.seed = seed;
        p.duration = 3.0f;
        p.shaping_strength = 0.0f;
        p.strength = 0.0f;  // nothing carved: later spawns see the same flat level
        p.strength_blend = 0.0f;
        Harness h(p, with_map ? half.data() : nullptr);
        pe::ParallelErosion& node = *h.node;
        node.context.use_seed_probability = with_map;
        node.context.fraction = 1.0f;  // a full share: duration iterations
        node.context.run_index = 0;
        node.erode_level(&node.finest_level);

        const float width = static_cast<float>(size.cols);
        const float height = static_cast<float>(size.rows);
        std::vector<float> expected(size.cols * size.rows, 0.0f);
        for (uint32_t k = 0; k < 3 * per_iteration; ++k) {
          HashRandom place(seed * 111143u + k);
          const float x = place.next_float() * width;
          const float y = place.next_float() * height;
          HashRandom accept(seed * 111187u + k);
          const bool accepted = !with_map || 0.5f > accept.next_float();
          const bool inside = x >= 0.5f && y >= 0.5f && x < width - 1.5f && y < height - 1.5f;
          if (accepted && inside) expected[std::size_t(y) * size.cols + std::size_t(x)] += 1.0f;
        }
        EXPECT_EQ(read_back(node.finest_level.flow_map), expected);
      }
    }
  }
}

}  // namespace
