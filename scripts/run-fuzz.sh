#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time.
#
#   scripts/run-fuzz.sh [total-seconds]
#
# The budget (default 60 s) is split evenly between the targets; each gets at
# least one second.  New inputs go to build-fuzz/fuzz/corpus/<target>, crash
# inputs to build-fuzz/fuzz/artifacts/<target>/.  Exits non-zero when a
# target crashes, leaks, times out or breaks an invariant.
set -euo pipefail

total=${1:-60}
if ! [[ $total =~ ^[0-9]+$ ]] || (( total < 1 )); then
  echo "usage: $0 [total-seconds]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cmake --preset fuzz
cmake --build --preset fuzz --target fuzz_targets

list=build-fuzz/fuzz/targets.txt
if [[ ! -s $list ]]; then
  echo "no fuzz targets listed in $list" >&2
  exit 1
fi
mapfile -t targets < "$list"
count=${#targets[@]}
per=$(( total / count ))
(( per >= 1 )) || per=1

failed=()
for line in "${targets[@]}"; do
  IFS=$'\t' read -r -a fields <<< "$line"
  name=${fields[0]}
  exe=${fields[1]}
  work=build-fuzz/fuzz/corpus/$name
  artifacts=build-fuzz/fuzz/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  corpora=("$work")
  for seeds in "${fields[@]:2}"; do
    [[ -d $seeds ]] && corpora+=("$seeds")
  done
  echo "== $name: ${per} s"
  if ! "$exe" -max_total_time="$per" -print_final_stats=1 -artifact_prefix="$artifacts" "${corpora[@]}"; then
    failed+=("$name")
  fi
done

if (( ${#failed[@]} > 0 )); then
  echo "fuzzing failed: ${failed[*]} (inputs in build-fuzz/fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzzing passed: $count target(s), ${per} s each"
