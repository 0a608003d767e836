#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fixtures.hpp"
#include "support/each_instruction_set.hpp"
#include "resampling/median_filter.hpp"
#include "vantor/median_filter.h"

namespace {

using Grid = std::vector<float>;

MedianFilterParameters params(uint32_t size, int32_t radius, int32_t iterations) {
  return MedianFilterParameters{size, radius, iterations, 0xdeadbeefu};
}

// One pass written plainly: the disc dx^2 + dy^2 <= r^2 + 2 with clamped
// borders, a full sort, and the mean of the three middle samples.
Grid reference_pass(const Grid& in, int size, int radius) {
  const int r = std::clamp(radius, 1, 8);
  Grid out(in.size());
  std::vector<float> samples;
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      samples.clear();
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          if (dx * dx + dy * dy <= r * r + 2)
            samples.push_back(in[std::clamp(row + dy, 0, size - 1) * size + std::clamp(col + dx, 0, size - 1)]);
      std::sort(samples.begin(), samples.end());
      const size_t m = samples.size() / 2;
      out[row * size + col] = ((samples[m] + samples[m + 1]) + samples[m - 1]) * 0.333333f;
    }
  }
  return out;
}

// One pass with the 256-entry bitonic network exactly as the filter is
// defined, for samples where a plain sort is not the reference (NaN, signed
// zeros, values above the fill value).
Grid network_pass(const Grid& in, int size, int radius) {
  const int r = std::clamp(radius, 1, 8);
  Grid out(in.size());
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      float s[256];
      int n = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          if (dx * dx + dy * dy <= ((r * r) | 2))
            s[n++] = in[std::clamp(row + dy, 0, size - 1) * size + std::clamp(col + dx, 0, size - 1)];
      for (int i = n; i < 256; ++i) s[i] = 100000000.0f;
      for (int k = 2; k <= 256; k *= 2)
        for (int j = k / 2; j > 0; j /= 2)
          for (int i = 0; i < 256; ++i) {
            const int l = i ^ j;
            if (l > i && ((i & k) == 0 ? s[i] > s[l] : s[i] < s[l])) std::swap(s[i], s[l]);
          }
      const int m = n / 2;
      out[row * size + col] = ((s[m] + s[m + 1]) + s[m - 1]) * 0.333333f;
    }
  }
  return out;
}

bool same_bits(const Grid& a, const Grid& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

Grid reference(Grid grid, int size, int radius, int iterations) {
  for (int i = 0; i < iterations; ++i) grid = reference_pass(grid, size, radius);
  return grid;
}

Grid random_grid(int size, unsigned seed) {
  return random_values(static_cast<size_t>(size) * size, seed, -100.0f, 100.0f);
}

Grid run(Grid grid, MedianFilterParameters p, int expected_status = 0) {
  EXPECT_EQ(MedianFilter(&cpu_queue(), grid.data(), p), expected_status);
  return grid;
}

TEST(MedianFilter, SampleCountsOfTheDisc) {
  const int expected[9] = {0, 9, 21, 37, 61, 89, 121, 161, 213};
  for (int r = 1; r <= 8; ++r) {
    int n = 0;
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) n += dx * dx + dy * dy <= ((r * r) | 2);
    EXPECT_EQ(n, expected[r]) << r;
  }
}

TEST(MedianFilter, MatchesThePlainFilterForRadiiAndPassCounts) {
  struct Case {
    int size, radius, iterations, as_radius;
  };
  const Case cases[] = {
      {12, 1, 1, 1}, {12, 2, 2, 2}, {20, 3, 1, 3}, {33, 2, 1, 2}, {9, 8, 1, 8},
      {40, 5, 3, 5}, {10, 20, 1, 8}, {10, 0, 1, 1}, {10, -4, 2, 1}, {3, 6, 1, 6},
  };
  for (const Case& c : cases) {
    const Grid input = random_grid(c.size, unsigned(c.size * 31 + c.radius));
    EXPECT_EQ(run(input, params(c.size, c.radius, c.iterations)),
              reference(input, c.size, c.as_radius, c.iterations))
        << "size " << c.size << " radius " << c.radius << " iterations " << c.iterations;
  }
}

TEST(MedianFilter, RadiusTwentyFiltersExactlyLikeEight) {
  const Grid input = random_grid(24, 5);
  EXPECT_EQ(run(input, params(24, 20, 1)), run(input, params(24, 8, 1)));
}

