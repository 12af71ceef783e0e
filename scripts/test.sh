#!/usr/bin/env bash
# Builds vorlo with warnings as errors and runs the whole test suite, then
# again under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# threaded tests under ThreadSanitizer; then a bounded soak, a Valgrind run
# and a minute of fuzzing per target. Installs what it needs first.
#
#   bash scripts/test.sh            everything
#   VORLO_TEST_QUICK=1 bash ...     the plain build only
#   VORLO_FUZZ_SECONDS=N bash ...   fuzz each target N seconds (default 60)
#   VORLO_JOBS=N bash ...           build and test jobs (default: nproc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VORLO_JOBS:-$(nproc)}
out=${VORLO_BUILD_ROOT:-$root}

bash "$root/scripts/install-deps.sh"

run_suite() {  # name, ctest arguments..., -- cmake options...
  local name=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  local dir="$out/build-$name"
  echo "=== $name build"
  # The tests are required here: a missing framework fails the run instead
  # of leaving them out.
  cmake -S "$root" -B "$dir" -DVORLO_WERROR=ON -DVORLO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}")
}

# Each clang-format release formats some constructs its own way, so the
# style has one judge: clang-format 14 (as install-deps.sh installs it).
style_major=14
style_tool() {
  local tool
  for tool in clang-format-$style_major clang-format; do
    if command -v "$tool" >/dev/null &&
      "$tool" --version | grep -q "version $style_major\."; then
      echo "$tool"
      return
    fi
  done
}
style=$(style_tool)
if [ -z "$style" ]; then
  echo "=== style: skipped, this release has no clang-format $style_major"
else
  echo "=== style ($style)"
  style_files=()
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Every tracked C and C++ file, wherever it lies.
    while IFS= read -r -d '' file; do
      [ -f "$root/$file" ] && style_files+=("$root/$file")
    done < <(git -C "$root" ls-files -z -- '*.c' '*.h' '*.cpp')
  else
    # Not a checkout (an unpacked archive): every source file but the
    # build trees and the installed Node modules.
    while IFS= read -r -d '' file; do
      style_files+=("$file")
    done < <(find "$root" \( -path "$root/build*" -o -path "$root/out" -o -name node_modules \
      -o -name .git \) -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print0)
  fi
  "$style" --dry-run --Werror "${style_files[@]}"
fi

run_suite test -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ "${VORLO_TEST_QUICK:-}" = 1 ] && exit 0

echo "=== soak and memcheck"
(cd "$out/build-test" && VORLO_SOAK=1 VORLO_VALGRIND=1 ctest --output-on-failure -L 'soak|valgrind')

# Python and Node cannot load an instrumented library without preloading
# the sanitizer runtime; the plain build covers the bindings.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite asan -LE 'python|node|packaging' -- -DCMAKE_BUILD_TYPE=Debug -DVORLO_SANITIZE=address,undefined
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp
run_suite tsan -L threads -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLO_SANITIZE=thread

echo "=== fuzz"
VORLO_FUZZ_BUILD="$out/build-fuzz" bash "$root/fuzz/run.sh" "${VORLO_FUZZ_SECONDS:-60}"
