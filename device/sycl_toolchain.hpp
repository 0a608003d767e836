// What differs between the SYCL toolchains the deliverables are built with,
// and nothing else: the names each real toolchain gives the backends, how a
// device's backend and GPU architecture are read, a few builtins and a loop
// hint each compiler spells its own way, the x86 instructions our runtime's
// kernels use where a compiler would not (AdaptiveCpp may compile the same
// code for a GPU, which gets portable code), and what AdaptiveCpp's runtime
// needs from a library that carries it.
//
// Which toolchain compiles the code is one question, which deliverable it
// builds another (VANTOR_HIP_BUILD, device/build_variant.hpp). Every
// deliverable may be compiled by AdaptiveCpp; elsewhere the oneAPI build and
// the probe library are DPC++ code and the HIP build AdaptiveCpp code, and
// our host runtime, which stands in for both, offers both sets of names, so
// the emulated-device tests compile each deliverable with the names its real
// toolchain has.
#pragma once

#include <cstdint>
#include <string>

#include <sycl/sycl.hpp>

#ifndef VANTOR_HIP_BUILD
#define VANTOR_HIP_BUILD 0
#endif

// Compiled by AdaptiveCpp (any of its compilation flows).
#if defined(__ACPP__) || defined(__HIPSYCL__) || defined(__ADAPTIVECPP__)
#define VANTOR_ADAPTIVECPP_TOOLCHAIN 1
#else
#define VANTOR_ADAPTIVECPP_TOOLCHAIN 0
#endif

#if VANTOR_ADAPTIVECPP_TOOLCHAIN
#include <dlfcn.h>
#else
#include <hostsycl/emulation.hpp>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif

// The backend names in use: AdaptiveCpp's when it compiles the code or when
// our runtime stands in for it in the HIP build, DPC++'s otherwise.
#if VANTOR_ADAPTIVECPP_TOOLCHAIN || VANTOR_HIP_BUILD
#define VANTOR_ADAPTIVECPP_NAMES 1
#else
#define VANTOR_ADAPTIVECPP_NAMES 0
#endif

// Put before a loop whose iterations never touch each other's data though
// the compiler cannot prove it (two rows of one array picked at run time):
// it then runs in vectors without an overlap check, which GCC at -O2 never
// adds.
#if defined(__clang__)
#define VANTOR_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define VANTOR_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define VANTOR_INDEPENDENT_ITERATIONS
#endif

// Put before a function a kernel calls to have everything it calls inlined
// into it, as the host runtime's item loops do for a range kernel's body: a
// work-group's item is called from elsewhere, where the compiler otherwise
// keeps the larger helpers out of line.
#if defined(__GNUC__) || defined(__clang__)
#define VANTOR_INLINE_CALLS __attribute__((flatten))
#else
#define VANTOR_INLINE_CALLS
#endif

