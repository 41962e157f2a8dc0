#!/usr/bin/env bash
# Checks the plug-in as a host sees it: exactly the five exports, with
# undecorated names; for the Windows DLL also no import beyond the system's
# own DLLs.
#   scripts/check-exports.sh path/to/libdiode_udm.so
#   scripts/check-exports.sh path/to/diode_udm.dll [objdump]
set -euo pipefail
library=$1
expected="GetPlugIn GetVersionNumber ListNodeInfo UDMInit UDMMain64 "

case "$library" in
  *.dll)
    objdump=${2:-x86_64-w64-mingw32-objdump}
    exports=$("$objdump" -p "$library" |
      awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^\t\[/{print $NF; next} {on=0}' | sort | tr '\n' ' ')
    imports=$("$objdump" -p "$library" | awk '/DLL Name:/{print tolower($3)}' | sort -u | tr '\n' ' ')
    for name in $imports; do
      case "$name" in
        kernel32.dll|msvcrt.dll) ;;
        *) echo "the DLL needs $name, which Windows does not provide" >&2; exit 1 ;;
      esac
    done
    echo "imports: $imports"
    ;;
  *)
    # Functions the library defines and exports (libwinmem's come from outside).
    exports=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
    ;;
esac

if [ "$exports" != "$expected" ]; then
  echo "exports are '$exports', expected '$expected'" >&2
  exit 1
fi
echo "exports: $exports"
