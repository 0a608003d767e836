/*
 * Checks how a multi-level computation splits its iterations over levels, how many levels a grid
 * can carry, and in which order levels are built, run, folded and released. The schedule tests
 * turn a level argument into a plan and compare the resulting counts, coarsest level first, with a
 * table and with two hand-written falloff formulas. The order tests drive the pyramid skeleton
 * with fake levels that append events to a shared string log, then compare the log. That log must
 * outlive the levels, because their destructors write to it too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "resampling/pyramid.hpp"

namespace {

// No grid size is passed, so the level count comes from the argument alone. Index 0 is the
// coarsest level, so the counts come back coarse to fine.
std::vector<int> schedule(float a, float s, float k, float budget) {
  const resampling::PyramidPlan plan = resampling::PyramidPlan::from_level_argument(a);
  std::vector<int> counts;
  for (int i = 0; i < plan.levels; ++i)
    counts.push_back(resampling::pyramid_iteration_schedule(i, plan.fraction, s, k, budget));
  return counts;
}

TEST(PyramidIterationSchedule, ReproducesTheThermalAndErosionTables) {
  struct Case {
    float a, s, k, budget;
    std::vector<int> counts;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // At a = 9.5 the coarsest level gets the fraction 0.5 of 2560, which is 1280. Index 3 has t = 3
  // + 0.5 - 2.5 = 1, and 2^-(t + (exp(-k t) - 1) / k) with k = 6 is about 0.561, so 1436.3 rounds
  // up to 1437. Below 1 the single count follows exp(a - 1): a = 0.5 gives 0.6065 x 2560 = 1552.7,
  // so 1553.
  const Case cases[] = {
      {10.0f, 2.5f, 6.0f, 2560.0f, {2560, 2560, 2021, 1016, 508, 254, 127, 64, 32, 16}},
      {9.5f, 2.5f, 6.0f, 2560.0f, {1280, 2560, 2560, 1437, 719, 360, 180, 90, 45, 23}},
      {1.0f, 2.5f, 6.0f, 2560.0f, {2560}},
      {0.5f, 2.5f, 6.0f, 2560.0f, {1553}},
      {-5.0f, 2.5f, 6.0f, 2560.0f, {7}},
      {-inf, 2.5f, 6.0f, 2560.0f, {2560}},
      {10.0f, 3.5f, 0.75f, 100.0f, {100, 100, 100, 95, 66, 39, 21, 11, 6, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(schedule(c.a, c.s, c.k, c.budget), c.counts) << "a = " << c.a;
}

TEST(PyramidIterationSchedule, NodeArrangementsOfTheFalloffAgree) {
  // Thermal and erosion write the same falloff with their own constants.
  auto thermal = [](float t) {
    // Equals 2^-(t + (exp(-k t) - 1) / k) for k = 6, with 1 / k written out as 0.16666667.
    return std::exp(-0.6931472f * (std::exp(-6.0f * t) * 0.16666667f + (t - 0.16666667f)));
  };
  auto erosion = [](float t) {
    // The same curve for k = 0.75: 1 / k is 1.3333334, and the constant 1.3333334 x 0.6931472 =
    // 0.92419624 is moved out of the bracket.
    return std::exp((std::exp(-0.75f * t) * (-1.3333334f) - t) * 0.6931472f + 0.92419624f);
  };
  for (float a = 0.05f; a < 14.0f; a += 0.37f) {
    const resampling::PyramidPlan plan = resampling::PyramidPlan::from_level_argument(a);
    for (float budget : {1.0f, 13.0f, 333.0f, 7680.0f}) {
      for (int i = 0; i < plan.levels; ++i) {
        // The overload taking a callable has no k argument. Whole counts are compared, so a tiny
        // rounding difference between the arrangements matters only where it moves a count across
        // an integer.
        EXPECT_EQ(resampling::pyramid_iteration_schedule(i, plan.fraction, 2.5f, budget, thermal),
                  resampling::pyramid_iteration_schedule(i, plan.fraction, 2.5f, 6.0f, budget));
        EXPECT_EQ(resampling::pyramid_iteration_schedule(i, plan.fraction, 3.5f, budget, erosion),
                  resampling::pyramid_iteration_schedule(i, plan.fraction, 3.5f, 0.75f, budget));
      }
    }
  }
}

TEST(PyramidIterationSchedule, DegenerateBudgetsAndIndices) {
  // A negative index is the coarsest level's share; NaN and huge budgets stay
  // representable; negative budgets run nothing.
  EXPECT_EQ(resampling::pyramid_iteration_schedule(-3, 0.5f, 2.5f, 6.0f, 100.0f), 50);
  EXPECT_EQ(resampling::pyramid_iteration_schedule(0, 1.0f, 2.5f, 6.0f, std::nanf("")), 0);
  // The product does not fit an int, so the count has to saturate; a plain conversion of such a
  // float would be undefined behaviour.
  EXPECT_EQ(resampling::pyramid_iteration_schedule(0, 1.0f, 2.5f, 6.0f, 1e30f), INT_MAX);
  EXPECT_EQ(resampling::pyramid_iteration_schedule(0, 1.0f, 2.5f, 6.0f, -5.0f), 0);
  EXPECT_EQ(resampling::pyramid_iteration_schedule(3, 1.0f, 2.5f, 6.0f, 0.0f), 0);
}

TEST(PyramidPlan, LevelCountIsCappedOnlyWhereALevelWouldEmpty) {
  using resampling::OneCellLevel;
  constexpr OneCellLevel buffers = OneCellLevel::passes_down;
  constexpr OneCellLevel arrays = OneCellLevel::halves_to_empty;
  struct Case {
    float a;
    size_t rows, columns;
    OneCellLevel one_cell;
    // In these rows levels + coarsest_run_index is the planned count: 7.5 plans 8 levels, 5 are
    // kept, and the coarsest kept one starts at index 3.
    int levels, coarsest_run_index;
    float fraction;
  };
  const float nan = std::nanf("");
  // For 513 x 257, the 257 side reaches 1 after eight halvings, so nine levels fit and 512 - 9 =
  // 503 are left out.
  const Case cases[] = {
      {10.0f, 1024, 1024, buffers, 10, 0, 1.0f},
      {9.5f, 1024, 1024, buffers, 10, 0, 0.5f},
      // 1024 x 1024 halves to 1 x 1 after ten halvings; buffer levels go on as
      // second handles on that cell, device arrays would empty.
      {12.0f, 1024, 1024, buffers, 12, 0, 1.0f},
      {12.0f, 1024, 1024, arrays, 11, 1, 1.0f},
      {5.5f, 16, 16, buffers, 6, 0, 0.5f},
      {7.0f, 16, 16, buffers, 7, 0, 1.0f},
      // 16 x 24: both sides reach 1 together (same octave).
      {6.25f, 16, 24, buffers, 7, 0, 0.25f},
      // 16 rows under 1024 columns: the fifth level is 1 x 64 and the next
      // would have no rows; the three levels left out keep their run indices.
      {7.5f, 16, 1024, buffers, 5, 3, 0.5f},
      {7.5f, 16, 1024, arrays, 5, 3, 0.5f},
      {3.0f, 1, 1, buffers, 3, 0, 1.0f},
      {3.0f, 1, 1, arrays, 1, 2, 1.0f},
      {2.5f, 1, 8, buffers, 1, 2, 0.5f},
      {nan, 64, 64, buffers, 1, 0, 1.0f},
      // An infinite argument stops at 512 planned levels.
      {std::numeric_limits<float>::infinity(), 513, 257, buffers, 9, 503, 1.0f},
      {std::numeric_limits<float>::infinity(), 4, 4, buffers, 512, 0, 1.0f},
  };
  for (const Case& c : cases) {
    const auto plan =
        resampling::PyramidPlan::from_level_argument(c.a, sycl::range<2>(c.rows, c.columns), c.one_cell);
    SCOPED_TRACE(testing::Message() << c.a << " " << c.rows << "x" << c.columns);
    EXPECT_EQ(plan.levels, c.levels);
    EXPECT_EQ(plan.coarsest_run_index, c.coarsest_run_index);
    EXPECT_EQ(plan.fraction, c.fraction);
  }
}

// A level that records what the skeleton does to it.
struct FakeLevel {
  FakeLevel(FakeLevel* parent_level, int level_depth, std::vector<std::string>* events)
      : parent(parent_level), depth(level_depth), log(events) {}
  // A copy would log a drop of its own and spoil the release order the tests compare.
  FakeLevel(const FakeLevel&) = delete;
  // Plain pointer to the next finer level, null for the top. It owns nothing, so the finer level
  // has to be alive while the fold callback reads it.
  FakeLevel* parent = nullptr;
  int depth = 0;
  // Null turns logging off, which keeps a level out of the drop count.
  std::vector<std::string>* log = nullptr;
  ~FakeLevel() {
    if (log) log->push_back("drop " + std::to_string(depth));
  }
};

struct Driver {
  // Declared before top so that it still exists when top's destructor logs its own drop. That
  // entry arrives after the tests have compared the log.
  std::vector<std::string> log;
  FakeLevel top{nullptr, 0, &log};
  bool cancelled = false;
  // runs is incremented before it is compared, so -1 never triggers a cancel.
  int cancel_after_runs = -1;
  int runs = 0;

  void go(int levels, resampling::OnCancel mode, int coarsest_run_index = 0) {
    resampling::Pyramid<FakeLevel> pyramid(top);
    pyramid.build(
        levels,
        [&](FakeLevel& finer, int depth) {
          log.push_back("make " + std::to_string(depth) + " from " + std::to_string(finer.depth));
          return std::make_unique<FakeLevel>(&finer, depth, &log);
        },
        [&](FakeLevel& level, int i) {
          log.push_back("announce " + std::to_string(level.depth) + " i" + std::to_string(i));
        },
        coarsest_run_index);
    pyramid.run(
        [&](FakeLevel& level, int i) {
          log.push_back("run " + std::to_string(level.depth) + " i" + std::to_string(i));
          // The flag flips inside the callback, so the skeleton must look at it again after a
          // level has run, not just once at the start.
          if (++runs == cancel_after_runs) cancelled = true;
        },
        [&](FakeLevel& coarse, int i) {
          log.push_back("fold " + std::to_string(coarse.depth) + " into " +
                        std::to_string(coarse.parent->depth) + " i" + std::to_string(i));
        },
        cancelled, mode);
    // The pyramid is still alive here, so drops logged before this entry came from run and not
    // from the pyramid's destructor.
    log.push_back("end");
  }
};

using Log = std::vector<std::string>;

// Depth plus index stays at levels - 1, here 2. A level is dropped right after its fold, before
// its parent runs, so a coarse level is not held longer than needed.
TEST(Pyramid, BuildsFineToCoarseAndRunsCoarseToFine) {
  Driver d;
  d.go(3, resampling::OnCancel::reconstruct_remaining);
  EXPECT_EQ(d.log, (Log{"announce 0 i2", "make 1 from 0", "announce 1 i1", "make 2 from 1",
                        "announce 2 i0", "run 2 i0", "fold 2 into 1 i0", "drop 2", "run 1 i1",
                        "fold 1 into 0 i1", "drop 1", "run 0 i2", "end"}));
}

TEST(Pyramid, LevelsLeftOutKeepTheRunIndicesOfTheOthers) {
  Driver d;
  // Two levels with a coarsest index of 3 get the indices 3 and 4, as if three coarser levels had
  // run before them.
  d.go(2, resampling::OnCancel::reconstruct_remaining, 3);
  EXPECT_EQ(d.log, (Log{"announce 0 i4", "make 1 from 0", "announce 1 i3", "run 1 i3",
                        "fold 1 into 0 i3", "drop 1", "run 0 i4", "end"}));
}

TEST(Pyramid, SingleLevelRunsTheTopOnly) {
  for (int levels : {-2, 0, 1}) {
    Driver d;
    d.go(levels, resampling::OnCancel::stop_at_level_boundary);
    EXPECT_EQ(d.log, (Log{"announce 0 i0", "run 0 i0", "end"})) << levels;
  }
}

TEST(Pyramid, CancelledThermalStyleStillReconstructsEveryLevel) {
  Driver d;
  d.cancel_after_runs = 1;  // cancelled while running the coarsest level
  d.go(3, resampling::OnCancel::reconstruct_remaining);
  // Levels 1 and 0 are not run after the cancel, yet both folds still happen, so the coarse result
  // reaches the top.
  EXPECT_EQ(d.log, (Log{"announce 0 i2", "make 1 from 0", "announce 1 i1", "make 2 from 1",
                        "announce 2 i0", "run 2 i0", "fold 2 into 1 i0", "drop 2",
                        "fold 1 into 0 i1", "drop 1", "end"}));
}

TEST(Pyramid, CancelledErosionStyleStopsAtTheLevelBoundary) {
  Driver d;
  d.cancel_after_runs = 1;
  d.go(4, resampling::OnCancel::stop_at_level_boundary);
  // The level being run is folded into its parent, the parent gets its
  // (cancelled) per-level call, the rest is dropped unreconstructed.
  EXPECT_EQ(d.log, (Log{"announce 0 i3", "make 1 from 0", "announce 1 i2", "make 2 from 1",
                        "announce 2 i1", "make 3 from 2", "announce 3 i0", "run 3 i0",
                        "fold 3 into 2 i0", "drop 3", "run 2 i1", "drop 2", "drop 1", "end"}));
}

TEST(Pyramid, NeverCancelRunsEveryLevelEvenWhenFlagged) {
  Driver d;
  d.cancelled = true;
  d.go(2, resampling::OnCancel::never);
  EXPECT_EQ(d.log, (Log{"announce 0 i1", "make 1 from 0", "announce 1 i0", "run 1 i0",
                        "fold 1 into 0 i0", "drop 1", "run 0 i1", "end"}));
}

TEST(Pyramid, AnExceptionDropsTheBuiltLevels) {
  std::vector<std::string> log;
  // The null log keeps the top's own drop out of the count below.
  FakeLevel top{nullptr, 0, nullptr};
  EXPECT_THROW(
      {
        resampling::Pyramid<FakeLevel> pyramid(top);
        pyramid.build(4, [&](FakeLevel& finer, int depth) {
          if (depth == 3) throw std::runtime_error("out of memory");
          return std::make_unique<FakeLevel>(&finer, depth, &log);
        });
      },
      std::runtime_error);
  // Depths 1 and 2 were built before depth 3 threw, and unwinding the pyramid released both.
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
