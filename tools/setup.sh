#!/usr/bin/env bash
# Installs what building and testing the engine needs (Debian 12), only what is missing.
set -euo pipefail
packages=(cmake ninja-build g++ libfmt-dev libboost-context-dev libboost-fiber-dev
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
