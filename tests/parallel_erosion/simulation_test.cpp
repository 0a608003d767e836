// ParallelErosionSimulation end to end on the CPU device.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "erosion_harness.hpp"
#include "support/guarded_array.hpp"
#include "support/recording_callbacks.hpp"
#include "support/suite_device.hpp"
#include "vantor/parallel_erosion.h"

namespace {

using test_records::erosion_defaults;

// The erosion tests record through their own table instance.
using ErosionTable = RecordingTable<2>;
// One log shared by the callbacks and all tests here. Entries pile up until clear(), so a test
// that runs several cases clears it at the start of each.
CallbackLog& log_ = ErosionTable::log;

HostCallbacks recording_table() { return ErosionTable::table(); }

// Rolling hills with a valley: enough relief for particles to run.
std::vector<float> hills(int width, int height) {
  // Widening before the multiplication keeps the product out of int. The result depends on the
  // size alone, so tests call hills() again to get the field as it was before a run.
  std::vector<float> h(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x) / width, fy = static_cast<float>(y) / height;
      h[static_cast<std::size_t>(y) * width + x] =
          20.0f * std::sin(6.0f * fx) * std::cos(5.0f * fy) + 15.0f * fy + 3.0f * std::sin(23.0f * fx + 7.0f * fy);
    }
  }
  return h;
}

// The initial status of -1 is none of the answers the tests expect (0 complete, 1 cancelled, 3
// refused), so a result that was never filled in can't pass for one.
struct Outputs {
  int status = -1;
  std::vector<float> heights, flow, sediment, eroded;
};

class ErosionSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = recording_table();
    queue_ = CreateSyclQueue(suite_device_key(), &table_);
    ASSERT_NE(queue_, nullptr);
    // Cleared after the queue exists, so the tests see only what their own calls log.
    log_.clear();
  }
  void TearDown() override { DestroySyclQueue(queue_); }

  // Sizes every array from p, so p needs positive extents. An empty heights vector stands for
  // hills(); each call therefore starts from a fresh field, and repeated runs can be compared.
  Outputs run(const ParallelErosionParameters& p, const float* seed_probability = nullptr,
          std::vector<float> heights = {}) {
    Outputs r;
    const std::size_t cells = static_cast<std::size_t>(p.width) * p.height;
    r.heights = heights.empty() ? hills(p.width, p.height) : std::move(heights);
    r.flow.assign(cells, 3.0f);  // outputs only: whatever is passed in is ignored
    // The fill values are chosen to show up if left behind: flow 3 breaks the 0 to 1 range checks,
    // sediment -1 the non-negative ones, and eroded 9 the comparison with 0.
    r.sediment.assign(cells, -1.0f);
    r.eroded.assign(cells, 9.0f);
    r.status = ParallelErosionSimulation(queue_, r.heights.data(), seed_probability, r.flow.data(),
                                         r.sediment.data(), nullptr, r.eroded.data(), &p, &table_);
    return r;
  }

  // Ties the feature size to the width, 24 for a field 96 wide. Tests change single fields of the
  // returned copy before they run it.
  static ParallelErosionParameters parameters(int width, int height) {
    ParallelErosionParameters p = erosion_defaults(width, height);
    p.feature_size = 0.25f * static_cast<float>(width);
    p.duration = 6.0f;
    p.vertical_scale = 0.05f;
    return p;
  }

  HostCallbacks table_{};
  void* queue_ = nullptr;
};

// Compares with exact float equality, no tolerance. A NaN in either result also fails, since it
// never equals itself.
void expect_identical(const Outputs& a, const Outputs& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.heights, b.heights);
  EXPECT_EQ(a.flow, b.flow);
  EXPECT_EQ(a.sediment, b.sediment);
  EXPECT_EQ(a.eroded, b.eroded);
}

