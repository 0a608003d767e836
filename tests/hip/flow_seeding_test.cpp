// The HIP build's seeding rule as the flow nodes apply it.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "flow/flow_common.hpp"

namespace {

TEST(HipBuildRules, FlowSeedsCellsWhoseMapValueIsNaN) {
  std::vector<float> map(4 * 3, std::numeric_limits<float>::quiet_NaN());
  map[5] = 0.0f;  // a zero still never seeds
  const sycl::range<2> size(3, 4);
  flow::FloatBuffer buffer(map.data(), size);
  EXPECT_EQ(flow::seed_particles(buffer, size, 9).size(), 11u);
}

}  // namespace
