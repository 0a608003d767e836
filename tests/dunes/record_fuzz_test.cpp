// DuneSimulation with records and fields drawn from awkward values: the only
// acceptable outcomes are a status and host arrays written only in bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dune_fixtures.hpp"
#include "support/guarded_array.hpp"

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kAwkward[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3.0f, 45.0f, 90.0f, 1e-30f, 1e30f, -1e30f,
                          kNan, kInf,  -kInf};
// Durations stay small: a huge one is a legitimately long run.
const float kDurations[] = {0.0f, -1.0f, kNan, -kInf, 1e-6f, 0.001f, 0.002f};

TEST(RecordFuzz, DuneSimulation) {
  std::mt19937 random(2024);
  auto awkward = [&] { return kAwkward[random() % std::size(kAwkward)]; };
  // Sides around the blur window (26) and the longest hop (25), and tiny ones.
  const int sides[] = {0, 1, 2, 3, 5, 16, 17, 25, 26, 27, 40};
  for (int round = 0; round < 80; ++round) {
    DuneParameters p{};
    p.width = sides[random() % std::size(sides)];
    p.height = sides[random() % std::size(sides)];
    p.duration = kDurations[random() % std::size(kDurations)];
    p.reserved1 = awkward();
    p.reserved2 = awkward();
    p.repose_angle = awkward();
    p.reserved3 = awkward();
    p.world_size = random() % 2 ? awkward() : static_cast<float>(p.width);
    p.height_scale = random() % 2 ? awkward() : 1.0f;
    const std::size_t cells = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    GuardedArray<float> surface(cells), sand(cells), trails(cells);
    for (std::size_t c = 0; c < cells; ++c) {
      surface.data()[c] = random() % 8 ? static_cast<float>(random() % 100) * 0.1f : awkward();
      sand.data()[c] = random() % 8 ? static_cast<float>(random() % 50) * 0.1f : awkward();
      trails.data()[c] = awkward();
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << p.width << "x" << p.height);
    const int status = DuneSimulation(dune_test::cpu_queue_handle(), surface.data(), sand.data(),
                                      trails.data(), &p, nullptr);
    if (p.width < 2 || p.height < 2)
      EXPECT_EQ(status, 3);
    else
      EXPECT_EQ(status, 0);
    EXPECT_TRUE(surface.guards_intact());
    EXPECT_TRUE(sand.guards_intact());
    EXPECT_TRUE(trails.guards_intact());
  }
}

}  // namespace
