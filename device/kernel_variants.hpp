// Which build of the hot kernels runs. On our host runtime those kernels are
// compiled once per x86-64 instruction-set level (device/build_variant.hpp
// lists the levels built); the best level the processor offers is chosen
// when the library loads, so the deliverable still runs on any x86-64.
//
//   InstructionSet                  x86_64 (SSE2), x86_64_v3 (AVX2, FMA, BMI2,
//                                   ...), x86_64_v4 (AVX-512 F/BW/CD/DQ/VL)
//   ProcessorFeatures               the CPUID and XCR0 words the choice reads
//   instruction_set_of(features)    the best level those words offer
//   processor_instruction_set()     the same for the processor that the CPUID
//                                   seam (set_cpuid_function) presents
//   kernel_instruction_set()        the level the kernels run at
//   choose_kernel_instruction_set() chooses again; tests present a smaller
//                                   processor through the CPUID seam first
//   chosen_kernels(variants)        the kernel table of the level chosen
//
//   const StepKernels& k = chosen_kernels(step_kernel_variants);
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel_variants {

enum class InstructionSet : int { x86_64 = 0, x86_64_v3 = 1, x86_64_v4 = 2 };

struct ProcessorFeatures {
  std::uint32_t leaf1_ecx = 0;     // CPUID 1: SSE3 ... AVX, F16C
  std::uint32_t leaf7_ebx = 0;     // CPUID 7.0: AVX2, BMI1/2, AVX-512 (0 if absent)
  std::uint32_t extended_ecx = 0;  // CPUID 0x80000001: LAHF, LZCNT (0 if absent)
  std::uint64_t xcr0 = 0;          // register state the system saves (0 without OSXSAVE)
};

InstructionSet instruction_set_of(const ProcessorFeatures& features);
ProcessorFeatures processor_features();
InstructionSet processor_instruction_set();

InstructionSet kernel_instruction_set();
InstructionSet choose_kernel_instruction_set();

// Whether the kernels of this level are built into this library.
bool kernels_built_for(InstructionSet set);

// One level's table of kernel entry points.
template <typename Table>
struct Variant {
  InstructionSet set;
  const Table* table;
};

// The table of the chosen level; the variants list every level built.
template <typename Table, std::size_t N>
const Table& chosen_kernels(const Variant<Table> (&variants)[N]) {
  const InstructionSet chosen = kernel_instruction_set();
  for (const Variant<Table>& v : variants)
    if (v.set == chosen) return *v.table;
  return *variants[0].table;
}

}  // namespace kernel_variants
