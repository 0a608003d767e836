# The clang of the fuzz targets, sourced by tools/fuzz.sh (fuzzing) and
# tools/test.sh (replay of the saved inputs): clang 15 with its libFuzzer and
# OpenMP runtimes (Debian 12; the same LLVM as the AdaptiveCpp toolchain, whose
# OpenMP headers conflict with the default clang's).
fuzz_clang_packages=(clang-15 libomp-15-dev)
fuzz_cc=clang-15
fuzz_cxx=clang++-15
