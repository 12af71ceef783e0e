#!/usr/bin/env bash
# Runs the small host tests/robustness/valgrind_host.c under Valgrind
# memcheck: definite and indirect leaks and every memory error count, with
# only the suppressions in valgrind.supp. Exits 77 (skipped) without
# valgrind, 1 on any error or leak.
#
#   bash tests/robustness/valgrind.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
host=$build/tests/robustness/valgrind_host
fixtures=$build/tests/fixtures

command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed"; exit 77; }
[ -x "$host" ] || { echo "no $host: build the tests first" >&2; exit 2; }
[ -e "$fixtures/pattern.mkv" ] || { echo "no fixtures in $fixtures: run ctest -R make_fixtures" >&2; exit 2; }
# An instrumented library cannot run under Valgrind.
if nm -D "$build/src/libvorlo.so" 2>/dev/null | grep -q __asan_init; then
  echo "skipped: $build is a sanitizer build"
  exit 77
fi

out=$(mktemp -d)
log=$out/memcheck.log
trap 'rm -rf "$out"' EXIT
status=0
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --error-exitcode=1 \
  --suppressions="$here/valgrind.supp" --log-file="$log" \
  "$host" "$fixtures" "$out" || status=$?
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|suppressed:' "$log" |
  sed 's/^==[0-9]*== *//'
if [ $status -ne 0 ]; then
  echo "--- memcheck found errors (exit $status):"
  cat "$log"
fi
rm -f "$out"/*.gif
exit $status
