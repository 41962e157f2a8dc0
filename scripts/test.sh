#!/usr/bin/env bash
# Builds and tests the three configurations: the Linux release build (and
# hostsim on mutated netlists, and the validation against ngspice), the sanitizer build and the Windows DLL under
# Wine; then runs the fuzz targets for a bounded time.  Usage: [JOBS=N] scripts/test.sh [fuzz-seconds]
# (JOBS: parallel build and test jobs, default the cores)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${1:-60}
jobs=${JOBS:-$(nproc)}
export WINEDEBUG=-all
# Wine keeps its prefix here; a fresh one is created on the first run.
export WINEPREFIX=${WINEPREFIX:-${HOME:-/tmp}/.wine-diode-udm}

run_preset() {
  local preset=$1
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600
}

run_preset default
# hostsim on a few thousand mutated example netlists, each run bounded.
echo "=== default: mutated netlists"
python3 scripts/mutate-netlists.py build/bin/hostsim build/lib/libdiode_udm.so --count 3000 --jobs "$jobs"
# The plug-in in hostsim against ngspice's diode where their physics coincide;
# rewrites docs/validation.md and its plots.
echo "=== default: validation against ngspice"
bash scripts/validate
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_preset asan

# Wine's server and services start once, before the tests and detached from
# ctest's output: a service started by the first test would inherit ctest's
# pipes and keep it waiting after the last test has ended.
wineserver -p </dev/null >/dev/null 2>&1 || true
wineboot -i </dev/null >/dev/null 2>&1 || true
run_preset windows
# ctest counts one entry per executable under Wine; the test cases each ran:
grep -h -E '^\[==========\] [0-9]+ tests? from .* ran' build-win/Testing/Temporary/LastTest.log || true
# The Linux and Windows packages: installed and unpacked, an example run from
# the install prefix, the DLL's exports checked under Wine.
echo "=== packages"
bash scripts/package-check.sh
wineserver -k </dev/null >/dev/null 2>&1 || true

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "=== fuzz: ${fuzz_seconds} s"
  scripts/run-fuzz.sh "$fuzz_seconds"
fi
echo "=== all configurations passed"
