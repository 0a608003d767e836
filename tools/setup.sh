#!/usr/bin/env bash
# Installs what building and testing the engine needs (Debian 12), only what is missing.
set -euo pipefail
packages=(cmake ninja-build g++ libfmt-dev libboost-context-dev libboost-fiber-dev
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev)
"$(dirname "$0")"/install-packages.sh "${packages[@]}"
