// Shaping passes on 5 x 5 fixtures (cell size 1, level shaping 1).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "erosion_harness.hpp"
#include "support/float_hash.hpp"
#include "support/presented_processor.hpp"

namespace {

using namespace erosion_test;

constexpr std::size_t n = 5;
constexpr std::size_t centre = 2 * n + 2;

std::vector<float> single_cell(float centre_value, float others) {
  std::vector<float> map(n * n, others);
  map[centre] = centre_value;
  return map;
}

struct Result {
  std::vector<float> height, eroded, mask, mask_next, delta;
};

class ErosionShaping : public ::testing::Test {
 protected:
  Harness harness{erosion_defaults(n, n)};  // k = 1

  Result shape(bool masked, float blend, const std::vector<float>& heights,
               const std::vector<float>& flow = std::vector<float>(n * n, 0.0f),
               std::size_t size = n) {
    pe::ParallelErosion& node = *harness.node;
    node.parameters.shaping_blend = blend;
    node.context.level_shaping = 1.0f;
    node.context.level_spread = 1.0f;
    const std::vector<float> zeros(size * size, 0.0f);
    auto height = make_buffer(size, size, heights);
    auto flow_map = make_buffer(size, size, flow);
    auto delta = make_buffer(size, size, zeros);
    auto mask = make_buffer(size, size, zeros);
    auto mask_next = make_buffer(size, size, zeros);
    auto eroded = make_buffer(size, size, zeros);
    if (masked) {
      node.shape<true>(height, flow_map, delta, mask, mask_next, eroded);
    } else {
      node.shape<false>(height, flow_map, delta, mask, mask_next, eroded);
    }
    Result r{read_back(height), read_back(eroded), read_back(mask), read_back(mask_next),
             read_back(delta)};
    EXPECT_EQ(read_back(flow_map), flow);  // the visit counts are never touched
    return r;
  }
};

TEST_F(ErosionShaping, UnmaskedCases) {
  struct Case {
    const char* name;
    float centre, others, blend;
    float expected_change;  // of the centre
  };
  const Case cases[] = {
      {"flat", 0.3f, 0.3f, 0.5f, 0.0f},
      // Mix 1: no curvature term; R = 0.9 (mean drop 1), cut by 0.7 * (0.9 - 0.3).
      {"peak, mix 1", 1.0f, 0.0f, 1.0f, -0.42f},
      // Mix 0: curvature only, K = 1, weight 0.02.
      {"peak, mix 0", 1.0f, 0.0f, 0.0f, -0.02f},
      // A pit can only be raised (L = 0): K = -1 gives +0.02.
      {"pit, mix 0", 0.0f, 1.0f, 0.0f, 0.02f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> before = single_cell(c.centre, c.others);
    const Result r = shape(false, c.blend, before);
    EXPECT_NEAR(r.height[centre] - before[centre], c.expected_change, 2e-6f);
    EXPECT_NEAR(r.eroded[centre], c.expected_change, 2e-6f);  // signed: lowering decreases it
    for (float d : r.delta) EXPECT_EQ(d, 0.0f);               // cleared by the apply kernel
  }
}

TEST_F(ErosionShaping, LoweringIsLimitedByTheMeanDrop) {
  // A tall spike: the slope terms would cut far more, the limit keeps the cut
  // at the drop-weighted mean drop (10 here).
  const std::vector<float> before = single_cell(10.0f, 0.0f);
  const Result r = shape(false, 1.0f, before);
  EXPECT_NEAR(r.height[centre], 0.0f, 1e-5f);
  // Its lower neighbours gain nothing from the spike above them.
  EXPECT_EQ(r.height[centre - 1], 0.0f);
}

TEST_F(ErosionShaping, RampCutBySobelGradientAndMeanDrop) {
  // Height = column index. At the centre the Sobel gradient is (8, 0) * 0.125,
  // so g = 1; three lower neighbours drop by 1, so L = -1; the curvature K is 0
  // (up to rounding). R = m ((1 - u) g - u L) = m, and only the first
  // threshold is passed: change = -0.7 (m - 0.3).
  std::vector<float> ramp(n * n);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % n);
  struct Case {
    float blend, expected_change;
  };
  for (const Case c : {Case{1.0f, -0.49f}, Case{0.5f, -0.14f}}) {
    const Result r = shape(false, c.blend, ramp);
    EXPECT_NEAR(r.height[centre] - ramp[centre], c.expected_change, 2e-6f) << c.blend;
  }
}

TEST_F(ErosionShaping, BorderCellsRepeatTheEdge) {
  // A raised corner, mix 0 (curvature only). Clamped neighbours of the corner:
  // three are the cell itself, so O = 2, D = 1 and K = 1 - 0.146447197 * 2.7071;
  // its five lower neighbours drop by 1, so L = -1 does not bind.
  // Its edge neighbour (0, 1) sees the corner twice (once orthogonal via the
  // clamped column, once diagonal): O = 1, D = 1, K = -0.146447197 * 1.7071,
  // and with no lower neighbour it can only rise.
  std::vector<float> corner(n * n, 0.0f);
  corner[0] = 1.0f;
  const Result r = shape(false, 0.0f, corner);
  struct Case {
    std::size_t cell;
    float expected_change;
  };
  const Case cases[] = {
      {0, -0.02f * (1.0f - 0.146447197f * (2.0f + 0.7071f))},
      {1, 0.02f * (0.146447197f * (1.0f + 0.7071f))},
      {n, 0.02f * (0.146447197f * (1.0f + 0.7071f))},
      {n + 1, 0.02f * (0.146447197f * 0.7071f)},
      {2, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(r.height[c.cell] - corner[c.cell], c.expected_change, 1e-7f) << "cell " << c.cell;
    EXPECT_NEAR(r.eroded[c.cell], c.expected_change, 1e-7f) << "cell " << c.cell;
  }
}

TEST_F(ErosionShaping, OneCellLevelKeepsItsHeight) {
  const Result r = shape(false, 0.5f, {3.0f}, {0.0f}, 1);
  EXPECT_EQ(r.height[0], 3.0f);
}

TEST_F(ErosionShaping, MaskedPassActsOnlyWhereFlowArrived) {
  const std::vector<float> peak = single_cell(1.0f, 0.0f);

  // No flow: nothing changes, even on steep ground.
  Result r = shape(true, 1.0f, peak);
  EXPECT_EQ(r.height, peak);
  for (float m : r.mask_next) EXPECT_EQ(m, 0.0f);

  // Four visits make the mask 1 in the same pass: the full change applies.
  std::vector<float> flow(n * n, 0.0f);
  flow[centre] = 4.0f;
  r = shape(true, 1.0f, peak, flow);
  EXPECT_EQ(r.mask[centre], 1.0f);
  EXPECT_EQ(r.mask_next[centre], 1.0f);
  EXPECT_NEAR(r.height[centre], 1.0f - 0.42f, 2e-6f);
  EXPECT_EQ(r.mask_next[centre - 1], 0.0f);  // lower neighbours do not take it over

  // Two visits: half the change.
  flow[centre] = 2.0f;
  r = shape(true, 1.0f, peak, flow);
  EXPECT_EQ(r.mask_next[centre], 0.5f);
  EXPECT_NEAR(r.height[centre], 1.0f - 0.21f, 2e-6f);
}

TEST_F(ErosionShaping, MaskSpreadsUphillAlongSteepDrops) {
  std::vector<float> flow(n * n, 0.0f);
  flow[centre] = 4.0f;
  const Result r = shape(true, 0.0f, single_cell(0.0f, 1.0f), flow);
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      const bool ring = y >= 1 && y <= 3 && x >= 1 && x <= 3;
      EXPECT_EQ(r.mask_next[y * n + x], ring ? 1.0f : 0.0f) << y << "," << x;
    }
  }
  EXPECT_NEAR(r.height[centre], 0.02f, 2e-6f);
}