TEST_F(ErosionSimulation, CompleteRunGivesBoundedOutputs) {
  const ParallelErosionParameters p = parameters(96, 80);
  const std::vector<float> before = hills(96, 80);
  const Outputs r = run(p);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(log_.info, std::vector<std::string>{"1"});
  EXPECT_TRUE(log_.errors.empty());
  ASSERT_EQ(log_.reserved.size(), 1u);
  // Compares whole lists, so a reservation left open, released twice or released with another
  // value fails, not just a wrong count.
  EXPECT_EQ(log_.released, log_.reserved);
  ASSERT_FALSE(log_.progress.empty());
  EXPECT_EQ(log_.progress.front(), 0.0);
  EXPECT_TRUE(std::is_sorted(log_.progress.begin(), log_.progress.end()));
  // The last report need only pass 90. Reports come in steps, and the test doesn't tie itself to a
  // closing 100.
  EXPECT_GT(log_.progress.back(), 90.0);

  float max_flow = 0.0f;
  for (float f : r.flow) {
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 1.0f);
    max_flow = std::max(max_flow, f);
  }
  // An all-zero map would satisfy the range checks above, so at least one visit is required here.
  EXPECT_GT(max_flow, 0.0f);
  for (float s : r.sediment) ASSERT_GE(s, 0.0f);
  for (float e : r.eroded) ASSERT_TRUE(std::isfinite(e));
  EXPECT_NE(r.heights, before);
  for (float h : r.heights) ASSERT_TRUE(std::isfinite(h));
}

TEST_F(ErosionSimulation, IdenticalAcrossRunsAndThreadCounts) {
  ParallelErosionParameters p = parameters(80, 64);
  std::vector<float> probability(80 * 64);
  // Values cycle through 0, 1/6, ... 1. Since 80 leaves remainder 3 when divided by 7, each row
  // starts three places further on in the cycle and the map varies in both directions.
  for (std::size_t i = 0; i < probability.size(); ++i) probability[i] = float(i % 7) / 6.0f;
  // The casts give both list elements the same type; a bare nullptr beside a float pointer would
  // not deduce.
  for (const float* map : {static_cast<const float*>(nullptr), static_cast<const float*>(probability.data())}) {
    SCOPED_TRACE(map ? "seed probability" : "uniform spawns");
    const Outputs first = run(p, map);
    ASSERT_EQ(first.status, 0);
    expect_identical(first, run(p, map));
    // The thread limit outlives the test, so it is restored straight after the single-threaded run
    // and before any comparison. No fatal assertion stands between the two calls, so none can
    // leave the limit at 1.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Outputs single = run(p, map);
    omp_set_num_threads(threads);
    expect_identical(first, single);
  }
}

TEST_F(ErosionSimulation, SeedProbabilityIsOnlyRead) {
  ParallelErosionParameters p = parameters(64, 48);
  std::vector<float> probability(64 * 48, 0.0f);
  // Only row 10, entries 640 to 703, is set. The map holds both extremes, so a run that rescaled
  // or cleared it in place would change the copy comparison.
  for (int x = 0; x < 64; ++x) probability[10 * 64 + x] = 1.0f;
  const std::vector<float> copy = probability;
  const Outputs r = run(p, probability.data());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(probability, copy);
}

// A spawn is accepted when the map value is strictly greater than its draw. With 0 in every cell,
// no draw of 0 or more can pass, so flow must end at 0 rather than at the 3 it was filled with.
TEST_F(ErosionSimulation, ZeroSeedProbabilityStartsNoParticle) {
  ParallelErosionParameters p = parameters(48, 48);
  p.shaping_strength = 0.0f;
  const std::vector<float> zeros(48 * 48, 0.0f);
  const std::vector<float> before = hills(48, 48);
  const Outputs r = run(p, zeros.data());
  ASSERT_EQ(r.status, 0);
  for (float f : r.flow) EXPECT_EQ(f, 0.0f);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(r.heights[i], before[i], 1e-4f);
}