TEST(MedianFilter, ConstantFieldShrinksByTheThirdFactor) {
  struct Case {
    int iterations;
    float expected;
  };
  const float once = ((1.0f + 1.0f) + 1.0f) * 0.333333f;
  const Case cases[] = {{0, 1.0f}, {1, 0.999998927f}, {2, ((once + once) + once) * 0.333333f}};
  ASSERT_EQ(once, 0.999998927f);
  for (const Case& c : cases) {
    for (float v : run(Grid(35 * 35, 1.0f), params(35, 3, c.iterations))) ASSERT_EQ(v, c.expected) << c.iterations;
  }
}

TEST(MedianFilter, ImpulseNoiseIsRemovedInOnePass) {
  const int size = 16;
  Grid grid(size * size, 0.0f);
  for (int i : {51, 58, 134, 162, 204}) grid[i] = (i % 2 ? 1000.0f : -1000.0f);
  for (int radius : {1, 2, 8}) {
    for (float v : run(grid, params(size, radius, 1))) ASSERT_EQ(v, 0.0f) << radius;
  }
}

TEST(MedianFilter, SamplesAboveTheFillValueActAsIt) {
  // A one-cell grid sees its own value nine times at radius 1; values above
  // 1e8 sort among the fill entries.
  const float fill = 100000000.0f;
  const float expected = ((fill + fill) + fill) * 0.333333f;
  for (float v : {1e9f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(run(Grid{v}, params(1, 1, 1)), Grid{expected}) << v;
  }
}

TEST(MedianFilter, UnusualSamplesFollowTheNetworkBitForBit) {
  // NaN, both signed zeros and values past the fill value, mixed with
  // ordinary heights.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f, 1e9f,
                            -std::numeric_limits<float>::infinity(), 100000000.0f, 3.0f, -3.0f};
  std::mt19937 engine(17);
  for (int radius : {1, 2, 4, 8}) {
    const int size = 19;
    Grid input(size * size);
    for (float& v : input) v = specials[engine() % 8];
    const Grid result = run(input, params(size, radius, 1));
    EXPECT_TRUE(same_bits(result, network_pass(input, size, radius))) << "radius " << radius;
  }
  // Mostly signed zeros: the sign of a zero result follows the network.
  Grid zeros(12 * 12);
  for (float& v : zeros) v = (engine() % 3 == 0) ? -0.0f : (engine() % 5 == 0 ? 1.0f : 0.0f);
  EXPECT_TRUE(same_bits(run(zeros, params(12, 1, 1)), network_pass(zeros, 12, 1)));
}

TEST(MedianFilter, FewUnusualSamplesAmongOrdinaryHeights) {
  // Cells whose disc holds one NaN or both signed zeros sit next to cells
  // that see only ordinary heights, filtered together.
  std::mt19937 engine(23);
  for (int radius : {1, 2, 5, 8}) {
    const int size = 37;
    Grid input = random_grid(size, unsigned(radius));
    for (int i = 0; i < 6; ++i) input[engine() % input.size()] = std::numeric_limits<float>::quiet_NaN();
    input[engine() % input.size()] = 0.0f;
    input[engine() % input.size()] = -0.0f;
    EXPECT_TRUE(same_bits(run(input, params(size, radius, 1)), network_pass(input, size, radius))) << "radius " << radius;
  }
}

TEST(MedianFilter, HeavilyTiedSamplesMatchTheNetwork) {
  // Few distinct heights (terraced fields) give windows full of equal
  // samples, the hard case for a selection that partitions around a pivot.
  std::mt19937 engine(29);
  struct Case {
    int distinct;
    int radius;
  };
  for (const Case c : {Case{1, 3}, Case{2, 1}, Case{2, 8}, Case{3, 2}, Case{5, 5}}) {
    const int size = 23;
    Grid input(size * size);
    for (float& v : input) v = float(int(engine() % c.distinct)) - 1.0f;
    input[7] = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE(same_bits(run(input, params(size, c.radius, 1)), network_pass(input, size, c.radius)))
        << c.distinct << " heights, radius " << c.radius;
  }
}

TEST(MedianFilter, SizesThatAreNotMultiplesOfTheGroup) {
  for (int size : {1, 2, 31, 33}) {
    const Grid input = random_grid(size, size);
    EXPECT_EQ(run(input, params(size, 2, 1)), reference(input, size, 2, 1)) << size;
  }
}

