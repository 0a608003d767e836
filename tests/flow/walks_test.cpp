// The walks of both nodes and their per-batch kernels on small fields with
// hand-counted outcomes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "flow/color_transport.hpp"
#include "flow/flow.hpp"
#include "flow_test_support.hpp"
#include "support/read_back.hpp"

namespace {


template <typename T>
double total(const std::vector<T>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0);
}

// A flow node over host arrays, for driving its kernels one by one.
struct FlowFixture {
  flow_test::NodeHarness harness;
  int width, height;
  std::vector<float> heights, flow_map;
  std::unique_ptr<flow::Flow> node;
  std::vector<float> directions;

  FlowFixture(int w, int h, std::vector<float> field, std::uint32_t seed = 1)
      : width(w), height(h), heights(std::move(field)), flow_map(heights.size(), 0.0f) {
    FlowParameters p{w, h, 1.0f, 0.0f, seed};
    node = std::make_unique<flow::Flow>(harness.call(), p, heights.data(), flow_map.data(), nullptr);
    node->copy_heights();
    node->clear_flow();
  }

  // Visits of one walk from p with the given step limit.
  std::vector<std::uint32_t> walk(sycl::float2 p, std::uint32_t max_steps) {
    std::vector<sycl::float2> particles{p};
    std::vector<sycl::float2> table = flow::direction_table(node->parameters.seed);
    std::vector<std::uint32_t> indices{0};
    flow::ParticleBuffer particle_buffer(particles.data(), sycl::range<1>(1));
    flow::WalkIndexBuffer walk_indices(indices.data(), sycl::range<1>(1));
    flow::DirectionBuffer table_buffer(table.data(), sycl::range<1>(table.size()));
    node->flow(particle_buffer, walk_indices, 0, 1, max_steps, node->work_height, node->batch_flow,
               table_buffer);
    return read_back(node->batch_flow);
  }
};

// Height 1 in column 0, 0 elsewhere: a particle at x = 0.6 starts downhill
// (height 0.9) and then crosses flat ground, where it keeps its heading and
// every step fails to descend.
std::vector<float> wall_then_flat(int w, int h) {
  return flow_test::field(w, h, [](int x, int) { return x == 0 ? 1.0f : 0.0f; });
}

TEST(FlowWalk, SixteenStepTraceOnASteadySlopeDepositsFifteenTimes) {
  FlowFixture f(40, 40, flow_test::field(40, 40, [](int x, int) { return -static_cast<float>(x); }));
  const std::vector<std::uint32_t> visits = f.walk(sycl::float2(2.5f, 20.5f), 16);
  EXPECT_EQ(total(visits), 15.0);
  EXPECT_EQ(visits[20 * 40 + 2], 1u);  // the start cell first
}

TEST(FlowWalk, NoDepositWithoutASlopeOrOutsideTheTracedArea) {
  const struct {
    const char* name;
    sycl::float2 start;
  } cases[] = {{"flat start", {0.5f, 0.5f}},  {"flat interior", {5.5f, 5.5f}},
               {"last column", {9.2f, 3.5f}}, {"last row", {3.5f, 9.1f}},
               {"left of the field", {-0.2f, 3.5f}}};
  for (const auto& c : cases) {
    FlowFixture f(10, 10, std::vector<float>(100, 2.0f));
    EXPECT_EQ(total(f.walk(c.start, 16)), 0.0) << c.name;
  }
  // On a slope too, the last column never starts a walk: 1 x N fields stay dry.
  FlowFixture slope(10, 10, flow_test::field(10, 10, [](int x, int y) { return float(x + y); }));
  EXPECT_EQ(total(slope.walk(sycl::float2(9.5f, 4.5f), 16)), 0.0);
}

