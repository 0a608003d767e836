// Runs a check once under every instruction-set level that this processor
// offers and the library has kernels for, baseline first, each presented
// through the CPUID seam (support/presented_processor.hpp) so that the
// engine runs that level's kernel variants.
//
//   for_each_variant([&](kernel_variants::InstructionSet level) {
//     EXPECT_EQ(run_the_kernels(), expected);
//   });
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "device/kernel_variants.hpp"
#include "support/presented_processor.hpp"

template <typename Check>
void for_each_variant(Check&& check) {
  constexpr kernel_variants::InstructionSet levels[] = {kernel_variants::InstructionSet::x86_64,
                                                        kernel_variants::InstructionSet::x86_64_v3,
                                                        kernel_variants::InstructionSet::x86_64_v4};
  for (const kernel_variants::InstructionSet level : levels) {
    if (level > kernel_variants::processor_instruction_set() || !kernel_variants::kernels_built_for(level))
      continue;
    SCOPED_TRACE("instruction-set level " + std::to_string(static_cast<int>(level)));
    PresentedProcessor presented(level);
    ASSERT_EQ(kernel_variants::kernel_instruction_set(), level);
    check(level);
  }
}