TEST_F(ErosionSimulation, CancelledRunKeepsRawVisitCounts) {
  // A single level (small feature size), so the cancellation lands while the
  // finest level erodes: its flow map holds whole visit counts, unscaled.
  ParallelErosionParameters p = parameters(64, 64);
  p.feature_size = 2.0f;
  p.horizontal_size = 64.0f;
  p.duration = 40.0f;
  // The value is the number of queries answered with "go on" first. With 1, the second query
  // cancels, hence the count of 2 below; with 0, the first one does.
  log_.cancel_after_queries = 1;
  const Outputs r = run(p);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(log_.cancel_queries, 2);
  EXPECT_LT(log_.progress.back(), 100.0);
  float total = 0.0f;
  for (float f : r.flow) {
    // A map divided by its maximum would hold fractions, so whole numbers show that the scaling
    // step was skipped.
    ASSERT_EQ(f, std::floor(f));
    total += f;
  }
  EXPECT_GT(total, 0.0f);
  for (float s : r.sediment) ASSERT_GE(s, 0.0f);
  EXPECT_EQ(log_.released, log_.reserved);
}

TEST_F(ErosionSimulation, CancelOnACoarseLevelLeavesTheFinestUntouched) {
  // Four levels (a = 3.3): 8^2 x 3, 16^2 x 10, 32^2 x 10 and 64^2 x 10
  // iterations. The first 5 percent report comes at the end of the 16 x 16
  // level; it is folded into the 32 x 32 level and nothing reaches the top.
  ParallelErosionParameters p = parameters(64, 64);
  p.horizontal_size = 64.0f;
  p.feature_size = 32.0f;
  p.duration = 10.0f;
  // Counted as cells times iterations, the two coarsest levels make 192 + 2560 = 2752 of 53952, or
  // 5.1 percent; one iteration earlier it is 4.6. Changing a size or the duration can move the
  // first report to another level and defeat the test.
  log_.cancel_after_queries = 0;
  const Outputs r = run(p);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(log_.cancel_queries, 1);
  // Exact equality, not a tolerance: the heights must come back unprocessed. The other three
  // outputs must be zeroed, not left at their fill values.
  EXPECT_EQ(r.heights, hills(64, 64));
  for (std::size_t i = 0; i < r.heights.size(); ++i) {
    ASSERT_EQ(r.flow[i], 0.0f);
    ASSERT_EQ(r.sediment[i], 0.0f);
    ASSERT_EQ(r.eroded[i], 0.0f);
  }
}

// Durations whose first 5 percent no host would wait for: the host is still
// asked between reports, and its cancellation ends the run. A hang fails by
// the test's timeout.
TEST_F(ErosionSimulation, HugeFiniteDurationIsCancelledBeforeItsFirstReport) {
  // 1e9 still fits a 32-bit int, while 1e30 is beyond even a 64-bit one, so the pair covers an
  // iteration count that converts and one that doesn't.
  for (const float duration : {1e9f, 1e30f}) {
    SCOPED_TRACE(duration);
    log_.clear();
    // Set after clear() in every round, so the round doesn't depend on whether clearing keeps this
    // setting.
    log_.cancel_after_queries = 0;
    ParallelErosionParameters p = parameters(18, 14);
    p.duration = duration;
    const Outputs r = run(p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_.progress, std::vector<double>{0.0});
    EXPECT_EQ(log_.cancel_queries, 1);
    EXPECT_EQ(log_.released, log_.reserved);
    for (float h : r.heights) ASSERT_TRUE(std::isfinite(h));
  }
}

TEST_F(ErosionSimulation, DurationZeroRunsNoIteration) {
  ParallelErosionParameters p = parameters(64, 40);
  p.duration = 0.0f;
  const std::vector<float> before = hills(64, 40);
  const Outputs r = run(p);
  ASSERT_EQ(r.status, 0);
  for (float f : r.flow) EXPECT_EQ(f, 0.0f);
  for (float s : r.sediment) EXPECT_EQ(s, 0.0f);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(r.heights[i], before[i], 1e-4f);
  // A run without iterations succeeds with the opening report alone; no later percentage follows.
  EXPECT_EQ(log_.progress, std::vector<double>{0.0});
}

