// One pass of the level loop (walk_and_render) against its two halves, the
// walk (flow) followed by the flow rendering (render_flow), and passes over
// lists written in segments against passes over one list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "erosion_harness.hpp"

namespace {

using namespace erosion_test;

constexpr int32_t cols = 24;
constexpr int32_t rows = 16;

std::vector<float> valley() {
  std::vector<float> h(static_cast<std::size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      h[static_cast<std::size_t>(y) * cols + x] =
          0.6f * std::fabs(static_cast<float>(x) - 11.3f) - 0.4f * static_cast<float>(y) +
          0.5f * std::sin(1.7f * static_cast<float>(x) + 0.9f * static_cast<float>(y));
    }
  }
  return h;
}

struct PassState {
  std::vector<pe::Particle> particles;
  std::vector<uint32_t> list;  // the particles that walk on, sorted
  std::vector<float> heights, flow, sediment, eroded;
};

enum class Mode { separate, fused, segmented };

// Runs passes over the same spawned particles until none walks on (at most
// `passes`): as the two separate calls, fused, or fused over lists written in
// segments (one per particle here, so some stay empty).
std::vector<PassState> run_passes(Mode mode, int passes) {
  Harness harness{erosion_defaults(cols, rows)};
  pe::ParallelErosion& node = *harness.node;
  pe::LaplacianLevel& level = node.finest_level;
  fill(level.heights, valley());
  node.context.level_strength = 0.4f;
  node.context.limit_slope = 0.5f;
  node.context.low_slope = 0.1f;
  node.context.band_slope = 0.3f;

  std::vector<pe::Particle> spawned(9);
  for (std::size_t i = 0; i < spawned.size(); ++i) {
    pe::Particle& p = spawned[i];
    p = pe::Particle{};
    p.position = sycl::float2(2.3f + 2.4f * static_cast<float>(i), 1.7f + 1.5f * static_cast<float>(i));
    p.surface = pe::unset_surface;
    p.direction_index = static_cast<int32_t>(i * 7 % 32);
    p.sediment = 0.05f * static_cast<float>(i);
  }
  spawned[8].position = sycl::float2(0.2f, 5.0f);  // outside the band: stops at once

  std::vector<PassState> states;
  const sycl::range<1> slots(spawned.size());
  sycl::buffer<pe::Particle, 1> particles{spawned.data(), slots};
  const bool segmented = mode == Mode::segmented;
  const sycl::range<1> list_entries(segmented ? slots[0] * pe::max_list_segments : slots[0]);
  sycl::buffer<uint32_t, 1> current{list_entries};
  sycl::buffer<uint32_t, 1> next{list_entries};
  sycl::buffer<uint32_t, 1> counter{sycl::range<1>(segmented ? pe::segment_counter_count : 1)};
  pe::TouchedCellBuffer touched{sycl::range<1>(spawned.size() * pe::max_path_points)};
  uint32_t count = static_cast<uint32_t>(spawned.size());
  pe::ListLayout layout = pe::ListLayout::contiguous(count);
  {
    sycl::host_accessor c{current, sycl::write_only};
    for (uint32_t i = 0; i < count; ++i) c[i] = i;
    sycl::host_accessor n{counter, sycl::write_only};
    for (uint32_t& v : n) v = 0;
  }
  for (int pass = 0; pass < passes && count != 0; ++pass) {
    pe::ListSegments written;
    if (mode == Mode::fused) {
      node.walk_and_render(particles, current, next, counter, sycl::range<1>(count), level, touched);
    } else if (segmented) {
      written = node.walk_and_render(particles, current, next, counter, sycl::range<1>(count), level,
                                     touched, layout);
    } else {
      node.flow(particles, current, next, counter, sycl::range<1>(count), level.heights,
                level.flow_map);
      node.render_flow(particles, current, sycl::range<1>(count), level.heights, level.changes,
                       level.eroded, level.sediment, touched);
    }
    std::swap(current, next);
    PassState state;
    if (segmented) {
      layout = pe::collect_list(counter, written);
      EXPECT_EQ(layout.segments, count);
      count = layout.count();
      sycl::host_accessor l{current, sycl::read_only};
      sycl::host_accessor moved{particles, sycl::read_only};
      for (uint32_t s = 0; s < layout.segments; ++s) {
        // Each particle sits in the stretch of the band it stopped in.
        for (uint32_t g = layout.first_item[s]; g < layout.first_item[s + 1]; ++g) {
          const uint32_t index = l[layout.entry(g)];
          const auto row = static_cast<uint32_t>(moved[index].position.y());
          EXPECT_EQ(written.segment_of_row(row), s) << "particle " << index;
          state.list.push_back(index);
        }
      }
    } else {
      sycl::host_accessor c{counter, sycl::read_write};
      count = c[0];
      c[0] = 0;
      sycl::host_accessor l{current, sycl::read_only};
      state.list.assign(l.begin(), l.begin() + count);
    }
    std::sort(state.list.begin(), state.list.end());
    {
      sycl::host_accessor r{particles, sycl::read_only};
      state.particles.assign(r.begin(), r.end());
    }
    state.heights = read_back(level.heights);
    state.flow = read_back(level.flow_map);
    state.sediment = read_back(level.sediment);
    state.eroded = read_back(level.eroded);
    for (const pe::CellPass& c : read_back(level.changes)) {
      EXPECT_EQ(c.change, 0u);
      EXPECT_EQ(c.visits, 0u);
    }
    states.push_back(std::move(state));
  }
  return states;
}

