#!/usr/bin/env bash
# The main job: installs what is missing, builds the release build and runs
# thermal erosion on the generated default terrain, writing out/terrain.png.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target vantor_host
mkdir -p out
build/release/tools/vantor_host thermal --out out/terrain.png "$@"
echo "terrain: $(pwd)/out/terrain.png"
