// StampInstancer_Populate: base heights, stamping by maximum, ids.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/recording_callbacks.hpp"
#include "patterns/stamp_instancer.hpp"
#include "support/cpu_queue.hpp"
#include "support/presented_processor.hpp"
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
      // A count promises records even when there is nothing to stamp.
      {"instances", [](Call& c) {
         c.instances = nullptr;
         c.s.p.footprint_width = 0;
         c.s.p.instance_count = 22522;
       }},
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

// Calls with nothing to stamp answer 0 and leave both images as they were.
TEST_F(StampInstancer, NothingToStampChangesNothing) {
  struct Case {
    const char* what;
    void (*change)(Scene&);
  };
  const Case cases[] = {
      {"no instances", [](Scene&) {}},
      {"tiles of no columns", [](Scene& s) {
         s.place(4.0f, 4.0f);
         s.p.footprint_width = 0;
       }},
      {"tiles of no rows", [](Scene& s) {
         s.place(4.0f, 4.0f);
         s.p.footprint_height = 0;
       }},
      {"an empty stamp array", [](Scene& s) {
         s.place(4.0f, 4.0f);
         s.p.stamp_width = s.p.stamp_height = 0;
       }},
      {"every instance beyond an edge", [](Scene& s) {
         s.place(-5.0f, 4.0f);
         s.place(4.0f, 20.0f);
         s.place(1e30f, -1e30f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableA::log.clear();
    Scene s(8, 8, 2, 2, 1, 0.5f);
    c.change(s);
    ASSERT_EQ(s.run(queue.handle()), 0);
    for (float h : s.heights) EXPECT_EQ(h, 0.5f);
    for (float id : s.ids) EXPECT_EQ(id, -1.0f);
    EXPECT_TRUE(TableA::log.errors.empty());
    EXPECT_TRUE(TableA::log.progress.empty());
    EXPECT_EQ(TableA::log.reserved.size(), 1u);
  }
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


// One pixel of terrain 2 beside terrain 0; each instance stands at x = 1, so
// its base is 1 and its 1 x 1 tile (its own tile index) lands on the pixel of
// terrain 2: a tile value t stamps t + 1 there.
TEST_F(StampInstancer, OfEqualValuesTheHighestIndexStandsAndTheTerrainKeepsItsId) {
  struct Case {
    const char* what;
    std::vector<float> tiles;  // instance m uses tile m
    float height;
    int winner;  // -1: the incoming id stays
  };
  const Case cases[] = {
      {"a value equal to the terrain raises nothing", {1.0f}, 2.0f, -1},
      {"equal values: the highest index", {2.0f, 2.0f, 2.0f}, 3.0f, 2},
      {"a higher value of a lower index", {3.0f, 2.0f}, 4.0f, 0},
      {"equal maxima with a lower value between", {3.0f, 1.0f, 3.0f, 2.0f}, 4.0f, 2},
      {"the maximum in the middle", {1.0f, 2.0f, 1.0f}, 3.0f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(2, 1, 1, 1, int(c.tiles.size()));
    s.heights = {0.0f, 2.0f};
    s.stamps = c.tiles;
    for (std::uint32_t m = 0; m < c.tiles.size(); ++m) s.place(1.0f, 0.5f, m);
    ASSERT_EQ(s.run(queue.handle()), 0);
    EXPECT_EQ(s.heights, (std::vector<float>{0.0f, c.height}));
    const float id = c.winner < 0 ? -1.0f : stamp_instancer::instance_id_value(std::uint32_t(c.winner));
    EXPECT_EQ(s.ids, (std::vector<float>{-1.0f, id}));
  }
}

// What each pixel must hold, found pixel by pixel: the largest stamped value
// over the terrain, and the highest index among the instances giving it.
// Bases are read back from the in-place records.
void expect_stamped_pixel_by_pixel(const Scene& before, const Scene& after) {
  const Parameters& p = before.p;
  const int fw = p.footprint_width, fh = p.footprint_height;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      float best = before.height(x, y), id = before.id(x, y);
      for (std::uint32_t m = 0; m < after.instances.size(); ++m) {
        const Instance& in = after.instances[m];
        const int cx = x - int(std::trunc(in.position[0])) + fw / 2;
        const int cy = y - int(std::trunc(in.position[1])) + fh / 2;
        if (cx < 0 || cx >= fw || cy < 0 || cy >= fh) continue;
        const float tile = before.stamps[std::size_t(in.stamp) * fw * fh + std::size_t(cy) * fw + cx];
        const float value = (tile == 0.0f ? -99999.0f : tile) + in.base;
        if (value > before.height(x, y) && value >= best) {
          best = value;
          id = stamp_instancer::instance_id_value(m);
        }
      }
      ASSERT_EQ(after.height(x, y), best) << x << "," << y;
      ASSERT_EQ(after.id(x, y), id) << x << "," << y;
    }
}

// Images of several bands (32 rows) and slabs (1024 columns), with instances
// across band and slab boundaries and over the image edges, compared pixel by
// pixel with the plainest rule and between 1 and 8 threads.
TEST_F(StampInstancer, BandsAndSlabsStampLikeOnePassAtAnyThreadCount) {
  struct Case {
    const char* what;
    int w, h, fw, fh;
    std::vector<std::array<float, 2>> at;  // positions; tiles taken in turn
    int random_instances;                  // further ones anywhere on the image
  };
  const Case cases[] = {
      {"overlaps across band boundaries", 40, 100, 5, 5,
       {{10.5f, 31.5f}, {11.5f, 32.5f}, {10.5f, 33.5f}, {12.5f, 63.5f}, {12.5f, 64.5f}, {12.5f, 62.0f}}, 0},
      {"footprints over every edge", 140, 70, 7, 7,
       {{0.5f, 0.5f}, {139.5f, 0.5f}, {0.5f, 69.5f}, {139.5f, 69.5f}, {-2.0f, 35.0f}, {142.0f, 35.0f},
        {70.0f, -3.5f}, {70.0f, 72.5f}, {127.5f, 31.5f}, {128.5f, 32.5f}},
       0},
      {"tiles taller than a band", 50, 110, 9, 45, {{20.5f, 40.5f}, {22.5f, 50.5f}, {21.5f, 95.5f}, {5.0f, 5.0f}}, 0},
      {"many overlaps in one slab", 300, 100, 6, 5, {}, 400},
      {"overlaps across slab boundaries", 2100, 40, 7, 6,
       {{1023.5f, 10.5f}, {1024.5f, 11.5f}, {1021.0f, 31.5f}, {2047.5f, 32.5f}, {2049.0f, 20.0f}}, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene before(c.w, c.h, c.fw, c.fh, 3);
    // Uneven terrain and tiles of few distinct values (many equal stamped
    // values), one zero cell each.
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) before.heights[std::size_t(y) * c.w + x] = float((x * 3 + y * 5) % 4) * 0.25f;
    for (std::size_t i = 0; i < before.stamps.size(); ++i) before.stamps[i] = float(i * 7 % 5) * 0.5f;
    for (std::size_t i = 0; i < c.at.size(); ++i) before.place(c.at[i][0], c.at[i][1], std::uint32_t(i % 3));
    std::mt19937 random(11);
    std::uniform_int_distribution<int> column(-3, c.w + 2), row(-3, c.h + 2);
    for (int i = 0; i < c.random_instances; ++i)
      before.place(float(column(random)) + 0.5f, float(row(random)) + 0.5f, std::uint32_t(i % 3));

    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    Scene one = before;
    ASSERT_EQ(one.run(queue.handle()), 0);
    omp_set_num_threads(8);
    Scene eight = before;
    ASSERT_EQ(eight.run(queue.handle()), 0);
    omp_set_num_threads(saved);
    EXPECT_EQ(std::memcmp(one.heights.data(), eight.heights.data(), one.heights.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(one.ids.data(), eight.ids.data(), one.ids.size() * sizeof(float)), 0);
    before.p.instance_count = std::int32_t(before.instances.size());
    expect_stamped_pixel_by_pixel(before, eight);
  }
}

// The stamping is built once per instruction-set level: every level built
// and offered gives the baseline's heights and ids.
TEST_F(StampInstancer, SameResultsAtEveryInstructionSetLevel) {
  using kernel_variants::InstructionSet;
  Scene before(300, 100, 6, 5, 3);
  for (std::size_t i = 0; i < before.stamps.size(); ++i) before.stamps[i] = float(i * 7 % 5) * 0.5f;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> column(-4.0f, 304.0f), row(-4.0f, 104.0f);
  for (int i = 0; i < 2000; ++i) before.place(column(random), row(random), std::uint32_t(i % 3));
  std::vector<Scene> runs;
  for (const InstructionSet s : {InstructionSet::x86_64, InstructionSet::x86_64_v3, InstructionSet::x86_64_v4}) {
    if (s > kernel_variants::processor_instruction_set() || !kernel_variants::kernels_built_for(s)) continue;
    PresentedProcessor presented(s);
    runs.push_back(before);
    ASSERT_EQ(runs.back().run(queue.handle()), 0);
  }
  for (const Scene& other : runs) {
    EXPECT_EQ(std::memcmp(runs[0].heights.data(), other.heights.data(), other.heights.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(runs[0].ids.data(), other.ids.data(), other.ids.size() * sizeof(float)), 0);
  }
}

// A row is stamped wherever one of its cells rises above the terrain,
// whatever the row's length and the cell's place in it: tile c of a one-row
// footprint rises only in column c, and instance c stamps it onto row c.
TEST_F(StampInstancer, AnyOneCellOfARowRaisesIt) {
  for (int fw = 1; fw <= 40; ++fw) {
    SCOPED_TRACE(fw);
    const int left = 3;
    Scene s(fw + 2 * left, fw, fw, 1, fw);
    std::fill(s.stamps.begin(), s.stamps.end(), 0.0f);
    for (int c = 0; c < fw; ++c) {
      s.stamps[std::size_t(c) * fw + c] = 1.0f;
      s.place(float(left + fw / 2) + 0.5f, float(c) + 0.5f, std::uint32_t(c));
    }
    ASSERT_EQ(s.run(queue.handle()), 0);
    for (int y = 0; y < fw; ++y)
      for (int x = 0; x < s.p.width; ++x) {
        const bool raised = x == left + y;
        ASSERT_EQ(s.height(x, y), raised ? 1.0f : 0.0f) << x << "," << y;
        ASSERT_EQ(s.id(x, y), raised ? stamp_instancer::instance_id_value(std::uint32_t(y)) : -1.0f) << x << "," << y;
      }
  }
}

// Heights and ids are raised in place: 8 bytes a pixel, 4 a stamp float, 16
// an instance, and the band lists (8 bytes an instance, 4 per band its tile
// can reach, 8 a band).
TEST(StampInstancerMemory, EightBytesAPixelAndTheBandLists) {
  Parameters p{100, 100, 4, 8, 4, 8, 0};
  EXPECT_EQ(stamp_instancer::memory_estimate(p), 100u * 100u * 8u + 32u * 4u);
  // 100 rows are 4 bands of 32; a tile of 40 rows reaches at most 3 of them.
  p.footprint_height = 40;
  p.instance_count = 10;
  EXPECT_EQ(stamp_instancer::memory_estimate(p), 100u * 100u * 8u + 32u * 4u + 10u * 16u + 10u * 8u + 30u * 4u + 5u * 8u);
}

}  // namespace
