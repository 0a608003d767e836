/*
 * Pins a xorshift generator, its mapping to floats and a word-wise FNV-1a hash to fixed values, so
 * a change in their arithmetic shows. The last test draws the same numbers in a SYCL kernel and on
 * the host and compares them exactly, with no tolerance.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "device/hash_random.hpp"

namespace {

TEST(HashRandom, XorshiftStepsFromOneByHand) {
  // 1 ^ 1<<13 = 0x2001; >>17 adds nothing; ^ 0x2001<<5 = 0x42021.
  HashRandom r(1);
  EXPECT_EQ(r.next_uint(), 0x42021u);
  // From 0x42021: ^ <<13 gives 0x84000021, ^ >>17 gives 0x84004221, ^ <<5 gives 0x4080601, with
  // the bits above 32 cut off.
  EXPECT_EQ(r.next_uint(), 0x4080601u);
  EXPECT_EQ(r.next_uint(), 0x9dcca8c5u);
}

TEST(HashRandom, ZeroStartIsReplaced) {
  HashRandom zero(0), replacement(0xa2351342u);
  EXPECT_EQ(zero.state, 0xa2351342u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.next_uint(), replacement.next_uint());
  HashRandom again(0);
  EXPECT_EQ(again.next_uint(), 0x0bf73eecu);
}

TEST(HashRandom, FloatMappingIncludingTopOfRange) {
  struct Case {
    std::uint32_t x;
    float expected;
  };
  // x is chosen so that x * 625341313 - 1 (mod 2^32) hits the value in the comment.
  const Case cases[] = {
      {0x36764c81u, 0.0f},                 // u = 0
      {0xfb500c01u, 1.0f},                 // u = 2^32 - 128: rounds up to 2^32
      {0x00000000u, 1.0f},                 // u = 2^32 - 1
      {0xc4d9bf80u, 0x1.fffffep-1f},       // u = 2^32 - 129: largest value below 1
      {0x42021u, 0x1.69e20ep-2f},
  };
  for (const Case& c : cases) EXPECT_EQ(unit_float(c.x), c.expected) << std::hex << c.x;

  HashRandom r(1);
  // The state steps before it is mapped: 1 becomes 0x42021, which is the last case of the table
  // above.
  EXPECT_EQ(r.next_float(), 0x1.69e20ep-2f);
  EXPECT_EQ(r.next_float(), 0x1.a40be6p-2f);
}

TEST(HashRandom, Fnv1aOverWholeWords) {
  EXPECT_EQ(fnv1a_words(), 2166136261u);
  // One multiplication by the FNV prime per word: 2166136261 * 16777619 mod 2^32 = 0x050c5d1f.
  // Hashing the four zero bytes one by one would multiply four times.
  EXPECT_EQ(fnv1a_words(0u), 0x050c5d1fu);
  EXPECT_EQ(fnv1a_words(1u, 2u), 0xed74208au);
  EXPECT_EQ(fnv1a_words(7u, 11u, 13u), 0x9b0e3b6eu);
}

TEST(HashRandom, UsableInConstantExpressions) {
  constexpr std::uint32_t first = HashRandom(1).next_uint();
  static_assert(first == 0x42021u);
}

TEST(HashRandom, KernelAndHostDrawTheSameSequence) {
  constexpr std::size_t n = 64;
  std::vector<float> drawn(n * 2);
  {
    sycl::queue queue(sycl::cpu_selector_v);
    // Leaving this block destroys the buffer, which waits for the kernel and copies its values
    // into drawn before the host loop reads them.
    sycl::buffer<float, 1> out(drawn.data(), sycl::range<1>(drawn.size()));
    queue.submit([&](sycl::handler& h) {
      sycl::accessor values(out, h, sycl::write_only);
      h.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
        HashRandom r(static_cast<std::uint32_t>(i[0]) + 12345u);
        values[2 * i[0]] = r.next_float();
        values[2 * i[0] + 1] = r.next_float();
      });
    });
  }
  for (std::size_t i = 0; i < n; ++i) {
    HashRandom r(static_cast<std::uint32_t>(i) + 12345u);
    EXPECT_EQ(drawn[2 * i], r.next_float()) << i;
    EXPECT_EQ(drawn[2 * i + 1], r.next_float()) << i;
  }
}

}  // namespace
