// StampInstancer_Populate: base heights, stamping by maximum, ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/recording_callbacks.hpp"
#include "patterns/stamp_instancer.hpp"
#include "support/cpu_queue.hpp"
#include "vantor/patterns.h"

namespace {

using stamp_instancer::Instance;
using stamp_instancer::Parameters;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Scene {
  Parameters p{};
  std::vector<float> heights, ids, stamps;
  std::vector<Instance> instances;

  // w x h terrain at `ground`, tiles of fw x fh stacked vertically.
  Scene(int w, int h, int fw, int fh, int tiles, float ground = 0.0f) {
    p.width = w;
    p.height = h;
    p.stamp_width = fw;
    p.stamp_height = fh * tiles;
    p.footprint_width = fw;
    p.footprint_height = fh;
    heights.assign(std::size_t(w) * h, ground);
    ids.assign(heights.size(), -1.0f);
    stamps.assign(std::size_t(fw) * fh * tiles, 1.0f);
  }
  void place(float x, float y, std::uint32_t tile = 0) { instances.push_back({{x, y}, tile, 0.0f}); }
  float height(int x, int y) const { return heights[std::size_t(y) * p.width + x]; }
  float id(int x, int y) const { return ids[std::size_t(y) * p.width + x]; }

  int run(void* queue) {
    p.instance_count = static_cast<std::int32_t>(instances.size());
    const HostCallbacks table = TableA::table();
    return StampInstancer_Populate(queue, heights.data(), ids.data(), stamps.data(),
                                   instances.empty() ? nullptr : instances.data(), &p, &table);
  }
};

class StampInstancer : public ::testing::Test {
 protected:
  void SetUp() override { TableA::log.clear(); }
  CpuQueue queue;
};

TEST(StampInstancerIds, HashOfTheInstanceIndex) {
  EXPECT_NEAR(stamp_instancer::instance_id_value(0), 0.788768f, 1e-6f);
  EXPECT_NEAR(stamp_instancer::instance_id_value(1), 0.353401f, 1e-6f);
  EXPECT_NEAR(stamp_instancer::instance_id_value(2), 0.706803f, 1e-6f);
}

// Each refusal names what it refused in one log_error line, calls nothing
// else and leaves the images alone.
TEST_F(StampInstancer, BadRecordsAndPointersAnswer3WithOneErrorLine) {
  // One stampable instance; a case breaks one argument.
  struct Call {
    Scene s{8, 8, 2, 2, 1};
    void* queue;
    float* heights = s.heights.data();
    float* ids = s.ids.data();
    float* stamps = s.stamps.data();
    Instance* instances = nullptr;
    const Parameters* record = &s.p;
  };
  struct Case {
    const char* named;  // what the message names
    void (*change)(Call&);
  };
  const Case cases[] = {
      {"instance_count", [](Call& c) { c.s.p.instance_count = -1; }},
      {"footprint", [](Call& c) { c.s.p.footprint_width = -3; }},
      {"stamp", [](Call& c) { c.s.p.stamp_height = -1; }},
      {"width", [](Call& c) { c.s.p.width = 0; }},
      {"footprint_width x footprint_height", [](Call& c) { c.s.p.footprint_width = c.s.p.footprint_height = 46341; }},
      {"queue", [](Call& c) { c.queue = nullptr; }},
      {"heights", [](Call& c) { c.heights = nullptr; }},
      {"ids", [](Call& c) { c.ids = nullptr; }},
      {"stamps", [](Call& c) { c.stamps = nullptr; }},
      {"instances", [](Call& c) { c.instances = nullptr; }},
      {"parameters", [](Call& c) { c.record = nullptr; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.named);
    TableA::log.clear();
    Call c{.queue = queue.handle()};
    c.s.place(4.0f, 4.0f);
    c.s.p.instance_count = 1;
    c.instances = c.s.instances.data();
    k.change(c);
    const HostCallbacks table = TableA::table();
    EXPECT_EQ(StampInstancer_Populate(c.queue, c.heights, c.ids, c.stamps, c.instances, c.record, &table), 3);
    ASSERT_EQ(TableA::log.errors.size(), 1u);
    EXPECT_EQ(TableA::log.errors[0].rfind("Error: ", 0), 0u) << TableA::log.errors[0];
    EXPECT_NE(TableA::log.errors[0].find(k.named), std::string::npos) << TableA::log.errors[0];
    EXPECT_EQ(TableA::log.total_calls(), 1u);
    for (float h : c.s.heights) EXPECT_EQ(h, 0.0f);
    for (float id : c.s.ids) EXPECT_EQ(id, -1.0f);
  }
}

TEST_F(StampInstancer, NoInstancesChangeNothing) {
  Scene s(8, 8, 2, 2, 1, 0.5f);
  ASSERT_EQ(s.run(queue.handle()), 0);
  for (float h : s.heights) EXPECT_EQ(h, 0.5f);
  for (float id : s.ids) EXPECT_EQ(id, -1.0f);
  EXPECT_TRUE(TableA::log.progress.empty());
  EXPECT_EQ(TableA::log.reserved.size(), 1u);
}

TEST_F(StampInstancer, TileLandsCentredOnTheInstancePixel) {
  // 3 x 3 tile of 1..9 at (4.5, 2.5): its centre cell lands on pixel (4, 2).
  Scene s(8, 6, 3, 3, 1, 0.0f);
  for (int i = 0; i < 9; ++i) s.stamps[i] = float(i + 1);
  s.place(4.5f, 2.5f);
  ASSERT_EQ(s.run(queue.handle()), 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 3 && x <= 5 && y >= 1 && y <= 3;
      EXPECT_EQ(s.height(x, y), inside ? float((y - 1) * 3 + (x - 3) + 1) : 0.0f) << x << "," << y;
      EXPECT_EQ(s.id(x, y), inside ? stamp_instancer::instance_id_value(0) : -1.0f) << x << "," << y;
    }
  EXPECT_EQ(s.instances[0].base, 0.0f);  // in place on the CPU: the base reaches the host
}

TEST_F(StampInstancer, BaseIsBilinearWithClampedCorners) {
  // Terrain rising by 1 per column; base read back from the in-place records.
  struct Case {
    float x, y, base;
  };
  const Case cases[] = {
      {2.5f, 1.5f, 2.0f},   // pixel centre: exactly that pixel
      {3.0f, 1.5f, 2.5f},   // halfway between two columns
      {0.25f, 1.5f, -0.25f},  // left of the first centre: extrapolated
      {-3.0f, 1.5f, 0.0f},  // far left: the border column
      {9.0f, 1.5f, 5.0f},   // far right: the border column
  };
  for (const Case& c : cases) {
    Scene s(6, 4, 1, 1, 1);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) s.heights[y * 6 + x] = float(x);
    s.place(c.x, c.y);
    ASSERT_EQ(s.run(queue.handle()), 0);
    EXPECT_FLOAT_EQ(s.instances[0].base, c.base) << c.x;
  }
}

TEST_F(StampInstancer, ZeroTileValuesAreTransparentAndNegativeOnesCanWin) {
  // Base 5 (the centre of pixel 1); the tile's cells land on pixels 0 and 1.
  Scene s(4, 1, 2, 1, 1);
  s.heights = {-10.0f, 5.0f, -10.0f, -10.0f};
  s.stamps = {-1.0f, 0.0f};
  s.place(1.5f, 0.5f);
  ASSERT_EQ(s.run(queue.handle()), 0);
  EXPECT_EQ(s.heights, (std::vector<float>{4.0f, 5.0f, -10.0f, -10.0f}));
  EXPECT_EQ(s.ids, (std::vector<float>{stamp_instancer::instance_id_value(0), -1.0f, -1.0f, -1.0f}));
}

TEST_F(StampInstancer, FootprintsOutsideTheImageAndBadTilesStampNothing) {
  Scene s(8, 8, 4, 4, 2, 0.0f);
  s.place(0.5f, 0.5f);           // partly outside: only the inside cells
  s.place(1e20f, 3.0f);          // far outside
  s.place(kNaN, 3.0f);           // not a position
  s.place(6.0f, 6.0f, 2);        // tile 2 of 2 does not exist
  ASSERT_EQ(s.run(queue.handle()), 0);
  int raised = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (s.height(x, y) != 0.0f) {
        ++raised;
        EXPECT_TRUE(x <= 1 && y <= 1) << x << "," << y;
      }
  EXPECT_EQ(raised, 4);
}

TEST_F(StampInstancer, OverlapsKeepTheMaximumWhateverTheOrder) {
  // Many overlapping instances with equal and different values: the heights
  // must not depend on the order, and the ids not on how items interleave.
  Scene base(32, 32, 5, 5, 3, 0.0f);
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 25; ++i) base.stamps[t * 25 + i] = float((i * 7 + t * 3) % 4 + 1);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> where(2.0f, 30.0f);
  for (int i = 0; i < 200; ++i) base.place(std::floor(where(random)) + 0.5f, std::floor(where(random)) + 0.5f, i % 3);

  Scene first = base;
  ASSERT_EQ(first.run(queue.handle()), 0);
  Scene again = base;
  ASSERT_EQ(again.run(queue.handle()), 0);
  EXPECT_EQ(again.heights, first.heights);
  EXPECT_EQ(again.ids, first.ids);

  Scene shuffled = base;
  std::shuffle(shuffled.instances.begin(), shuffled.instances.end(), random);
  ASSERT_EQ(shuffled.run(queue.handle()), 0);
  EXPECT_EQ(shuffled.heights, first.heights);

  // Each raised pixel's id belongs to an instance whose value stands there.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      if (first.height(x, y) == 0.0f) continue;
      bool owner = false;
      for (std::uint32_t m = 0; m < first.instances.size() && !owner; ++m) {
        const Instance& in = first.instances[m];
        const int cx = x - int(in.position[0]) + 2, cy = y - int(in.position[1]) + 2;
        if (cx < 0 || cx >= 5 || cy < 0 || cy >= 5) continue;
        owner = base.stamps[in.stamp * 25 + cy * 5 + cx] == first.height(x, y) &&
                stamp_instancer::instance_id_value(m) == first.id(x, y);
      }
      EXPECT_TRUE(owner) << x << "," << y;
    }
}

}  // namespace