TEST_F(ErosionSimulation, OddAndFlatFieldsRunCleanly) {
  struct Case {
    int width, height;
    float horizontal_size, feature_size, duration;
  };
  // 1024 x 16: the level count follows the width (a = 7.4), the rows run out
  // after five levels. 513 x 257: odd extents at every level.
  const Case cases[] = {{1024, 16, 1.0f, 1.0f, 3.0f}, {513, 257, 513.0f, 100.0f, 1.0f},
                        {1, 1, 1.0f, 1.0f, 3.0f},     {3, 2, 3.0f, 3.0f, 3.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    ParallelErosionParameters p = parameters(c.width, c.height);
    p.horizontal_size = c.horizontal_size;
    p.feature_size = c.feature_size;
    p.duration = c.duration;
    std::vector<float> probability(static_cast<std::size_t>(c.width) * c.height, 0.7f);
    for (const float* map : {static_cast<const float*>(nullptr),
                             static_cast<const float*>(probability.data())}) {
      const Outputs r = run(p, map);
      EXPECT_EQ(r.status, 0);
      // Written as one condition that must hold, so a NaN fails too: both comparisons are false
      // for it.
      for (float f : r.flow) ASSERT_TRUE(f >= 0.0f && f <= 1.0f);
      for (float h : r.heights) ASSERT_TRUE(std::isfinite(h));
    }
  }
}

TEST_F(ErosionSimulation, RejectedCallsAnswerThreeBeforeTheFrame) {
  ParallelErosionParameters p = parameters(16, 16);
  std::vector<float> a(256, 0.0f), b(256), c(256), d(256);
  struct Case {
    const char* name;
    float *heights, *flow, *sediment, *eroded;
    int width, height;
    bool no_queue, no_record;
  };
  // Each case spoils one argument and keeps the rest usable, so a refusal can be traced to that
  // argument.
  const Case cases[] = {
      {"null heights", nullptr, b.data(), c.data(), d.data(), 16, 16, false, false},
      {"null flow", a.data(), nullptr, c.data(), d.data(), 16, 16, false, false},
      {"null sediment", a.data(), b.data(), nullptr, d.data(), 16, 16, false, false},
      {"null eroded", a.data(), b.data(), c.data(), nullptr, 16, 16, false, false},
      {"zero width", a.data(), b.data(), c.data(), d.data(), 0, 16, false, false},
      {"negative height", a.data(), b.data(), c.data(), d.data(), 16, -4, false, false},
      {"null record", a.data(), b.data(), c.data(), d.data(), 16, 16, false, true},
      {"null queue", a.data(), b.data(), c.data(), d.data(), 16, 16, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_.clear();
    p.width = k.width;
    p.height = k.height;
    // Called directly because run() sizes its vectors from the record: a height of -4 would wrap
    // to an enormous cell count before the call was even made.
    EXPECT_EQ(ParallelErosionSimulation(k.no_queue ? nullptr : queue_, k.heights, nullptr, k.flow,
                                        k.sediment, nullptr, k.eroded, k.no_record ? nullptr : &p,
                                        &table_),
              3);
    EXPECT_EQ(log_.info, std::vector<std::string>{"1"});
    EXPECT_TRUE(is_refusal_log(log_, 1)) << testing::PrintToString(log_.errors);
  }
}

TEST_F(ErosionSimulation, UnusableScalesAndInfiniteDurationAnswerThreeBeforeTheFrame) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float horizontal_size, vertical_scale, duration;
  };
  // The smallest normal float is about 1.2e-38, so 1e-40 is denormal, and -0.0 compares equal to
  // 0. The scales are tried with both signs because a check on "greater than zero" alone would
  // treat them differently.
  const Case cases[] = {
      {"zero horizontal size", 0.0f, 1.0f, 2.0f},
      {"negative zero horizontal size", -0.0f, 1.0f, 2.0f},
      {"denormal horizontal size", 1e-40f, 1.0f, 2.0f},
      {"infinite horizontal size", inf, 1.0f, 2.0f},
      {"zero vertical scale", 32.0f, 0.0f, 2.0f},
      {"NaN vertical scale", 32.0f, std::nanf(""), 2.0f},
      {"denormal vertical scale", 32.0f, -1e-40f, 2.0f},
      {"infinite duration", 32.0f, 1.0f, inf},
      {"minus infinite duration", 32.0f, 1.0f, -inf},
  };
  const std::vector<float> input = hills(32, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    ParallelErosionParameters p = parameters(32, 32);
    p.horizontal_size = c.horizontal_size;
    p.vertical_scale = c.vertical_scale;
    p.duration = c.duration;
    std::vector<float> heights = input, flow(32 * 32, 5.0f), sediment(32 * 32), eroded(32 * 32);
    EXPECT_EQ(ParallelErosionSimulation(queue_, heights.data(), nullptr, flow.data(), sediment.data(),
                                        nullptr, eroded.data(), &p, &table_),
              3);
    EXPECT_EQ(log_.info, std::vector<std::string>{"1"});
    EXPECT_TRUE(is_refusal_log(log_, 1)) << testing::PrintToString(log_.errors);
    EXPECT_EQ(heights, input);
    // A refusal leaves the host's arrays alone, flow included. A cancelled run differs: it does
    // write its outputs.
    EXPECT_EQ(flow, std::vector<float>(32 * 32, 5.0f));
  }
}

