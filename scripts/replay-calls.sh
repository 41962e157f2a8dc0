#!/usr/bin/env bash
# Replays every record of RECORDDIR (made by scripts/record-calls.sh) against
# a plug-in and compares each call's results with the recorded ones.
# PLUGIN defaults to a fresh build of the current tree.  Prints the first
# differences and one summary line per record file, then the verdict; exits 0
# only when every record matched.
#
# Usage: scripts/replay-calls.sh RECORDDIR [PLUGIN]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 RECORDDIR [PLUGIN]" >&2
  exit 2
fi
dir=$1
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" >/dev/null
plugin=${2:-$PWD/build/lib/libdiode_udm.so}

shopt -s nullglob
records=("$dir"/*.rec.gz)
if [ ${#records[@]} -eq 0 ]; then
  echo "no record files in $dir" >&2
  exit 1
fi
failed=0
for record in "${records[@]}"; do
  build/bin/diode_replay "$plugin" "$record" || failed=$((failed + 1))
done
if [ $failed -eq 0 ]; then
  echo "replay: all ${#records[@]} records matched against $plugin"
else
  echo "replay: $failed of ${#records[@]} records differ against $plugin"
  exit 1
fi
