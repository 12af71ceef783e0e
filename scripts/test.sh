#!/usr/bin/env bash
# Builds vorlo with warnings as errors and runs the whole test suite, then
# again under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# threaded tests under ThreadSanitizer. Installs what it needs first.
#
#   bash scripts/test.sh            everything
#   VORLO_TEST_QUICK=1 bash ...     the plain build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
out=${VORLO_BUILD_ROOT:-$root}

bash "$root/scripts/install-deps.sh"

run_suite() {  # name, ctest arguments..., -- cmake options...
  local name=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  local dir="$out/build-$name"
  echo "=== $name build"
  cmake -S "$root" -B "$dir" -DVORLO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}")
}

run_suite test -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ "${VORLO_TEST_QUICK:-}" = 1 ] && exit 0

# Python cannot load an instrumented library without preloading the
# sanitizer runtime; the plain build covers the binding.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite asan -LE 'python|packaging' -- -DCMAKE_BUILD_TYPE=Debug -DVORLO_SANITIZE=address,undefined
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite tsan -L threads -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLO_SANITIZE=thread