TEST_F(ErosionSimulation, NullTableRunsWithoutCallbacks) {
  const ParallelErosionParameters p = parameters(24, 16);
  std::vector<float> heights = hills(24, 16), flow(24 * 16), sediment(24 * 16), eroded(24 * 16);
  EXPECT_EQ(ParallelErosionSimulation(queue_, heights.data(), nullptr, flow.data(), sediment.data(),
                                      nullptr, eroded.data(), &p, nullptr),
            0);
  // The queue was created with the recording table, so an empty log also shows that the call
  // doesn't fall back on that one.
  EXPECT_TRUE(log_.info.empty());
  EXPECT_TRUE(log_.progress.empty());
  EXPECT_TRUE(log_.reserved.empty());
}

TEST_F(ErosionSimulation, NonFiniteLevelArgumentRunsOneLevel) {
  struct Case {
    const char* name;
    float horizontal_size, feature_size;
  };
  const float nan = std::nanf("");
  // Neither value is refused, unlike a NaN vertical scale, which answers 3.
  for (const Case c : {Case{"NaN feature", 32.0f, nan}, Case{"zero feature", 32.0f, 0.0f}}) {
    SCOPED_TRACE(c.name);
    ParallelErosionParameters p = parameters(32, 32);
    p.horizontal_size = c.horizontal_size;
    p.feature_size = c.feature_size;
    p.duration = 2.0f;
    const Outputs r = run(p);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace

namespace {

// Records from a seeded generator, with the values hosts get wrong: zeros,
// negatives, NaN, infinities and huge magnitudes. The only acceptable outcome
// is a status, with the host's arrays intact around the field.
TEST_F(ErosionSimulation, ArbitraryRecordsAnswerAStatus) {
  // A fixed seed repeats the same records on a given standard library. All draws share this
  // generator, so adding or moving one changes every record after it.
  std::mt19937 gen(20261213u);
  const float awkward_values[] = {0.0f, -1.0f, 1.0f, 0.5f, 1e30f, -1e30f, 1e-30f, std::nanf(""),
                            std::numeric_limits<float>::infinity(), 90.0f, 1e6f};
  auto any_float = [&] {
    if (gen() % 2 == 0) return awkward_values[gen() % (sizeof(awkward_values) / sizeof(float))];
    return std::uniform_real_distribution<float>(-100.0f, 100.0f)(gen);
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const int width = 1 + static_cast<int>(gen() % 40);
    const int height = 1 + static_cast<int>(gen() % 40);
    ParallelErosionParameters p{};
    p.width = width;
    p.height = height;
    // The nineteen 4-byte fields after the sizes (the seed is set below).
    for (std::size_t offset = 8; offset < sizeof(p); offset += 4) {
      const float value = any_float();
      // Copies the bits, not the value, so a field that isn't a float gets the pattern: 1.0f would
      // read as 1065353216.
      std::memcpy(reinterpret_cast<char*>(&p) + offset, &value, sizeof(value));
    }
    p.seed = static_cast<uint32_t>(gen());
    // The budget is the host's to choose; a huge one simply runs long.
    p.duration = std::uniform_real_distribution<float>(-3.0f, 6.0f)(gen);
    const std::size_t cells = static_cast<std::size_t>(width) * height;
    // Guarded arrays catch writes outside the field.
    GuardedArray<float> heights(cells, 123.0f), flow(cells, 123.0f), sediment(cells, 123.0f),
        eroded(cells, 123.0f), probability(cells, 123.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (std::size_t i = 0; i < cells; ++i) {
      heights[i] = 50.0f * unit(gen);
      probability[i] = unit(gen);
    }
    const float* map = gen() % 2 ? probability.data() : nullptr;
    const int status =
        ParallelErosionSimulation(queue_, heights.data(), map, flow.data(), sediment.data(),
                                  nullptr, eroded.data(), &p, &table_);
    // Both answers are acceptable because the drawn scales may be unusable. 1 is not, since
    // nothing here asks for cancellation.
    EXPECT_TRUE(status == 0 || status == 3) << status;
    for (const auto* v : {&heights, &flow, &sediment, &eroded, &probability}) {
      ASSERT_TRUE(v->guards_intact());
    }
  }
}

TEST_F(ErosionSimulation, SpawnDrawOfOneStaysInsideTheMap) {
  // With this seed the row draw of spawn number 0 is exactly 1.0, which puts
  // the point on the far edge of a one-level 16 x 16 field (one particle per
  // iteration). The lookup must read the last row, not the row past the map.
  ParallelErosionParameters p = parameters(16, 16);
  // The draw comes from a hash of seed * 111143 + spawn number, so the value fits that formula
  // only. A row draw of 1.0 gives y = 16, and row 16 would begin at entry 256 of a 256-entry map.
  // Any change to the hash needs a new seed.
  p.seed = 26397072u;
  p.feature_size = 1.0f;
  p.duration = 2.0f;
  std::vector<float> probability(16 * 16, 1.0f);
  const Outputs r = run(p, probability.data());
  EXPECT_EQ(r.status, 0);
  for (float f : r.flow) EXPECT_EQ(f, 0.0f);  // the point lies outside the band: no visit
}

TEST(ErosionLibrary, RunsThroughTheLoadedLibrary) {
  // RTLD_NOW resolves every symbol at once, so a missing one fails here and not in the middle of a
  // run.
  void* library = dlopen(VANTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Create = void* (*)(const char*, const HostCallbacks*);
  using Destroy = void (*)(void*);
  using Erode = int (*)(void*, float*, const float*, float*, float*, void*, float*,
                        const ParallelErosionParameters*, const HostCallbacks*);
  // The compiler can't check these casts. The aliases above must be kept in step with the
  // library's signatures by hand.
  auto create = reinterpret_cast<Create>(dlsym(library, "CreateSyclQueue"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(library, "DestroySyclQueue"));
  auto erode = reinterpret_cast<Erode>(dlsym(library, "ParallelErosionSimulation"));
  ASSERT_TRUE(create && destroy && erode);
  const HostCallbacks table = recording_table();
  // Cleared before the queue is created, unlike in the fixture, so the single info entry expected
  // below covers creation and run together.
  log_.clear();
  void* queue = create(suite_device_key(), &table);
  ASSERT_NE(queue, nullptr);
  ParallelErosionParameters p = erosion_defaults(32, 24);
  std::vector<float> heights = hills(32, 24), flow(32 * 24), sediment(32 * 24), eroded(32 * 24);
  // Passes a non-null pointer for the argument that the other tests leave null; the run must
  // succeed with either.
  int spare = 0;
  EXPECT_EQ(erode(queue, heights.data(), nullptr, flow.data(), sediment.data(), &spare,
                  eroded.data(), &p, &table),
            0);
  EXPECT_EQ(log_.info, std::vector<std::string>{"1"});
  // The queue goes first: destroy is code inside the library and can't be called once it is
  // closed.
  destroy(queue);
  dlclose(library);
}

}  // namespace