TEST(FlowWalk, StuckRuleCountsFromTheSecondMove) {
  // Moves 1 and 2 descend (the first has no earlier height and counts as a
  // descent); from the third on each fails, and the walk ends when the
  // stuck count passes max(0.08 x max_steps, 4).
  const struct {
    std::uint32_t max_steps;
    double deposits;  // 2 descending + stuck limit exceeded
  } cases[] = {{16, 2 + 5}, {1026, 2 + 83}};
  for (const auto& c : cases) {
    FlowFixture f(128, 8, wall_then_flat(128, 8));
    const std::vector<std::uint32_t> visits = f.walk(sycl::float2(0.6f, 3.5f), c.max_steps);
    EXPECT_EQ(total(visits), c.deposits) << "max_steps " << c.max_steps;
    for (int x = 0; x < static_cast<int>(c.deposits); ++x) EXPECT_EQ(visits[3 * 128 + x], 1u) << x;
  }
}

TEST(FlowWalk, StepLimitEndsTheWalk) {
  FlowFixture f(64, 64, flow_test::field(64, 64, [](int x, int) { return -static_cast<float>(x); }));
  for (std::uint32_t max_steps : {2u, 5u, 30u}) {
    f.node->clear_flow();
    EXPECT_EQ(total(f.walk(sycl::float2(1.5f, 32.5f), max_steps)), double(max_steps - 1)) << max_steps;
  }
}

TEST(FlowAccumulate, FoldsVisitsFeedsBackAndClears) {
  const struct {
    std::uint32_t visits;
    float norm, flow;
  } cases[] = {
      {0, 1.0f, 0.0f},
      {8, 1.0f, 0.015625f},        // 8 / 32 / 16
      {24, 1.0f, 0.0234375f},      // 24 / 32 / 32
      {4, 2.0f, 0.015625f},        // norm scales before the curve
      {1000000, 1.0f, 0.03124975f},  // saturates just below 1/32
  };
  FlowFixture f(static_cast<int>(std::size(cases)), 1, std::vector<float>(std::size(cases), 10.0f));
  for (const auto& c : cases) {
    std::vector<std::uint32_t> visits(std::size(cases), 0u);
    visits[&c - cases] = c.visits;
    f.node->clear_flow();
    fill(f.node->batch_flow, visits);
    f.node->accumulate(c.norm, 0.5f);
    const std::vector<float> out = read_back(f.node->flow_out);
    EXPECT_FLOAT_EQ(out[&c - cases], c.flow) << c.visits << " visits";
    EXPECT_LT(out[&c - cases], 0.03125f);
    EXPECT_EQ(total(read_back(f.node->batch_flow)), 0.0);
  }
  // Feedback: each cell's visits at 0.5 each.
  const std::vector<float> heights = read_back(f.node->work_height);
  EXPECT_EQ(heights[0], 10.0f);
  EXPECT_EQ(heights[1], 14.0f);
  EXPECT_EQ(heights[2], 22.0f);
}

// A colour node over host arrays; channel 0 holds the column index, 1 the
// row, 2 a constant.
struct ColourFixture {
  flow_test::NodeHarness harness;
  int width, height;
  std::vector<float> heights, c0, c1, c2, mask;
  std::unique_ptr<color_transport::ColorTransport> node;

  ColourFixture(int w, int h, std::vector<float> field, ColorTransportParameters p,
                std::vector<float> mask_values = {})
      : width(w), height(h), heights(std::move(field)), mask(std::move(mask_values)) {
    c0 = flow_test::field(w, h, [](int x, int) { return static_cast<float>(x); });
    c1 = flow_test::field(w, h, [](int, int y) { return static_cast<float>(y); });
    c2.assign(heights.size(), 7.0f);
    p.width = w;
    p.height = h;
    node = std::make_unique<color_transport::ColorTransport>(
        harness.call(), p, heights.data(), c0.data(), c1.data(), c2.data(), nullptr,
        mask.empty() ? nullptr : mask.data());
    node->copy_heights();
    node->clear_deposits();
  }

  void walk(std::vector<sycl::float2> starts, float budget) {
    std::vector<sycl::float2> table = flow::direction_table(node->parameters.seed);
    std::vector<std::uint32_t> indices(starts.size());
    std::iota(indices.begin(), indices.end(), 0u);
    flow::ParticleBuffer particles(starts.data(), sycl::range<1>(starts.size()));
    flow::WalkIndexBuffer walk_indices(indices.data(), sycl::range<1>(indices.size()));
    flow::DirectionBuffer directions(table.data(), sycl::range<1>(table.size()));
    auto& n = *node;
    n.color_transport_full(particles, walk_indices, 0, static_cast<std::uint32_t>(starts.size()), budget,
                           n.work_height, n.channel0, n.channel1, n.channel2, n.deposits,
                           directions, n.mask);
  }

