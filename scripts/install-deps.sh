#!/usr/bin/env bash
# Installs the Debian packages that are missing, those only.  Run as root on
# a Debian 12 machine.
#   scripts/install-deps.sh          everything the tests need (all presets, fuzzing, peers)
#   scripts/install-deps.sh --demo   what the default build and a hostsim run need
#   scripts/install-deps.sh --speed  everything, and what scripts/compare-speed and
#                                    scripts/make-performance with its profile use
#                                    (hyperfine, linux-perf)
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsuitesparse-dev libcli11-dev libfmt-dev gnuplot-nox
  libtomlplusplus-dev libnlopt-cxx-dev
)
if [ "${1:-}" != "--demo" ]; then
  packages+=(clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine wine64 ngspice python3)
fi
if [ "${1:-}" = "--speed" ]; then
  packages+=(hyperfine linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (or install these packages yourself)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"
