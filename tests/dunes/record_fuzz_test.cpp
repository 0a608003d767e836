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
    // Sizes, scales and durations that no run can use are refused; every
    // other record runs.
    const bool usable_scales = std::isnormal(p.world_size) && std::isnormal(p.height_scale) &&
                               std::isnormal(p.world_size / (p.height_scale * static_cast<float>(p.width)));
    if (p.width < 2 || p.height < 2 || !usable_scales || std::isinf(p.duration))
      EXPECT_EQ(status, 3);
    else
      EXPECT_EQ(status, 0);
    EXPECT_TRUE(surface.guards_intact());
    EXPECT_TRUE(sand.guards_intact());
    EXPECT_TRUE(trails.guards_intact());
  }
}

// Finite fields and accepted records, with values from denormals to 1e30 of
// either sign (negative sand included): no NaN and no infinity comes back.
TEST(RecordFuzz, DuneSimulationFiniteInputsGiveFiniteResults) {
  std::mt19937 random(77);
  const float magnitudes[] = {0.0f, 1e-45f, 1e-40f, 1e-30f, 1e-3f, 0.5f, 1.0f, 3.0f, 45.0f, 1e3f, 1e10f, 1e30f};
  auto value = [&] {
    const float v = magnitudes[random() % std::size(magnitudes)] * (1.0f + static_cast<float>(random() % 7) * 0.125f);
    return random() % 2 ? v : -v;
  };
  const int sides[] = {2, 3, 5, 16, 17, 26, 27};
  for (int round = 0; round < 60; ++round) {
    DuneParameters p{};
    p.width = sides[random() % std::size(sides)];
    p.height = sides[random() % std::size(sides)];
    p.duration = kDurations[4 + random() % 3];
    p.repose_angle = value();
    p.world_size = value();
    p.height_scale = value();
    const std::size_t cells = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    std::vector<float> surface(cells), sand(cells), trails(cells);
    // Either all of one magnitude class or mixed from cell to cell.
    const bool mixed = random() % 2;
    const float level = value();
    for (std::size_t c = 0; c < cells; ++c) {
      surface[c] = mixed ? value() : level * static_cast<float>(c % 5);
      sand[c] = mixed ? value() : level * static_cast<float>(c % 3) - level;
      trails[c] = value();
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << p.width << "x" << p.height << " world "
                                    << p.world_size << " scale " << p.height_scale << " angle " << p.repose_angle);
    const int status =
        DuneSimulation(dune_test::cpu_queue_handle(), surface.data(), sand.data(), trails.data(), &p, nullptr);
    if (status == 3) continue;  // a refused record
    ASSERT_EQ(status, 0);
    for (std::size_t c = 0; c < cells; ++c) {
      ASSERT_TRUE(std::isfinite(surface[c])) << c << ": " << surface[c];
      ASSERT_TRUE(std::isfinite(sand[c])) << c << ": " << sand[c];
      ASSERT_TRUE(std::isfinite(trails[c])) << c << ": " << trails[c];
    }
  }
}

}  // namespace
