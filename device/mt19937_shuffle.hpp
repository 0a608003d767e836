// mt19937_shuffle(items, seed): the seeded shuffle of particle lists and
// direction tables. A 32-bit Mersenne Twister seeded with `seed`; for
// i = 1 .. n-1 one index in [0, i] is drawn by rejection and elements i and j
// are exchanged when they differ. Our own index draw rather than std::shuffle
// or a distribution, whose draws differ between standard libraries: the order
// must follow the seed everywhere.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <utility>

template <typename T>
void mt19937_shuffle(std::span<T> items, std::uint32_t seed) {
  std::mt19937 generator(seed);
  const std::size_t n = items.size();
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t candidates = static_cast<std::uint32_t>(i) + 1u;
    std::uint32_t j;
    for (;;) {
      const std::uint32_t x = static_cast<std::uint32_t>(generator());
      if (x / candidates < 4294967295u / candidates ||
          4294967295u % candidates == candidates - 1u) {
        j = x % candidates;
        break;
      }
    }
    if (j != static_cast<std::uint32_t>(i)) std::swap(items[i], items[j]);
  }
}