  // One sum of every cell's deposits: 0 to 2 the colours, 3 the visits.
  std::vector<float> deposits(int component) {
    std::vector<float> out;
    for (const color_transport::CellDeposits& d : read_back(node->deposits)) {
      const kernel_math::FloatPair pair = kernel_math::unpacked(component < 2 ? d.colours01 : d.colour2_visits);
      out.push_back(component % 2 == 0 ? pair.first : pair.second);
    }
    return out;
  }
  std::vector<float> visits() { return deposits(3); }
};

ColorTransportParameters colour_parameters(float distance, bool no_jitter, std::uint32_t seed = 1) {
  ColorTransportParameters p{};
  p.length = 1.0f;
  p.intensity = 0.5f;
  p.blend = 0.5f;
  p.distance = distance;
  p.no_jitter = no_jitter;
  p.seed = seed;
  return p;
}

std::vector<float> falling_to_the_right(int w, int h) {
  return flow_test::field(w, h, [](int x, int) { return -static_cast<float>(x); });
}

TEST(ColourWalk, DistanceZeroCarriesEachCellsColourOneCellOn) {
  // Straight along row 5 from column 2; budget 10 gives 9 deposits.
  ColourFixture f(20, 10, falling_to_the_right(20, 10), colour_parameters(0.0f, true));
  f.walk({sycl::float2(2.5f, 5.5f)}, 10.0f);
  const std::vector<float> acc0 = f.deposits(0);
  const std::vector<float> count = f.visits();
  const std::vector<float> acc2 = f.deposits(2);
  EXPECT_EQ(total(count), 9.0);
  EXPECT_EQ(acc0[5 * 20 + 2], 2.0f);  // the start cell gets its own colour
  for (int x = 3; x <= 10; ++x) {
    EXPECT_EQ(count[5 * 20 + x], 1.0f) << x;
    EXPECT_EQ(acc0[5 * 20 + x], static_cast<float>(x - 1)) << x;
    EXPECT_EQ(acc2[5 * 20 + x], 7.0f) << x;
  }
}

TEST(ColourWalk, MaskScalesTheStepLimit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    float mask;
    double deposits;  // budget 10: S = 10 m - 1
  } cases[] = {{"zero", 0.0f, 1},
               {"negative", -3.0f, 1},
               // S is NaN: no step count reaches it, and the slope falls all
               // the way, so only the border ends the walk (columns 2 .. 38).
               {"NaN: no step limit", nan, 37},
               {"half", 0.5f, 4},
               {"one", 1.0f, 9},
               {"two", 2.0f, 19}};
  for (const auto& c : cases) {
    ColourFixture f(40, 10, falling_to_the_right(40, 10), colour_parameters(0.5f, true),
                    std::vector<float>(400, c.mask));
    f.walk({sycl::float2(2.5f, 5.5f)}, 10.0f);
    EXPECT_EQ(total(f.visits()), c.deposits) << c.name;
  }
}

TEST(ColourWalk, StopsAfterTheFifthStepThatDoesNotDescend) {
  // The start (height 0.9) and the first move descend; the next five moves
  // do not. Budgets up to 16 have the stuck limit 4.
  ColourFixture f(64, 8, wall_then_flat(64, 8), colour_parameters(0.5f, false));
  f.walk({sycl::float2(0.6f, 3.5f)}, 16.0f);
  EXPECT_EQ(total(f.visits()), 6.0);
}

TEST(ColourWalk, NoDepositWithoutASlopeOrOutsideTheTracedArea) {
  ColourFixture flat(10, 10, std::vector<float>(100, 1.0f), colour_parameters(0.5f, false));
  flat.walk({sycl::float2(0.5f, 0.5f), sycl::float2(4.5f, 4.5f)}, 16.0f);
  EXPECT_EQ(total(flat.visits()), 0.0);
  ColourFixture slope(10, 10, falling_to_the_right(10, 10), colour_parameters(0.5f, false));
  slope.walk({sycl::float2(9.5f, 4.5f), sycl::float2(4.5f, 9.5f)}, 16.0f);
  EXPECT_EQ(total(slope.visits()), 0.0);
}