// The fields a particle carries to its next pass. A fused pass keeps its
// path arrays in the stage, so the maps, not the records, show its paths.
void expect_same_carried_fields(const pe::Particle& a, const pe::Particle& b) {
  EXPECT_EQ(a.steps, b.steps);
  EXPECT_EQ(a.total_steps, b.total_steps);
  EXPECT_EQ(a.pits, b.pits);
  EXPECT_EQ(a.settled, b.settled);
  EXPECT_EQ(a.stopped, b.stopped);
  EXPECT_EQ(a.direction_index, b.direction_index);
  EXPECT_EQ(a.position.x(), b.position.x());
  EXPECT_EQ(a.position.y(), b.position.y());
  EXPECT_EQ(a.surface, b.surface);
  EXPECT_EQ(a.prior_surface, b.prior_surface);
  EXPECT_EQ(a.sediment, b.sediment);
  EXPECT_EQ(a.lowered, b.lowered);
}

TEST(ErosionPass, FusedAndSegmentedPassesMatchWalkThenRender) {
  const std::vector<PassState> separate = run_passes(Mode::separate, 6);
  ASSERT_GE(separate.size(), 2u);  // some particles walked on into a second pass
  bool changed = false;
  for (const Mode mode : {Mode::fused, Mode::segmented}) {
    const std::vector<PassState> other = run_passes(mode, 6);
    ASSERT_EQ(separate.size(), other.size());
    for (std::size_t pass = 0; pass < separate.size(); ++pass) {
      SCOPED_TRACE(::testing::Message() << (mode == Mode::fused ? "fused " : "segmented ") << pass);
      const PassState& a = separate[pass];
      const PassState& b = other[pass];
      EXPECT_EQ(a.list, b.list);
      ASSERT_EQ(a.particles.size(), b.particles.size());
      for (std::size_t i = 0; i < a.particles.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_carried_fields(a.particles[i], b.particles[i]);
      }
      // Bit for bit: the same sums are applied to the same cells.
      EXPECT_EQ(a.heights, b.heights);
      EXPECT_EQ(a.flow, b.flow);
      EXPECT_EQ(a.sediment, b.sediment);
      EXPECT_EQ(a.eroded, b.eroded);
      changed = changed || a.heights != valley();
    }
  }
  EXPECT_TRUE(changed);
}

// A pass gets a segment per band only where the counters and the next list
// have room for them all.
TEST(ErosionPass, SegmentsFitTheCountersAndTheList) {
  struct Case {
    uint32_t count;
    std::size_t counters, capacity, rows;
    uint32_t segments;
  };
  const Case cases[] = {
      {1000, pe::segment_counter_count, 1000 * 64, 512, 64},
      {1000, pe::segment_counter_count, 1000 * 64 - 1, 512, 63},  // list one entry short
      {1000, pe::segment_counter_count, 1000, 512, 1},
      {1000, 1, 1000 * 64, 512, 1},                               // a single counter
      {1000, 5 * pe::counter_stride + 3, 1000 * 64, 512, 5},
      {3, pe::segment_counter_count, 3 * 64, 512, 3},             // no more segments than items
      {0, pe::segment_counter_count, 64, 512, 1},
  };
  for (const Case& c : cases) {
    const pe::ListSegments s = pe::ListSegments::of(c.count, c.counters, c.capacity, c.rows);
    EXPECT_EQ(s.segments, c.segments) << c.count << " items, " << c.capacity << " entries";
    EXPECT_LE(s.first(s.segments - 1) + c.count, std::max<std::size_t>(c.capacity, c.count));
  }
  const pe::ListSegments s = pe::ListSegments::of(1000, pe::segment_counter_count, 64000, 100);
  EXPECT_EQ(s.segment_of_row(0), 0u);
  EXPECT_EQ(s.segment_of_row(50), 32u);
  EXPECT_EQ(s.segment_of_row(99), 63u);
}

// Items of a pass find their entries through the segments the last pass
// filled, empty ones included.
TEST(ErosionPass, LayoutMapsItemsAcrossSegments) {
  pe::ListLayout layout;
  layout.segments = 4;
  const uint32_t first_item[] = {0, 2, 2, 5, 6};  // segment 1 is empty
  const uint32_t first_entry[] = {0, 3, 6, 9};
  std::copy(std::begin(first_item), std::end(first_item), layout.first_item);
  std::copy(std::begin(first_entry), std::end(first_entry), layout.first_entry);
  const uint32_t expected[] = {0, 1, 6, 7, 8, 9};
  ASSERT_EQ(layout.count(), 6u);
  for (uint32_t g = 0; g < 6; ++g) EXPECT_EQ(layout.entry(g), expected[g]) << g;

  const pe::ListLayout whole = pe::ListLayout::contiguous(7);
  EXPECT_EQ(whole.count(), 7u);
  for (uint32_t g = 0; g < 7; ++g) EXPECT_EQ(whole.entry(g), g);
  EXPECT_EQ(pe::ListLayout{}.entry(5), 5u);
}

}  // namespace
