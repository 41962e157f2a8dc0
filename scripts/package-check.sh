#!/usr/bin/env bash
# Builds the packages and checks them the way a user meets them:
#   Linux: the .tar.gz is unpacked into a fresh prefix; hostsim runs the
#     reverse-recovery example from there (RUNPATH and plug-in path inside the
#     prefix), the installed plug-in passes the export check, and a host
#     project builds against the prefix through find_package and through
#     pkg-config (with the command the README gives) and loads the installed
#     plug-in.  The .deb is unpacked into a second prefix and runs the same
#     example.  The relative links of the README and the guide resolve in
#     the repository and in both installed trees.
#   Windows: the .zip is unpacked, the DLL inside passes the export check,
#     and the plug-in test suite runs under Wine against that DLL.
# Reuses the build/ and build-win/ trees of the presets (fast after
# scripts/test.sh has built them).
#   JOBS=N scripts/package-check.sh        (default: the cores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs=${JOBS:-$(nproc)}
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${HOME:-/tmp}/.wine-diode-udm}

work=$(mktemp -d "${TMPDIR:-/tmp}/diode-udm-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package-check: $*" >&2; exit 1; }

# Every relative link of the Markdown files under the folder (the README
# and docs/) names a file that is there.
check_links() {
  local dir=$1 name=$2 md target count=0
  while IFS= read -r md; do
    while IFS= read -r target; do
      target=${target%%#*}
      [ -n "$target" ] || continue
      [ -e "$(dirname "$md")/$target" ] || fail "$name: $md links '$target', which is not there"
      count=$((count + 1))
    done < <(grep -o '\]([^)]*)' "$md" | sed 's/^](\(.*\))$/\1/' | grep -Ev '^([a-z]+:|#)' || true)
  done < <(find "$dir" -maxdepth 1 -name README.md; find "$dir/docs" -name '*.md')
  echo "$name: $count relative links of the README and docs/ resolve"
}

build_packages() {
  local preset=$1 dir=$2
  echo "=== package-check: ${preset}: build and package"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  rm -rf "$dir/packages"
  (cd "$dir" && cpack >/dev/null)
}

# Runs the reverse-recovery example with the hostsim of a prefix; the
# recovery source must have run and the plug-in must be the prefix's own.
run_example() {
  local prefix=$1 name=$2
  local hostsim=$prefix/bin/hostsim
  [ -x "$hostsim" ] || fail "$name: no bin/hostsim"
  local runpath
  runpath=$(readelf -d "$hostsim" | awk '/RUNPATH/{print $NF}')
  [ "$runpath" = "[\$ORIGIN/../lib]" ] || fail "$name: hostsim's RUNPATH is $runpath"
  local plugin
  plugin=$("$hostsim" --list | sed -n '1s/^Device plug-in \(.*\) (interface version 2)$/\1/p')
  [ "$plugin" = "$prefix/lib/libdiode_udm.so" ] || fail "$name: hostsim loads '$plugin'"
  # libwinmem from the prefix, not from the build tree.
  local winmem
  winmem=$(ldd "$hostsim" | awk '$1 == "libwinmem.so" {print $3}')
  [ -n "$winmem" ] && [ "$(realpath "$winmem")" = "$(realpath "$prefix/lib/libwinmem.so")" ] ||
    fail "$name: hostsim links libwinmem from '$winmem'"
  local csv=$work/$name.csv
  (cd "$work" && "$hostsim" "$prefix/share/diode_udm/examples/reverse_recovery.cir" -q -o "$csv")
  awk -F, 'NR == 1 {for (k = 1; k <= NF; ++k) if ($k == "D1:I_RR") c = k; next}
           c && $c + 0 != 0 {seen = 1} END {exit !(c && NR > 100 && seen)}' "$csv" ||
    fail "$name: the example's recovery source never ran ($csv)"
  echo "$name: hostsim ran examples/reverse_recovery.cir from $prefix ($(($(wc -l <"$csv") - 1)) time points)"
  local fit=$prefix/bin/diode-fit
  [ -x "$fit" ] || fail "$name: no bin/diode-fit"
  "$fit" --from-spice "IS=1n N=1.5 RS=10m" -o "$work/$name.lib" >/dev/null 2>&1 &&
    grep -q '^+ ISAT0=1e-09$' "$work/$name.lib" || fail "$name: diode-fit --from-spice wrote no part"
  [ -f "$prefix/share/diode_udm/examples/datasheets/fred.toml" ] || fail "$name: no example datasheets"
  echo "$name: diode-fit converted a SPICE card from $prefix"
}

check_links "$root" repository

# --- Linux
build_packages default build
tgz=$(ls build/packages/diode_udm-*-Linux-*.tar.gz)
deb=$(ls build/packages/diode-udm_*.deb)
prefix=$work/prefix
mkdir -p "$prefix"
tar -xzf "$tgz" -C "$prefix" --strip-components=1
run_example "$prefix" tar.gz
check_links "$prefix/share/doc/diode_udm" tar.gz
bash scripts/check-exports.sh "$prefix/lib/libdiode_udm.so"

echo "=== package-check: a host project against the prefix"
cmake -S scripts/package-consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/package_host"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# As the README gives it, nothing added.
# shellcheck disable=SC2046
c++ -std=c++20 scripts/package-consumer/host.cpp -DPLUGIN_PATH="\"$(pkg-config --variable=plugin diode_udm)\"" \
  $(pkg-config --cflags --libs diode_udm) -o "$work/pc_host"
"$work/pc_host"

debroot=$work/deb
dpkg-deb -x "$deb" "$debroot"
run_example "$debroot/usr" deb
check_links "$debroot/usr/share/doc/diode_udm" deb

# --- Windows
build_packages windows build-win
zip=$(ls build-win/packages/diode_udm-*-win64.zip)
mkdir -p "$work/win"
(cd "$work/win" && cmake -E tar xf "$root/$zip")
dll=$(ls "$work"/win/*/diode_udm.dll)
for f in include/diode_udm/diode_udm.h examples/reverse_recovery.cir doc/README.md doc/docs/guide.md doc/docs/reference.md; do
  [ -f "$(dirname "$dll")/$f" ] || fail "zip: no $f"
done
check_links "$(dirname "$dll")/doc" zip
bash scripts/check-exports.sh "$dll" x86_64-w64-mingw32-objdump
# The plug-in suite loads diode_udm.dll from its own folder: beside the
# unpacked DLL it drives that one.
cp build-win/bin/plugin_tests.exe "$(dirname "$dll")/"
wineserver -p </dev/null >/dev/null 2>&1 || true
(cd "$(dirname "$dll")" && wine ./plugin_tests.exe --gtest_brief=1 </dev/null) | tail -2
rm "$(dirname "$dll")/plugin_tests.exe"
echo "=== package-check: packages passed"
ls -l build/packages/*.tar.gz build/packages/*.deb build-win/packages/*.zip