std::vector<float> visits_with(bool no_jitter, std::uint32_t seed) {
  const int w = 64, h = 64;
  // A bowl draining towards one corner: paths bend, so the turns show.
  ColourFixture f(w, h, flow_test::field(w, h, [](int x, int y) {
                    return 0.05f * float((x - 20) * (x - 20) + (y - 40) * (y - 40)) - 0.3f * float(x);
                  }),
                  colour_parameters(0.3f, no_jitter, seed));
  std::vector<sycl::float2> starts;
  for (int i = 0; i < 40; ++i) starts.emplace_back(3.3f + 1.4f * i, 5.7f + 0.9f * i);
  f.walk(starts, 60.0f);
  return f.visits();
}

TEST(ColourWalk, NoJitterPathsFollowTheHeightsOnly) {
  EXPECT_EQ(visits_with(true, 1), visits_with(true, 2));
  EXPECT_NE(visits_with(false, 1), visits_with(false, 2));
}

// Blend of one visited cell (and its height step) by the blend kernel.
struct BlendCase {
  const char* name;
  float intensity, blend;
  float c, a, n, w;
  float expected;
};

TEST(ColourBlend, Cases) {
  const BlendCase cases[] = {
      // b = 16 / 0.6 - 14 = 12.666667; q = 1 / (2 + b); ((c b + a w) q) f
      {"weighted mean", 0.5f, 1.0f, 1.0f, 3.0f, 2.0f, 1.0f,
       (1.0f * (16.0f / 0.6f - 14.0f) + 3.0f) * (1.0f / (2.0f + (16.0f / 0.6f - 14.0f)))},
      {"blend 0 keeps the channel", 0.5f, 0.0f, 1.0f, 3.0f, 2.0f, 1.0f, 1.0f},
      {"half way", 0.5f, 0.5f, 1.0f, 3.0f, 2.0f, 1.0f,
       0.5f + ((1.0f * (16.0f / 0.6f - 14.0f) + 3.0f) * (1.0f / (2.0f + (16.0f / 0.6f - 14.0f)))) *
                  0.5f},
      // Own weight 0: the plain mean of the deposits, 3 / 2.
      {"intensity 2: plain mean", 2.0f, 1.0f, 5.0f, 3.0f, 2.0f, 0.5f, 1.5f},
      {"intensity 1.05: plain mean", 1.05f, 1.0f, 5.0f, 3.0f, 2.0f, 0.5f, 1.5f},
      // Unbounded own weight: the cell keeps its colour.
      {"intensity -0.1: own colour", -0.1f, 1.0f, 5.0f, 3.0f, 2.0f, 0.5f, 5.0f},
      {"not visited", 0.5f, 1.0f, 5.0f, 0.0f, 0.0f, 1.0f, 5.0f},
  };
  for (const BlendCase& c : cases) {
    SCOPED_TRACE(c.name);
    ColorTransportParameters p = colour_parameters(0.5f, false);
    p.intensity = c.intensity;
    p.blend = c.blend;
    ColourFixture f(2, 1, {0.0f, 0.0f}, p);
    fill(f.node->channel0, {c.c, c.c});
    fill(f.node->deposits, {color_transport::CellDeposits{kernel_math::packed({c.a, 0.0f}),
                                                          kernel_math::packed({0.0f, c.n})},
                            color_transport::CellDeposits{}});
    f.node->blend(c.w, color_transport::own_colour_weight(c.intensity), c.blend, 0.25f);
    const std::vector<float> channel = read_back(f.node->channel0);
    EXPECT_EQ(channel[0], c.expected);
    EXPECT_EQ(channel[1], c.c);  // no visit: untouched
    EXPECT_EQ(read_back(f.node->work_height)[0], c.n * 0.25f);
    EXPECT_EQ(total(f.deposits(0)) + total(f.visits()), 0.0);
  }
}

}  // namespace