TEST(MedianFilter, GridsAcrossSeveralChunksAndTiles) {
  // The CPU forms filter rows in chunks of cells and large discs in tiles;
  // sizes on both sides of their edges, with terraced heights (many equal
  // samples) and an infinite depth among them.
  struct Case {
    int size, radius;
    bool terraced;
  };
  const Case cases[] = {{64, 2, false}, {65, 2, true}, {129, 1, false}, {130, 2, false}, {47, 3, false},
                        {49, 8, true},  {97, 8, false}, {100, 5, true},  {81, 4, false}, {66, 7, false}};
  std::mt19937 engine(31);
  for (const Case& c : cases) {
    Grid input = random_grid(c.size, unsigned(c.size + c.radius));
    if (c.terraced) {
      for (float& v : input) v = float(int(engine() % 4)) * 0.5f;
    }
    input[engine() % input.size()] = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE(same_bits(run(input, params(c.size, c.radius, 1)), reference(input, c.size, c.radius, 1)))
        << "size " << c.size << " radius " << c.radius;
  }
}

TEST(MedianFilter, UnusualSamplesInOnePartOfALargeGrid) {
  // A NaN in one place, a +0 and a -0 far apart, and a +0 and a -0 close
  // together: cells whose disc holds them follow the network, all others
  // sort their ordinary samples.
  for (int radius : {1, 2, 3, 8}) {
    const int size = 150;
    Grid input = random_grid(size, unsigned(radius + 40));
    input[20 * size + 20] = std::numeric_limits<float>::quiet_NaN();
    input[10 * size + 120] = 0.0f;
    input[120 * size + 10] = -0.0f;
    input[100 * size + 100] = 0.0f;
    input[102 * size + 101] = -0.0f;
    input[140 * size + 140] = 1e9f;
    EXPECT_TRUE(same_bits(run(input, params(size, radius, 1)), network_pass(input, size, radius))) << "radius " << radius;
  }
}

TEST(MedianFilter, EveryInstructionSetGivesTheNetworksBits) {
  // The CPU forms are built once per instruction-set level; each must give
  // the network's bits, across the edges of their chunks and tiles and with
  // a few unusual samples taking the per-cell path.
  const int size = 70;
  for (int radius : {1, 2, 3, 8}) {
    Grid input = random_grid(size, unsigned(radius + 60));
    input[5 * size + 66] = std::numeric_limits<float>::quiet_NaN();
    input[40 * size + 3] = 0.0f;
    input[41 * size + 4] = -0.0f;
    input[60 * size + 30] = 1e9f;
    const Grid expected = network_pass(input, size, radius);
    for_each_variant([&](kernel_variants::InstructionSet) {
      EXPECT_TRUE(same_bits(run(input, params(size, radius, 1)), expected)) << "radius " << radius;
    });
  }
}

TEST(MedianFilter, GridsFullOfUnusualSamplesAtEveryInstructionSet) {
  // Samples above the fill value in most cells (at radius 8 the network's
  // middle then holds some of them, past its fill entries), or NaN in many
  // cells, or both: whole grids take the paths built for them, at every
  // level.
  struct Case {
    int radius;
    int above_in_ten, nan_in_ten;
  };
  const Case cases[] = {{1, 6, 0}, {1, 2, 3}, {2, 0, 5}, {3, 9, 0}, {3, 0, 3}, {3, 3, 3},
                        {4, 0, 3}, {5, 0, 5}, {6, 2, 2}, {7, 10, 0}, {7, 1, 3}, {8, 5, 0},
                        {8, 8, 0}, {8, 10, 0}, {8, 0, 5}, {8, 7, 1}};
  const int size = 70;
  for (const Case& c : cases) {
    std::mt19937 engine(unsigned(c.radius * 100 + c.above_in_ten * 10 + c.nan_in_ten));
    std::uniform_real_distribution<float> above(1e8f, 1e10f);
    Grid input = random_grid(size, unsigned(c.radius + 80));
    for (float& v : input) {
      const int draw = int(engine() % 10);
      if (draw < c.above_in_ten) v = engine() % 16 == 0 ? std::numeric_limits<float>::infinity() : above(engine);
      else if (draw < c.above_in_ten + c.nan_in_ten) v = std::numeric_limits<float>::quiet_NaN();
    }
    const Grid expected = network_pass(input, size, c.radius);
    for_each_variant([&](kernel_variants::InstructionSet) {
      EXPECT_TRUE(same_bits(run(input, params(size, c.radius, 1)), expected))
          << "radius " << c.radius << ", " << c.above_in_ten << " in ten above the fill value, " << c.nan_in_ten
          << " in ten NaN";
    });
  }
}

