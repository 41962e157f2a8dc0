#!/usr/bin/env bash
# Records every call through the plug-in's exports into OUTDIR, one record
# file per process: the examples run through hostsim, and the test suites
# that drive the real plug-in (host_tests, plugin_tests, model_tests).
#
# The recorder (build/lib/libdiode_recorder.so) forwards every call to a copy
# of the real plug-in, OUTDIR/libdiode_udm.so.  hostsim gets the recorder
# through --plugin; the test executables load the plug-in from a path built
# into them, so for their run the recorder takes the real plug-in's place in
# build/lib, which is put back afterwards.
#
# Usage: scripts/record-calls.sh OUTDIR      (replay: scripts/replay-calls.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
real=$PWD/build/lib/libdiode_udm.so
aside=$real.recording-aside
recorder=$PWD/build/lib/libdiode_recorder.so

restore() {
  if [ -e "$aside" ]; then mv -f "$aside" "$real"; fi
}
restore  # from a run that was interrupted
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}"

rm -f "$out"/*.rec "$out"/*.rec.gz
cp "$real" "$out/libdiode_udm.so"
export DIODE_RECORD_TARGET=$out/libdiode_udm.so
scratch=$(mktemp -d)
trap 'restore; rm -rf "$scratch"' EXIT

failed=0
for netlist in examples/*.cir; do
  name=$(basename "$netlist" .cir)
  echo "=== example $name"
  if ! DIODE_RECORD_FILE=$out/example-$name build/bin/hostsim "$netlist" --plugin "$recorder" -q --no-progress \
       -o "$scratch/$name.csv"; then
    echo "hostsim failed on $netlist" >&2
    failed=1
  fi
done

# The recorder in the real plug-in's place.  The copy is dated far back, so
# that if it ever stayed there the next build would replace it.
mv "$real" "$aside"
cp "$recorder" "$real"
touch -d @0 "$real"
for suite in host_tests plugin_tests model_tests; do
  echo "=== $suite"
  if ! DIODE_RECORD_FILE=$out/$suite build/bin/$suite --gtest_brief=1; then
    echo "$suite failed while recorded" >&2
    failed=1
  fi
done
restore

shopt -s nullglob
records=("$out"/*.rec.gz)
echo "${#records[@]} record files in $out ($(du -sh "$out" | cut -f1))"
exit $failed
