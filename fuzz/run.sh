#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every committed input of
# fuzz/corpus/<target>/, then fuzzes each target for SECONDS_PER_TARGET.
#
#   bash fuzz/run.sh [SECONDS_PER_TARGET]   default 60; 0 replays only
#
# Environment:
#   VORLO_FUZZ_BUILD   build directory (default <repo>/build-fuzz)
#   FUZZ_TARGETS       targets to run (default: all three)
#   FUZZ_FORK          run N fuzzing processes per target (default: one)
#   VORLO_JOBS         build jobs (default: nproc)
#
# New corpus entries go to $VORLO_FUZZ_BUILD/corpus/<target>/, findings to
# $VORLO_FUZZ_BUILD/artifacts/. The committed corpus is only read. Exits 1
# when any replay or fuzzing run found a fault; the summary names the file.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
build=${VORLO_FUZZ_BUILD:-$here/../build-fuzz}
targets=${FUZZ_TARGETS:-fuzz_json_escape fuzz_probe fuzz_convert}

set -e
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${VORLO_JOBS:-$(nproc)}" >/dev/null
"$build/strict_json_check"
set +e
build=$(cd "$build" && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:malloc_context_size=8}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Per-input limits: json_escape tries every capacity, so its inputs stay
# short; the media targets take files up to 64 KiB and must each finish in
# seconds. fuzz_convert gives its own clearer message after 20 s per job.
options_for() {
  case $1 in
    fuzz_json_escape) echo "-max_len=512 -timeout=10" ;;
    fuzz_probe) echo "-max_len=65536 -timeout=20" ;;
    fuzz_convert) echo "-max_len=65536 -timeout=30" ;;
  esac
}

summary=()
status=0

replay() {  # target
  local t=$1 log="$build/logs/$1.replay.log"
  local inputs=("$here/corpus/$t"/*)
  # shellcheck disable=SC2046
  if "$build/$t" $(options_for "$t") "${inputs[@]}" >"$log" 2>&1; then
    summary+=("$t: replayed ${#inputs[@]} committed inputs, all passed")
  else
    local bad
    bad=$(grep -o "Running: .*" "$log" | tail -1 | cut -d' ' -f2)
    summary+=("$t: REPLAY FAILED on ${bad:-?} (log: $log)")
    status=1
    return 1
  fi
}

fuzz() {  # target
  local t=$1 log="$build/logs/$1.fuzz.log"
  local work="$build/corpus/$t"
  mkdir -p "$work" "$build/artifacts"
  local fork=()
  [ -n "${FUZZ_FORK:-}" ] && fork=(-fork="$FUZZ_FORK" -ignore_crashes=0)
  # shellcheck disable=SC2046
  "$build/$t" $(options_for "$t") "${fork[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$work" "$here/corpus/$t" >"$log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  [ -z "$runs" ] && runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  local cov
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    summary+=("$t: ${runs:-?} executions in ${seconds}s, ${cov:-no coverage line}, nothing found")
  else
    local artifact
    artifact=$(grep -o "Test unit written to .*" "$log" | tail -1 | cut -d' ' -f5)
    summary+=("$t: FOUND A FAULT after ${runs:-?} executions: ${artifact:-see log} (log: $log)")
    status=1
  fi
}

mkdir -p "$build/logs"
for t in $targets; do
  echo "=== $t"
  if replay "$t" && [ "$seconds" -gt 0 ]; then
    fuzz "$t"
  fi
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
