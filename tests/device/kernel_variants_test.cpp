// Choosing the instruction-set level of the kernel variants from what the
// processor and the system offer.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include <sycl/sycl.hpp>

#include "device/callbacks.hpp"
#include "device/kernel_variants.hpp"
#include "support/presented_processor.hpp"

namespace {

using kernel_variants::InstructionSet;
using kernel_variants::ProcessorFeatures;

std::uint32_t bits(std::initializer_list<int> positions) {
  std::uint32_t word = 0;
  for (const int p : positions) word |= 1u << p;
  return word;
}

// CPUID 1 ECX of an AVX2 processor: SSE3 0, SSSE3 9, FMA 12, CMPXCHG16B 13,
// SSE4.1 19, SSE4.2 20, MOVBE 22, POPCNT 23, XSAVE 26, OSXSAVE 27, AVX 28, F16C 29.
const std::uint32_t kAvx2Leaf1 = bits({0, 9, 12, 13, 19, 20, 22, 23, 26, 27, 28, 29});
// CPUID 7 EBX: BMI1 3, AVX2 5, BMI2 8; AVX-512 F 16, DQ 17, CD 28, BW 30, VL 31.
const std::uint32_t kAvx2Leaf7 = bits({3, 5, 8});
const std::uint32_t kAvx512Leaf7 = kAvx2Leaf7 | bits({16, 17, 28, 30, 31});
// CPUID 0x80000001 ECX: LAHF 0, LZCNT 5.
const std::uint32_t kExtended = bits({0, 5});
// XCR0: x87, SSE, AVX; then opmask, ZMM upper halves, upper ZMM registers.
constexpr std::uint64_t kAvxState = 0x7, kAvx512State = 0xe7;

struct FeaturesCase {
  const char* name;
  ProcessorFeatures features;
  InstructionSet expected;
};

void PrintTo(const FeaturesCase& c, std::ostream* os) { *os << c.name; }

class InstructionSetOf : public ::testing::TestWithParam<FeaturesCase> {};

TEST_P(InstructionSetOf, IsTheBestLevelEveryPartOfWhichIsOffered) {
  EXPECT_EQ(kernel_variants::instruction_set_of(GetParam().features), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Processors, InstructionSetOf,
    ::testing::Values(
        FeaturesCase{"avx512", {kAvx2Leaf1, kAvx512Leaf7, kExtended, kAvx512State}, InstructionSet::x86_64_v4},
        FeaturesCase{"avx2", {kAvx2Leaf1, kAvx2Leaf7, kExtended, kAvxState}, InstructionSet::x86_64_v3},
        // The system does not save the ZMM registers: AVX-512 is off.
        FeaturesCase{"avx512_without_zmm_state", {kAvx2Leaf1, kAvx512Leaf7, kExtended, kAvxState},
                     InstructionSet::x86_64_v3},
        // AVX-512 without the 128/256-bit forms (the first Xeon Phi).
        FeaturesCase{"avx512_without_vl", {kAvx2Leaf1, kAvx512Leaf7 & ~bits({31}), kExtended, kAvx512State},
                     InstructionSet::x86_64_v3},
        // The system has not enabled XSAVE, so XCR0 was never read.
        FeaturesCase{"avx2_without_osxsave", {kAvx2Leaf1 & ~bits({27}), kAvx512Leaf7, kExtended, 0},
                     InstructionSet::x86_64},
        FeaturesCase{"avx2_without_fma", {kAvx2Leaf1 & ~bits({12}), kAvx512Leaf7, kExtended, kAvx512State},
                     InstructionSet::x86_64},
        FeaturesCase{"avx2_without_movbe", {kAvx2Leaf1 & ~bits({22}), kAvx512Leaf7, kExtended, kAvx512State},
                     InstructionSet::x86_64},
        FeaturesCase{"avx2_without_lzcnt", {kAvx2Leaf1, kAvx512Leaf7, bits({0}), kAvx512State},
                     InstructionSet::x86_64},
        FeaturesCase{"avx2_without_bmi2", {kAvx2Leaf1, kAvx512Leaf7 & ~bits({8}), kExtended, kAvx512State},
                     InstructionSet::x86_64},
        FeaturesCase{"sse2_only", {}, InstructionSet::x86_64}),
    [](const auto& info) { return std::string(info.param.name); });

// A processor whose highest CPUID leaf is 1: what leaf 7 would answer (here
// every bit) must not count.
void leaf_one_processor(std::uint32_t leaf, std::uint32_t, std::uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0xffffffffu;
  if (leaf == 0) regs[0] = 1;
  if (leaf == 0x80000000u) regs[0] = 0x80000000u;
  if (leaf == 1) regs[2] = kAvx2Leaf1 & ~bits({27});  // no OSXSAVE: XCR0 stays unread
}

TEST(ProcessorFeatures, LeavesAboveTheHighestAreNotRead) {
  const CpuidFunction previous = set_cpuid_function(&leaf_one_processor);
  const ProcessorFeatures f = kernel_variants::processor_features();
  set_cpuid_function(previous);
  EXPECT_EQ(f.leaf1_ecx, kAvx2Leaf1 & ~bits({27}));
  EXPECT_EQ(f.leaf7_ebx, 0u);
  EXPECT_EQ(f.extended_ecx, 0u);
  EXPECT_EQ(f.xcr0, 0u);
}

// Every level this processor offers is chosen when the processor presented
// offers no more, and the library's own choice comes back afterwards.
TEST(KernelInstructionSet, FollowsThePresentedProcessor) {
  const InstructionSet own = kernel_variants::kernel_instruction_set();
  EXPECT_TRUE(kernel_variants::kernels_built_for(InstructionSet::x86_64));
  EXPECT_LE(own, kernel_variants::processor_instruction_set());
  for (const InstructionSet s : {InstructionSet::x86_64, InstructionSet::x86_64_v3, InstructionSet::x86_64_v4}) {
    if (s > kernel_variants::processor_instruction_set() || !kernel_variants::kernels_built_for(s)) continue;
    SCOPED_TRACE(static_cast<int>(s));
    PresentedProcessor presented(s);
    EXPECT_EQ(kernel_variants::processor_instruction_set(), s);
    EXPECT_EQ(kernel_variants::kernel_instruction_set(), s);
    // The runtime's item loops follow, so every kernel runs at the level.
    EXPECT_EQ(hostsycl::detail::item_loop_level(), static_cast<int>(s));
  }
  EXPECT_EQ(kernel_variants::kernel_instruction_set(), own);
  EXPECT_EQ(hostsycl::detail::item_loop_level(), static_cast<int>(own));
}

}  // namespace