namespace toolchain {

#if VANTOR_ADAPTIVECPP_TOOLCHAIN
// AdaptiveCpp keeps process-wide state, its kernel cache database among it,
// in singletons that its runtime library and each backend plugin it loads
// both define; they are one object only where the runtime's symbols are
// global. A host loads a deliverable, and the runtime with it, with local
// symbols: each plugin then keeps a database of its own, the last one saved
// at exit drops what the others recorded, and a kernel read back from the
// cache on a later run is launched without the arguments its build removed
// (OpenCL answers CL_INVALID_KERNEL_ARGS). Making the runtime global when the
// library loads, before the runtime loads its plugins, keeps one of each.
inline const bool runtime_symbols_global =
    dlopen("libacpp-rt.so", RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) != nullptr;
#endif

#if VANTOR_ADAPTIVECPP_NAMES
inline constexpr sycl::backend opencl_backend = sycl::backend::ocl;
inline constexpr sycl::backend level_zero_backend = sycl::backend::level_zero;
inline constexpr sycl::backend cuda_backend = sycl::backend::cuda;
inline constexpr sycl::backend hip_backend = sycl::backend::hip;
// AdaptiveCpp's host backend (OpenMP) runs kernels on the CPU itself.
inline constexpr sycl::backend host_cpu_backend = sycl::backend::omp;
#else
inline constexpr sycl::backend opencl_backend = sycl::backend::opencl;
inline constexpr sycl::backend level_zero_backend = sycl::backend::ext_oneapi_level_zero;
inline constexpr sycl::backend cuda_backend = sycl::backend::ext_oneapi_cuda;
inline constexpr sycl::backend hip_backend = sycl::backend::ext_oneapi_hip;
inline constexpr sycl::backend host_cpu_backend = sycl::backend::ext_oneapi_native_cpu;
#endif

// The backend of the device's platform. Standard SYCL 2020 on the device,
// which both toolchains have (AdaptiveCpp has no platform::get_backend); a
// device and its platform always share the backend.
inline sycl::backend backend_of(const sycl::device& device) { return device.get_backend(); }

// Whether the device runs each work-item on a host thread by itself (our
// runtime, AdaptiveCpp's OpenMP backend), so that a kernel form may keep
// kilobytes of private arrays per work-item. An OpenCL CPU device (pocl) is
// a CPU too, but compiles a whole work-group into one function whose private
// arrays, one per work-item, share a driver thread's stack.
inline bool runs_work_items_on_host_threads(const sycl::device& device) {
  return device.is_cpu() && backend_of(device) == host_cpu_backend;
}

// The gfx target name of a HIP device ("gfx1030"): AdaptiveCpp answers the
// standard version query with the device's architecture.
inline std::string architecture_of(const sycl::device& device) {
  return device.get_info<sycl::info::device::version>();
}

// Asks for the cache line at `address` ahead of an atomic update of it, so
// that a work-item updating many scattered cells waits for their lines all at
// once instead of one after another (on CPU cores an atomic stalls until its
// line arrives, often from another core's cache). Our runtime runs kernels on
// the CPU; AdaptiveCpp may compile the same code for a GPU, which gets no hint.
inline void prefetch_for_update(const void* address) {
#if VANTOR_ADAPTIVECPP_TOOLCHAIN
  (void)address;
#else
  __builtin_prefetch(address, 1);
#endif
}

// Our runtime compiles every kernel's item loop for each x86-64 level as the
// engine's kernel variants are (device/kernel_variants.hpp), and runs it at
// the level the engine chose, 0 to 2 as InstructionSet; AdaptiveCpp compiles
// kernels for the device it finds.
inline void run_item_loops_at(int level) {
#if VANTOR_ADAPTIVECPP_TOOLCHAIN
  (void)level;
#else
  hostsycl::set_item_loop_level(level);
#endif
}

// The number of trailing zero bits of a nonzero unsigned mask. AdaptiveCpp
// has no sycl::ctz yet; counting the leading zeros of the lowest set bit
// alone gives the same answer with its standard sycl::clz.
inline int trailing_zeros(unsigned mask) {
#if VANTOR_ADAPTIVECPP_TOOLCHAIN
  return 31 - static_cast<int>(sycl::clz(mask & (0u - mask)));
#else
  return static_cast<int>(sycl::ctz(mask));
#endif
}

// Bit i set for each of the eight lanes of z above bound (a NaN is not
// above). Compilers build such a mask from a vector compare as an
// OR-reduction of shifted lanes; the host runtime's x86 kernels take the
// compare's own lane mask instead.
inline unsigned lanes_above(const float (&z)[8], float bound) {
#if !VANTOR_ADAPTIVECPP_TOOLCHAIN && defined(__AVX512VL__)
  return _mm256_cmp_ps_mask(_mm256_loadu_ps(z), _mm256_set1_ps(bound), _CMP_GT_OQ);
#elif !VANTOR_ADAPTIVECPP_TOOLCHAIN && defined(__AVX__)
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(z), _mm256_set1_ps(bound), _CMP_GT_OQ)));
#elif !VANTOR_ADAPTIVECPP_TOOLCHAIN && defined(__x86_64__)
  const __m128 b = _mm_set1_ps(bound);
  return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(z), b)) |
                               _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(z + 4), b)) << 4);
#else
  unsigned mask = 0;
  for (int i = 0; i < 8; ++i) mask |= static_cast<unsigned>(z[i] > bound) << i;
  return mask;
#endif
}

// Bits of `source`, lowest first, placed at the set bits of `mask`, lowest
// first (BMI2's pdep). One instruction where fast_bit_deposit: our runtime's
// AVX-512 kernels. The AVX2 level runs on processors that execute pdep in
// microcode, hundreds of cycles, so it and every other build loop instead.
#if !VANTOR_ADAPTIVECPP_TOOLCHAIN && defined(__AVX512F__) && defined(__BMI2__)
inline constexpr bool fast_bit_deposit = true;
inline std::uint64_t bit_deposit(std::uint64_t source, std::uint64_t mask) { return _pdep_u64(source, mask); }
#else
inline constexpr bool fast_bit_deposit = false;
inline std::uint64_t bit_deposit(std::uint64_t source, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1)
    if ((source & bit) != 0) out |= mask & (0 - mask);
  return out;
}
#endif

}  // namespace toolchain
