#include "device/kernel_variants.hpp"

#include <atomic>

#include "device/build_variant.hpp"
#include "device/callbacks.hpp"
#include "device/sycl_toolchain.hpp"

namespace kernel_variants {

namespace {

constexpr bool all_of(std::uint64_t word, std::uint64_t bits) { return (word & bits) == bits; }

// CPUID 1, ECX: SSE3, SSSE3, FMA, CMPXCHG16B, SSE4.1, SSE4.2, MOVBE, POPCNT,
// XSAVE, OSXSAVE, AVX, F16C.
constexpr std::uint32_t kV3Leaf1 = (1u << 0) | (1u << 9) | (1u << 12) | (1u << 13) | (1u << 19) |
                                   (1u << 20) | (1u << 22) | (1u << 23) | (1u << 26) | (1u << 27) |
                                   (1u << 28) | (1u << 29);
// CPUID 7.0, EBX: BMI1, AVX2, BMI2; then AVX512F, DQ, CD, BW, VL.
constexpr std::uint32_t kV3Leaf7 = (1u << 3) | (1u << 5) | (1u << 8);
constexpr std::uint32_t kV4Leaf7 = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
// CPUID 0x80000001, ECX: LAHF/SAHF, LZCNT.
constexpr std::uint32_t kV3Extended = (1u << 0) | (1u << 5);
// XCR0: SSE and AVX state; then the opmask and both halves of the ZMM state.
constexpr std::uint64_t kV3State = 0x6;
constexpr std::uint64_t kV4State = 0xe0;
constexpr std::uint32_t kOsxsave = 1u << 27;

std::uint64_t read_xcr0() {
#if defined(__x86_64__)
  std::uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
#else
  return 0;
#endif
}

constexpr InstructionSet kBuilt[] = {
#define VANTOR_BUILT_LEVEL(variant) InstructionSet::variant,
    VANTOR_FOR_EACH_KERNEL_VARIANT(VANTOR_BUILT_LEVEL)
#undef VANTOR_BUILT_LEVEL
};

// The best level built that the processor offers (x86_64 is always built).
InstructionSet best_built(InstructionSet offered) {
  InstructionSet best = InstructionSet::x86_64;
  for (const InstructionSet s : kBuilt)
    if (s <= offered && s > best) best = s;
  return best;
}

// The runtime's item loops follow the kernels' level.
InstructionSet apply(InstructionSet s) {
  toolchain::run_item_loops_at(static_cast<int>(s));
  return s;
}

// Chosen when the library loads.
std::atomic<InstructionSet> chosen{apply(best_built(processor_instruction_set()))};

}  // namespace

InstructionSet instruction_set_of(const ProcessorFeatures& f) {
  if (!all_of(f.leaf1_ecx, kV3Leaf1) || !all_of(f.leaf7_ebx, kV3Leaf7) ||
      !all_of(f.extended_ecx, kV3Extended) || !all_of(f.xcr0, kV3State))
    return InstructionSet::x86_64;
  if (!all_of(f.leaf7_ebx, kV4Leaf7) || !all_of(f.xcr0, kV4State)) return InstructionSet::x86_64_v3;
  return InstructionSet::x86_64_v4;
}

ProcessorFeatures processor_features() {
  const auto cpuid = &read_cpuid;
  ProcessorFeatures f;
  std::uint32_t regs[4] = {};
  cpuid(0, 0, regs);
  const std::uint32_t highest = regs[0];
  if (highest >= 1) {
    cpuid(1, 0, regs);
    f.leaf1_ecx = regs[2];
  }
  if (highest >= 7) {
    cpuid(7, 0, regs);
    f.leaf7_ebx = regs[1];
  }
  cpuid(0x80000000u, 0, regs);
  if (regs[0] >= 0x80000001u) {
    cpuid(0x80000001u, 0, regs);
    f.extended_ecx = regs[2];
  }
  // XGETBV exists only where the system has enabled it.
  if (all_of(f.leaf1_ecx, kOsxsave)) f.xcr0 = read_xcr0();
  return f;
}

InstructionSet processor_instruction_set() { return instruction_set_of(processor_features()); }

InstructionSet kernel_instruction_set() { return chosen.load(std::memory_order_relaxed); }

InstructionSet choose_kernel_instruction_set() {
  const InstructionSet s = apply(best_built(processor_instruction_set()));
  chosen.store(s, std::memory_order_relaxed);
  return s;
}

bool kernels_built_for(InstructionSet set) {
  for (const InstructionSet s : kBuilt)
    if (s == set) return true;
  return false;
}

}  // namespace kernel_variants
