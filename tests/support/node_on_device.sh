#!/usr/bin/env bash
# Runs one vantor_host node command on the device a library lists with the
# given backend text, opened by its listed key, and judges the outcome.
#   node_on_device.sh HOST LIBRARY BACKEND EXPECT WORK_DIR COMMAND [ARGS...]
# EXPECT "passes": the node must answer 0.
# EXPECT "fails":  a node not yet passing on that device must still answer a
#                  status (1 to 3) rather than crash or hang;
#                  answering 0 fails too, so the list of such nodes is kept
#                  up to date.
set -u
host=$1 library=$2 backend=$3 expect=$4 work=$5
shift 5
command=$1
key=$("$host" --library "$library" devices | awk -v backend="$backend" '
  /^  backend: / { current = substr($0, 14) }
  /^  key: / && current == backend { sub(/^  key: +/, ""); sub(/  \(unusable.*$/, ""); print; exit }')
if [ -z "$key" ]; then
  echo "no device with backend '$backend' listed by $library" >&2
  exit 1
fi
mkdir -p "$work"
echo "device key: $key"
output=$("$host" --library "$library" "$@" --device "$key" --out "$work/$command.png" 2>&1)
status=$?
printf '%s\n' "$output"
answered=no
grep -q '(status [1-3])' <<<"$output" && answered=yes
case "$expect:$status:$answered" in
  passes:0:*) exit 0 ;;
  fails:1:yes)
    echo "'$command' answered a failure on $backend, as listed (not yet passing there)"
    exit 0 ;;
  fails:0:*)
    echo "'$command' now passes on $backend: move it to the passing nodes" >&2
    exit 1 ;;
  *)
    echo "'$command' on $backend ended with exit status $status (expected: $expect)" >&2
    exit 1 ;;
esac
