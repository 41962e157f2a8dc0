#!/usr/bin/env bash
# The demo: on a fresh Debian machine (as root) installs what is missing,
# builds the plug-in and hostsim with the default preset, and simulates the
# reverse-recovery example into out/ as CSV and PNG.
#
#   [JOBS=N] scripts/run-demo.sh [netlist]   default: examples/reverse_recovery.cir; JOBS: build jobs (the cores)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
netlist="${1:-examples/reverse_recovery.cir}"
out="$root/out"

bash scripts/install-deps.sh --demo

cmake --preset default
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target hostsim diode_udm

mkdir -p "$out"
name="$(basename "$netlist" .cir)"
start=$(date +%s%N)
build/bin/hostsim "$netlist" -o "$out/$name.csv" --plot "$out/$name.png"
end=$(date +%s%N)
echo "run-demo: $netlist simulated in $(((end - start) / 1000000)) ms; results in $out/"
ls -l "$out"
