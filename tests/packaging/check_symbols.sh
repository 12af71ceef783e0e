#!/usr/bin/env bash
# Compares the Debian symbols file with the library's real export table:
# the same SONAME, the same names, nothing more, nothing less.
#
#   check_symbols.sh LIBRARY SYMBOLS_FILE
set -euo pipefail
lib=$1 symbols=$2
for tool in nm readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
# The first line names the library: "libvorlo.so.1 libvorlo1 #MINVER#".
read -r listed_soname listed_package _ < <(head -n 1 "$symbols")
status=0
if [ "$listed_soname" != "$soname" ]; then
  echo "symbols file is for '$listed_soname', the library's SONAME is '$soname'"
  status=1
fi
# libfoo.so.N is shipped by libfooN.
want_package=$(echo "$soname" | sed 's/\.so\.\([0-9]*\)$/\1/')
if [ "$listed_package" != "$want_package" ]; then
  echo "symbols file names the package '$listed_package', not '$want_package'"
  status=1
fi
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort)
listed=$(sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' "$symbols" | sort)
if [ "$exported" != "$listed" ]; then
  echo "symbols file and export table differ (< exported only, > listed only):"
  diff <(echo "$exported") <(echo "$listed") | grep '^[<>]' || true
  status=1
fi
[ "$status" -ne 0 ] || echo "symbols file lists exactly the $(echo "$listed" | wc -l) exported calls of $soname"
exit "$status"
