#!/usr/bin/env bash
# Lists a library's devices in two processes that share a fresh AdaptiveCpp
# kernel cache, as a host run after run does: the second, which reads the
# self-test's kernel back from the cache, must list the same devices.
#   listed_on_every_run.sh HOST LIBRARY BACKEND
set -u
host=$1 library=$2 backend=$3
ACPP_APPDB_DIR=$(mktemp -d)
export ACPP_APPDB_DIR
trap 'rm -rf "$ACPP_APPDB_DIR"' EXIT
for run in first second; do
  listed=$("$host" --library "$library" devices 2>/dev/null)
  if ! grep -q "^  backend:   $backend\$" <<<"$listed"; then
    echo "the $run run lists no $backend device:" >&2
    printf '%s\n' "$listed" >&2
    exit 1
  fi
done