TEST(MedianFilter, CrowdedHeightsMatchThePlainFilterAtEveryInstructionSet) {
  // Random heights spread a disc's samples thinly over the sorted heights of
  // its tile. Ramps and raised plateaus crowd them instead: the middle
  // samples then sit among dozens of the disc's others, close together in
  // that order, which random grids seldom reach.
  const int size = 70;
  struct Case {
    const char* name;
    float (*height)(int x, int y, float noise);
  };
  const Case cases[] = {
      {"ramp along rows", [](int x, int y, float) { return float(x) + 0.01f * float(y); }},
      {"ramp along columns", [](int x, int y, float) { return 0.01f * float(x) + float(y); }},
      {"gentle noisy ramp", [](int x, int y, float noise) { return 0.5f * float(x + y) + 0.01f * noise; }},
      // Squares of 5 to 11 cells a side far above the noise, at offsets
      // that move their heights across different places of the order.
      {"plateaus", [](int x, int y, float noise) {
         const bool raised = (x >= 3 && x < 8 && y >= 3 && y < 8) || (x >= 20 && x < 27 && y >= 10 && y < 17) ||
                             (x >= 40 && x < 48 && y >= 30 && y < 38) || (x >= 55 && x < 66 && y >= 50 && y < 61);
         return raised ? 1000.0f + noise : noise;
       }},
  };
  const Grid noise = random_grid(size, 91);
  for (const Case& c : cases) {
    Grid input(noise.size());
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) input[y * size + x] = c.height(x, y, noise[y * size + x]);
    for (int radius : {3, 4, 6, 8}) {
      const Grid expected = reference(input, size, radius, 1);
      for_each_variant([&](kernel_variants::InstructionSet) {
        EXPECT_EQ(run(input, params(size, radius, 1)), expected) << c.name << ", radius " << radius;
      });
    }
  }
}

TEST(MedianFilter, LargeOddGrid) {
  const int size = 1000;
  const Grid input = random_grid(size, 11);
  const Grid expected = reference(input, size, 1, 1);
  const Grid result = run(input, params(size, 1, 1));
  ASSERT_EQ(result.size(), expected.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < result.size(); ++i) mismatches += result[i] != expected[i];
  EXPECT_EQ(mismatches, 0u);
}

TEST(MedianFilter, RandomParametersLeaveHostMemoryUnharmed) {
  // Canaries on both sides of the grid catch any write outside it.
  std::mt19937 engine(23);
  for (int round = 0; round < 25; ++round) {
    const int size = int(engine() % 41);
    const int radius = int(engine() % 201) - 100;
    const int iterations = int(engine() % 6) - 2;
    const Grid input = random_grid(size, engine());
    Grid padded(input.size() + 64, -7.0f);
    std::copy(input.begin(), input.end(), padded.begin() + 32);
    ASSERT_EQ(MedianFilter(&cpu_queue(), padded.data() + 32, params(size, radius, iterations)), 0);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(padded[i], -7.0f);
      ASSERT_EQ(padded[padded.size() - 1 - i], -7.0f);
    }
    const Grid result(padded.begin() + 32, padded.end() - 32);
    ASSERT_EQ(result, reference(input, size, radius, std::max(iterations, 0)))
        << "size " << size << " radius " << radius << " iterations " << iterations;
  }
}

TEST(MedianFilter, RefusesWhatItCannotRun) {
  Grid grid(4 * 4, 2.0f);
  EXPECT_EQ(MedianFilter(nullptr, grid.data(), params(4, 1, 1)), 3);
  EXPECT_EQ(MedianFilter(&cpu_queue(), nullptr, params(4, 1, 1)), 3);
  EXPECT_EQ(MedianFilter(&cpu_queue(), grid.data(), params(70000, 1, 1)), 3);
  EXPECT_EQ(grid, Grid(4 * 4, 2.0f));
}

TEST(MedianFilter, NothingToDoLeavesTheGridAlone) {
  const Grid input = random_grid(8, 3);
  for (const auto& p : {params(8, 2, 0), params(8, 2, -1), params(8, 2, INT32_MIN)}) {
    EXPECT_EQ(run(input, p), input);
  }
  EXPECT_EQ(MedianFilter(&cpu_queue(), nullptr, params(0, 1, 1)), 3);
  // The filter body itself never reads a missing grid through its one-cell
  // placeholder.
  median_filter::filter<256u>(cpu_queue(), nullptr, params(40, 8, 3));
  Grid one{1.0f};
  EXPECT_EQ(MedianFilter(&cpu_queue(), one.data(), params(0, 1, 1)), 0);
}

TEST(MedianFilter, WorkGroupSideFollowsTheDevice) {
  const sycl::device cpu = cpu_queue().get_device();
  EXPECT_EQ(median_filter::work_group_side(cpu, 8), 32);
  EXPECT_EQ(median_filter::effective_radius(20), 8);
  EXPECT_EQ(median_filter::effective_radius(0), 1);
  EXPECT_EQ(median_filter::effective_radius(-7), 1);
}

}  // namespace
