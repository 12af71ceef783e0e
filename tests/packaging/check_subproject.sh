#!/usr/bin/env bash
# Builds tests/packaging/subproject, a parent project that takes vorlo in
# with FetchContent: vorlo::vorlo must exist there, and neither vorlo-gif
# nor vorlo's tests may join the parent's build and ctest.
#
#   check_subproject.sh SRC_DIR FIXTURE
set -euo pipefail
src=$(cd "$1" && pwd)
fixture=$2
jobs=${VORLO_JOBS:-2}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlo-subproject.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cmake -S "$src/tests/packaging/subproject" -B "$work/build" -DVORLO_SOURCE_DIR="$src" \
  -DVORLO_FIXTURE="$fixture" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  fail "configuring the parent project"
}
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  fail "building the parent project"
}
[ -z "$(find "$work/build" -name vorlo-gif -type f)" ] || fail "the parent's build built vorlo-gif"
tests=$(cd "$work/build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ "$tests" = parent_host ] || fail "the parent's ctest lists: $(echo "$tests" | paste -sd' ' -)"
(cd "$work/build" && ctest --output-on-failure) || fail "the parent's host did not convert"
[ "$(head -c 6 "$work/build/parent.gif")" = GIF89a ] || fail "the parent's host wrote no GIF"
echo "vorlo::vorlo links in a FetchContent parent, which gets none of vorlo's tests or tools"
