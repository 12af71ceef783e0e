#!/usr/bin/env bash
# pkg-config answers for vorlo when vorlo.pc is the only file it can see:
# a host needs no FFmpeg development files to compile against vorlo.h.
#
#   check_pkgconfig_alone.sh VORLO_PC
set -euo pipefail
command -v pkg-config >/dev/null || { echo "SKIP: no pkg-config"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/vorlo-pc.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$1" "$dir/vorlo.pc"
export PKG_CONFIG_LIBDIR=$dir PKG_CONFIG_PATH=
status=0
for query in --cflags --libs "--cflags --libs" --modversion; do
  # shellcheck disable=SC2086 # the query may be two options
  if out=$(pkg-config $query vorlo 2>&1); then
    echo "pkg-config $query vorlo: $out"
  else
    echo "pkg-config $query vorlo failed with only vorlo.pc visible: $out"
    status=1
  fi
done
exit "$status"