// The interior cells run as a loop that vectorises, in blocks as wide as the
// instruction-set level gives: every level must give the baseline's bits, on
// a field whose rows end in a partial block, masked or not.
TEST_F(ErosionShaping, SameBitsAtEveryInstructionSetLevel) {
  using kernel_variants::InstructionSet;
  constexpr std::size_t size = 37;
  std::vector<float> heights(size * size), flow(size * size);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const float t = static_cast<float>(i);
    heights[i] = 3.0f * std::sin(0.37f * t) + 0.01f * t;
    flow[i] = static_cast<float>(i % 7) * 0.3f;
  }
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    std::vector<uint32_t> hashes;
    for (const InstructionSet s : {InstructionSet::x86_64, InstructionSet::x86_64_v3, InstructionSet::x86_64_v4}) {
      if (s > kernel_variants::processor_instruction_set()) continue;
      PresentedProcessor presented(s);
      const Result r = shape(masked, 0.5f, heights, flow, size);
      uint32_t hash = test_support::fnv1a(r.height);
      hash = test_support::fnv1a(r.eroded, hash);
      hashes.push_back(test_support::fnv1a(r.mask_next, hash));
    }
    for (const uint32_t h : hashes) EXPECT_EQ(h, hashes[0]);
  }
}

}  // namespace
