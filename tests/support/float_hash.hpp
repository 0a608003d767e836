// A hash of results pinned bit for bit: any changed bit changes it.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace test_support {

// FNV-1a over the bytes of each float's bit pattern.
inline uint32_t fnv1a(const std::vector<float>& values, uint32_t hash = 2166136261u) {
  for (const float v : values) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xffu;
      hash *= 16777619u;
    }
  }
  return hash;
}

}  // namespace test_support
