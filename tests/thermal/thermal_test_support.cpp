#include "thermal_test_support.hpp"

#include <cmath>

namespace thermal_test {

Field rough_terrain(int cols, int rows, float amplitude, uint32_t seed) {
  Field field(cols, rows);
  uint32_t state = seed != 0 ? seed : 0xa2351342u;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const float noise = static_cast<float>(state % 1000u) / 1000.0f;
      // A broad hill with noise on top: steep enough to weather everywhere.
      const float hill = std::sin(0.3f * x) * std::cos(0.2f * y);
      field.at(x, y) = amplitude * (hill + 0.5f * noise);
    }
  }
  return field;
}

}  // namespace thermal_test
