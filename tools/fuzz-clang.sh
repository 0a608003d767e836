# The clang of the fuzz targets, sourced by tools/fuzz.sh (fuzzing) and
# tools/test.sh (replay of the saved inputs): clang 19 with its libFuzzer,
# sanitizer and OpenMP runtimes (Debian 12). It is the AdaptiveCpp toolchain's
# LLVM, because Debian's OpenMP runtimes of two LLVM versions cannot be
# installed together.
fuzz_clang_packages=(clang-19 libclang-rt-19-dev libomp-19-dev)
fuzz_cc=clang-19
fuzz_cxx=clang++-19
