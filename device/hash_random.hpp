// Hash random numbers: a 32-bit xorshift (13, 17, 5) per item or per node.
// Usable on the host and inside kernels; the same start value gives the same
// sequence everywhere.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t hash_random_zero_replacement = 0xa2351342u;
inline constexpr std::uint32_t hash_random_multiplier = 625341313u;  // 0x2545f381

// One xorshift step of the state; returns the new state.
constexpr std::uint32_t xorshift32(std::uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Float in [0, 1] of a drawn value: the 128 largest mixed values round up to
// exactly 1.0, so callers indexing with floor(value * n) must clamp.
constexpr float unit_float(std::uint32_t x) {
  const std::uint32_t u = x * hash_random_multiplier - 1u;
  return static_cast<float>(u) * 0x1p-32f;
}

// FNV-1a applied to whole 32-bit words (not bytes).
template <class... Words>
constexpr std::uint32_t fnv1a_words(Words... words) {
  std::uint32_t h = 2166136261u;
  ((h = (h ^ static_cast<std::uint32_t>(words)) * 16777619u), ...);
  return h;
}

struct HashRandom {
  std::uint32_t state;

  // A start value of 0 would stick at 0 forever; it is replaced.
  constexpr explicit HashRandom(std::uint32_t start)
      : state(start != 0 ? start : hash_random_zero_replacement) {}

  constexpr std::uint32_t next_uint() { return xorshift32(state); }
  constexpr float next_float() { return unit_float(next_uint()); }
};
