#!/usr/bin/env bash
# Runs a test under AdaptiveCpp with an application database no other running
# process uses. AdaptiveCpp's CPU backend writes each JIT-compiled kernel
# library to a path derived only from the kernel and removes it when the
# process ends, so two processes of one executable running at once can delete
# the library the other is about to load. Each slot is held by one process at
# a time and keeps its kernel cache warm for the next.
#   acpp_appdb_slot.sh BASE_DIR COMMAND [ARGS...]
set -u
base=$1
shift
mkdir -p "$base"
slots=$(nproc)
for ((i = 0; i < slots; i++)); do
  exec {lock}>"$base/slot$i.lock"
  if flock -n "$lock"; then
    export ACPP_APPDB_DIR="$base/slot$i"
    exec "$@"
  fi
  exec {lock}>&-
done
i=$((RANDOM % slots))
exec {lock}>"$base/slot$i.lock"
flock "$lock"
export ACPP_APPDB_DIR="$base/slot$i"
exec "$@"
