// Presents this processor through the CPUID seam with every instruction-set
// level above `highest` hidden, and has the engine choose its kernel variants
// again; the destructor restores the processor and the choice.
//
//   for (InstructionSet s : built levels) {
//     PresentedProcessor p(s);   // kernels now run at level s
//     ...
//   }
#pragma once

#include <cstdint>

#include "device/callbacks.hpp"
#include "device/kernel_variants.hpp"

class PresentedProcessor {
 public:
  using InstructionSet = kernel_variants::InstructionSet;

  explicit PresentedProcessor(InstructionSet highest) {
    highest_ = highest;
    real_ = set_cpuid_function(&capped_cpuid);
    kernel_variants::choose_kernel_instruction_set();
  }
  ~PresentedProcessor() {
    set_cpuid_function(real_);
    kernel_variants::choose_kernel_instruction_set();
  }
  PresentedProcessor(const PresentedProcessor&) = delete;
  PresentedProcessor& operator=(const PresentedProcessor&) = delete;

 private:
  static void capped_cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t regs[4]) {
    real_(leaf, subleaf, regs);
    if (leaf != 7 || subleaf != 0) return;
    constexpr std::uint32_t avx2 = 1u << 5, avx512f = 1u << 16;
    if (highest_ < InstructionSet::x86_64_v4) regs[1] &= ~avx512f;
    if (highest_ < InstructionSet::x86_64_v3) regs[1] &= ~avx2;
  }

  static inline CpuidFunction real_ = nullptr;
  static inline InstructionSet highest_ = InstructionSet::x86_64;
};
