#!/usr/bin/env bash
# Builds the SYCL toolchain from source checkouts and installs it into PREFIX:
# AdaptiveCpp (compiler and runtime: OpenMP, HIP, OpenCL and Level Zero
# backends, CUDA where the CUDA toolkit here builds it) and pocl, an OpenCL
# CPU device that compiles SPIR-V, with its ICD file in PREFIX/pocl.
#   tools/build-adaptivecpp.sh SOURCES [PREFIX]     (PREFIX: /opt/adaptivecpp)
# SOURCES is a folder holding git checkouts of AdaptiveCpp, SPIRV-LLVM-Translator,
# SPIRV-Headers, OpenCL-Headers, OpenCL-CLHPP and pocl. AdaptiveCpp is built as
# checked out; the others at the revisions it needs (see below), read from
# their git history, so no network is used. Does nothing when PREFIX already
# holds the same build. CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (all cores).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 SOURCES [PREFIX]" >&2
  exit 2
fi
sources=$(cd "$1" && pwd)
prefix=${2:-/opt/adaptivecpp}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# One LLVM for all of it: AdaptiveCpp's compiler plugin and JIT, the SPIR-V
# translator (LLVM's version names its branch) and pocl's kernel compiler.
# 19 is Debian 12's newest and within what each of the three supports.
llvm=19
translator_branch=llvm_release_${llvm}0
pocl_tag=v7.1
llvm_dir=/usr/lib/llvm-$llvm

packages=(cmake ninja-build git python3 pkg-config libboost-context-dev libboost-fiber-dev
          llvm-$llvm-dev libclang-$llvm-dev libclang-cpp$llvm-dev clang-$llvm lld-$llvm libomp-$llvm-dev
          hipcc libamdhip64-dev rocm-device-libs
          ocl-icd-opencl-dev ocl-icd-dev libze-dev libhwloc-dev)
"$(dirname "$0")"/install-packages.sh "${packages[@]}"

checkout() {  # the checkout of repository $1 in SOURCES
  local dir=$sources/$1
  git -C "$dir" rev-parse --git-dir >/dev/null 2>&1 ||
    { echo "$dir: not a git checkout of $1" >&2; exit 2; }
  echo "$dir"
}
revision() {  # the commit of the first of the refs $2... that checkout $1 has
  local dir=$1 ref
  shift
  for ref in "$@"; do
    git -C "$dir" rev-parse -q --verify "$ref^{commit}" 2>/dev/null && return
  done
  echo "$dir: has none of $*" >&2
  exit 2
}
acpp_src=$(checkout AdaptiveCpp)
[ -f "$acpp_src/src/runtime/CMakeLists.txt" ] || { echo "$acpp_src: not an AdaptiveCpp checkout" >&2; exit 2; }
translator_src=$(checkout SPIRV-LLVM-Translator)
headers_src=$(checkout SPIRV-Headers)
ocl_headers_src=$(checkout OpenCL-Headers)
clhpp_src=$(checkout OpenCL-CLHPP)
pocl_src=$(checkout pocl)

# AdaptiveCpp names the OpenCL header commits it wants; the translator its
# SPIR-V headers commit.
pinned_tag() {  # the GIT_TAG that AdaptiveCpp's runtime gives repository $1
  grep -A1 "GIT_REPOSITORY .*/$1\$" "$acpp_src/src/runtime/CMakeLists.txt" | sed -n 's/.*GIT_TAG *//p'
}
acpp_rev=$(revision "$acpp_src" HEAD)
translator_rev=$(revision "$translator_src" "origin/$translator_branch" "$translator_branch")
headers_rev=$(revision "$headers_src" \
  "$(git -C "$translator_src" show "$translator_rev:spirv-headers-tag.conf" | tr -d '[:space:]')")
ocl_headers_rev=$(revision "$ocl_headers_src" "$(pinned_tag OpenCL-Headers)")
clhpp_rev=$(revision "$clhpp_src" "$(pinned_tag OpenCL-CLHPP)")
pocl_rev=$(revision "$pocl_src" "$pocl_tag")

# CUDA: where a toolkit is found, AdaptiveCpp's CUDA backend is tried; a
# toolkit that it does not build with leaves it out, and says why.
cuda_root=""
for dir in ${CUDA_PATH:-} /usr/local/cuda /usr/lib/cuda; do
  if [ -n "$dir" ] && [ -f "$dir/include/cuda.h" ]; then cuda_root=$dir; break; fi
