// fmax/fmin for the thermal kernels, written so the compiler inlines them
// (the library calls cost a tenth of a step). They answer like fmax/fmin: a
// NaN operand yields the other operand.
#pragma once

namespace thermal {

inline float larger(float a, float b) { return a > b ? a : (b != b ? a : b); }
inline float smaller(float a, float b) { return a < b ? a : (b != b ? a : b); }
// max(x, 0); NaN gives 0.
inline float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

}  // namespace thermal
