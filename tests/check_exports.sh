#!/usr/bin/env bash
# Fails when the shared library exports anything but the vorlo_ calls, or
# lacks its versioned SONAME.
set -euo pipefail
lib=$1
want="vorlo_cancel vorlo_free vorlo_probe vorlo_progress vorlo_result vorlo_start vorlo_status vorlo_version"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exported symbols differ"
  echo "  want: $want"
  echo "  got:  $got"
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libvorlo.so.1" ]; then
  echo "SONAME is '$soname', want libvorlo.so.1"
  exit 1
fi
echo "exports and SONAME ok"
