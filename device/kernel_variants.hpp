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
//   VANTOR_DECLARE_KERNEL_TABLE(Type, name)
//                                   a node's tables: `const Type name` in the
//                                   namespace of each level built (each
//                                   level's source defines its own) and
//                                   `name_by_level`, the variants to choose
//                                   from; at the node's namespace scope
//
//   VANTOR_DECLARE_KERNEL_TABLE(StepKernels, step_kernels)
//   const StepKernels& k = kernel_variants::chosen_kernels(step_kernels_by_level);
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/build_variant.hpp"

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

#define VANTOR_KERNEL_TABLE_OF_LEVEL(variant, Type, name) \
  namespace variant {                                     \
  extern const Type name;                                 \
  }
#define VANTOR_KERNEL_TABLE_VARIANT(variant, Type, name) \
  ::kernel_variants::Variant<Type>{::kernel_variants::InstructionSet::variant, &variant::name},
#define VANTOR_DECLARE_KERNEL_TABLE(Type, name)                                      \
  VANTOR_FOR_EACH_KERNEL_VARIANT(VANTOR_KERNEL_TABLE_OF_LEVEL, Type, name)           \
  constexpr ::kernel_variants::Variant<Type> name##_by_level[] = {                   \
      VANTOR_FOR_EACH_KERNEL_VARIANT(VANTOR_KERNEL_TABLE_VARIANT, Type, name)};