done
cuda_version=none
[ -n "$cuda_root" ] && cuda_version=$(sed -n 's/^#define CUDA_VERSION \([0-9]*\).*/\1/p' "$cuda_root/include/cuda.h")

work=$(mktemp -d "${TMPDIR:-/tmp}/adaptivecpp-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
compilers=(-DCMAKE_C_COMPILER=clang-$llvm -DCMAKE_CXX_COMPILER=clang++-$llvm)

# The translator pocl reads SPIR-V with, in pocl's own folder.
translator_args=(-DCMAKE_BUILD_TYPE=Release "${compilers[@]}" -DCMAKE_INSTALL_PREFIX="$prefix/pocl"
  -DLLVM_DIR="$llvm_dir/lib/cmake/llvm" -DLLVM_SPIRV_BUILD_EXTERNAL=ON -DLLVM_SPIRV_INCLUDE_TESTS=OFF
  -DLLVM_EXTERNAL_SPIRV_HEADERS_SOURCE_DIR="$src/SPIRV-Headers")
# pocl: the CPU device, with SPIR-V input and an ICD file naming its library
# by absolute path (OCL_ICD_VENDORS=PREFIX/pocl/etc/OpenCL/vendors selects it;
# an absolute folder, as under /opt the default would be /etc/opt). Its
# built-in library is built for every x86-64 level and picked by the
# processor at run time, unless LLVM does not know this processor.
pocl_cpu=(-DKERNELLIB_HOST_CPU_VARIANTS=distro)
if "$llvm_dir/bin/llc" --version | grep -q 'Host CPU: *\(generic\|unknown\)'; then
  pocl_cpu=(-DLLC_HOST_CPU=x86-64-v2)
fi
pocl_args=(-DCMAKE_BUILD_TYPE=Release "${compilers[@]}"
  -DCMAKE_INSTALL_PREFIX="$prefix/pocl" -DCMAKE_INSTALL_SYSCONFDIR="$prefix/pocl/etc"
  -DWITH_LLVM_CONFIG="$llvm_dir/bin/llvm-config"
  -DENABLE_ICD=ON -DENABLE_SPIRV=ON -DLLVM_SPIRV="$prefix/pocl/bin/llvm-spirv" "${pocl_cpu[@]}"
  -DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_POCLCC=OFF)
acpp_args=(-DCMAKE_BUILD_TYPE=Release "${compilers[@]}" -DCMAKE_INSTALL_PREFIX="$prefix"
  -DLLVM_DIR="$llvm_dir/lib/cmake/llvm" -DCLANG_EXECUTABLE_PATH=/usr/bin/clang++-$llvm
  -DWITH_ROCM_BACKEND=ON -DROCM_PATH=/usr -DWITH_OPENCL_BACKEND=ON -DWITH_LEVEL_ZERO_BACKEND=ON
  -DFETCHCONTENT_FULLY_DISCONNECTED=ON
  -DFETCHCONTENT_SOURCE_DIR_LLVMSPIRVTRANSLATOR="$src/translator-acpp"
  -DFETCHCONTENT_SOURCE_DIR_OCL-HEADERS="$src/OpenCL-Headers"
  -DFETCHCONTENT_SOURCE_DIR_OCL-CXX-HEADERS="$src/OpenCL-CLHPP")

# Each part's stamp names the sources and options it was built from; a part
# whose stamp matches is kept, so an AdaptiveCpp update leaves pocl alone.
stamp_text() {
  printf '%s\n' "$@" | sed "s|$work|BUILD|g"
}
pocl_stamp=$prefix/pocl/.vantor-build
pocl_text=$(stamp_text "SPIRV-LLVM-Translator $translator_rev" "SPIRV-Headers $headers_rev" "pocl $pocl_rev" \
  "${translator_args[@]}" "${pocl_args[@]}")
acpp_stamp=$prefix/.vantor-build
acpp_text=$(stamp_text "AdaptiveCpp $acpp_rev" "SPIRV-LLVM-Translator $translator_rev" \
  "SPIRV-Headers $headers_rev" "OpenCL-Headers $ocl_headers_rev" "OpenCL-CLHPP $clhpp_rev" \
  "CUDA $cuda_version $cuda_root" "${acpp_args[@]}")
matches() {
  [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]
}
build_pocl=yes build_acpp=yes
matches "$pocl_stamp" "$pocl_text" && build_pocl=no
matches "$acpp_stamp" "$acpp_text" && [ -x "$prefix/bin/acpp" ] && build_acpp=no
if [ $build_pocl = no ] && [ $build_acpp = no ]; then
  echo "AdaptiveCpp $acpp_rev and pocl $pocl_tag already in $prefix"
  exit 0
fi

export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
# AdaptiveCpp configures the translator in a CMake run of its own, which
# takes its generator from here (Ninja builds in parallel).
export CMAKE_GENERATOR=Ninja

export_tree() {  # export_tree CHECKOUT REVISION DEST [EXCLUDED-FOLDER]
  # Only the files the build needs are written (no submodules, and not the
  # excluded folder): a checkout may lack some large test or example files.
  local index
  index=$(mktemp -u "$work/index.XXXXXX")
  mkdir -p "$3"
  GIT_INDEX_FILE=$index git -C "$1" read-tree "$2"
  GIT_INDEX_FILE=$index git -C "$1" ls-files -s | awk -v skip="${4:-}/" '
      $1 != "160000" { sub(/^[^\t]*\t/, ""); if (skip == "/" || index($0, skip) != 1) print }' |
    GIT_INDEX_FILE=$index git -C "$1" checkout-index --stdin --prefix="$3/"
  rm -f "$index"
}
export_tree "$headers_src" "$headers_rev" "$src/SPIRV-Headers"

# A part that replaces an earlier build of ours is removed first, so that
# nothing of the earlier build is left for the runtime to load.
if [ $build_pocl = yes ]; then
  [ -f "$pocl_stamp" ] && rm -rf "$prefix/pocl"
  export_tree "$translator_src" "$translator_rev" "$src/translator" test
  export_tree "$pocl_src" "$pocl_rev" "$src/pocl" examples
  cmake -S "$src/translator" -B "$work/translator" -G Ninja "${translator_args[@]}"
  cmake --build "$work/translator"
  cmake --install "$work/translator"
  cmake -S "$src/pocl" -B "$work/pocl" -G Ninja "${pocl_args[@]}"
  cmake --build "$work/pocl"
  cmake --install "$work/pocl"
  echo "$pocl_text" > "$pocl_stamp"
fi

cuda_built="kept from the earlier build"
if [ $build_acpp = yes ]; then
  [ -f "$acpp_stamp" ] && find "$prefix" -mindepth 1 -maxdepth 1 ! -name pocl -exec rm -rf {} +
  # AdaptiveCpp patches its own copy of the translator in place (its SPIR-V
  # address space numbering); pocl's stays as released.
  export_tree "$translator_src" "$translator_rev" "$src/translator-acpp" test
  export_tree "$ocl_headers_src" "$ocl_headers_rev" "$src/OpenCL-Headers"
  export_tree "$clhpp_src" "$clhpp_rev" "$src/OpenCL-CLHPP"
  # Its translator's CMake run does not see the options given here, so the
  # SPIR-V headers reach it through that run's cache.
  acpp_build=$work/adaptivecpp
  mkdir -p "$acpp_build/_deps/llvmspirvtranslator-build"
  printf '%s\n' "LLVM_EXTERNAL_SPIRV_HEADERS_SOURCE_DIR:PATH=$src/SPIRV-Headers" \
    "LLVM_SPIRV_INCLUDE_TESTS:BOOL=OFF" > "$acpp_build/_deps/llvmspirvtranslator-build/CMakeCache.txt"
  cuda_built="no CUDA toolkit found"
  if [ -n "$cuda_root" ]; then
    cmake -S "$acpp_src" -B "$acpp_build" -G Ninja "${acpp_args[@]}" \
      -DWITH_CUDA_BACKEND=ON -DCUDA_TOOLKIT_ROOT_DIR="$cuda_root"
    if cmake --build "$acpp_build" --target rt-backend-cuda > "$work/cuda.log" 2>&1; then
      cuda_built="built with the CUDA toolkit $cuda_version in $cuda_root"
    else
      cuda_built="left out: the CUDA toolkit $cuda_version in $cuda_root does not build it:
$(grep -m3 'error:' "$work/cuda.log" || tail -n 3 "$work/cuda.log")"
      cmake -S "$acpp_src" -B "$acpp_build" -G Ninja "${acpp_args[@]}" -DWITH_CUDA_BACKEND=OFF
    fi
  else
    cmake -S "$acpp_src" -B "$acpp_build" -G Ninja "${acpp_args[@]}" -DWITH_CUDA_BACKEND=OFF
  fi
  cmake --build "$acpp_build"
  cmake --install "$acpp_build"
  echo "$acpp_text" > "$acpp_stamp"
fi

echo "AdaptiveCpp $acpp_rev in $prefix, pocl $pocl_tag in $prefix/pocl"
echo "CUDA backend: $cuda_built"
