#!/usr/bin/env bash
# The README's plain configure needs only the library's dependencies: with
# a test framework missing it succeeds and says in one line that the tests
# are skipped; -DVORLO_BUILD_TESTS=ON turns that into an error naming what
# is missing. The frameworks are hidden from CMake's find_package, each
# configure in a build directory of its own.
#
#   check_configure_without_tests.sh SRC_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d /tmp/vorlo-configure-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0
skipped='Tests skipped, not found:'

# name | cmake options | exit status wanted | phrase the output must hold
cases=(
  "nothing hidden|||"
  "GoogleTest hidden|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|0|$skipped GoogleTest (libgtest-dev) ("
  "nlohmann-json hidden|-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON|0|$skipped nlohmann-json (nlohmann-json3-dev) ("
  "both hidden|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON|0|$skipped GoogleTest (libgtest-dev) and nlohmann-json (nlohmann-json3-dev) ("
  "GoogleTest hidden, tests required|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVORLO_BUILD_TESTS=ON|1|The tests need GoogleTest (libgtest-dev), not found"
  "GoogleTest hidden, auto in lower case|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVORLO_BUILD_TESTS=auto|0|$skipped GoogleTest (libgtest-dev) ("
  "GoogleTest hidden, tests required, CTest off|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVORLO_BUILD_TESTS=ON -DBUILD_TESTING=OFF|0|"
  "tests off|-DVORLO_BUILD_TESTS=OFF|0|"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name options want phrase <<<"$c"
  n=$((n + 1))
  dir=$scratch/$n
  got=0
  # shellcheck disable=SC2086 # the options are words
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release $options >"$dir.log" 2>&1 || got=$?
  # An error's text is wrapped at words; read it as one line.
  flat=$(tr -s ' \n' ' ' <"$dir.log")
  lines=$(grep -c "$skipped" "$dir.log" || true)
  problem=
  if [ "${want:-0}" = 0 ] && [ "$got" -ne 0 ]; then
    problem="configure failed (exit $got)"
  elif [ "${want:-0}" != 0 ] && [ "$got" -eq 0 ]; then
    problem="configure succeeded where it must fail"
  elif [ -n "$phrase" ] && [[ $flat != *"$phrase"* ]]; then
    problem="the output lacks '$phrase'"
  elif [[ $phrase == "$skipped"* ]] && [ "$lines" -ne 1 ]; then
    problem="the skip is said $lines times, not once"
  elif [ -z "$phrase" ] && [ "$lines" -ne 0 ]; then
    problem="tests reported skipped"
  fi
  if [ -z "$problem" ] && [ "$got" -eq 0 ]; then
    # Skipped tests register nothing; found ones register the suite.
    tests=$(cd "$dir" && ctest -N 2>/dev/null | sed -n 's/^Total Tests: //p')
    if [ -z "$options" ] && [ "${tests:-0}" -eq 0 ]; then
      problem="no tests registered where every framework was found"
    elif [ -n "$options" ] && [ "${tests:-0}" -ne 0 ]; then
      problem="$tests tests registered"
    fi
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem"
    sed 's/^/    /' "$dir.log" | tail -n 20
    status=1
  else
    echo "ok   $name"
  fi
done
exit "$status"
