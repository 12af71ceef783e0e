#!/usr/bin/env bash
# Checks the self-contained library that scripts/build-bundle.sh made:
#   - it exports the eight vorlo_ calls and nothing else;
#   - it needs nothing manylinux_2_31 does not allow, and only the C
#     library, at most GLIBC_2.31;
#   - its FFmpeg is LGPL 2.1 or later, and the decoders the README lists
#     are the ones its configure file enables;
#   - the whole suite passes with it in place of a build on this system's
#     FFmpeg (the suite's own helpers keep using that FFmpeg, in the same
#     processes: the bundle's copy must not bind to it, nor it to ours);
#   - its GIFs are byte-identical to those of a build on this system's
#     FFmpeg of the same version, on every media fixture of the suite.
#
#   bash scripts/check-bundle.sh [bundle dir, default build-bundle/out]
# Environment: VORLO_JOBS (default 4), VORLO_BUILD_ROOT (where build-bundle/
# suite and build-bundle/reference go, default the checkout),
# VORLO_COMPARE_CPUS (default 0-1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bundle=$(realpath "${1:-$root/build-bundle/out}")
library=$bundle/libvorlo.so.1
jobs=${VORLO_JOBS:-4}
builds=${VORLO_BUILD_ROOT:-$root}/build-bundle
[ -f "$library" ] || { echo "check-bundle: no $library (run scripts/build-bundle.sh)" >&2; exit 2; }

echo "=== bundle: exports"
bash "$root/tests/check_exports.sh" "$library"
echo "=== bundle: manylinux_2_31"
python3 "$root/scripts/check-manylinux.py" "$library"
echo "=== bundle: licence and decoder list"
python3 "$root/scripts/check-bundle-config.py" "$root"
if strings "$library" | grep -Eq -- '--enable-(gpl|version3|nonfree)'; then
  echo "the library's FFmpeg was configured with a GPL or nonfree option" >&2
  exit 1
fi

echo "=== bundle: the suite against it"
cmake -S "$root" -B "$builds/suite" -DVORLO_WERROR=ON -DVORLO_TEST_LIBRARY="$library" >/dev/null
cmake --build "$builds/suite" -j "$jobs"
cmp "$library" "$(readlink -f "$builds/suite/src/libvorlo.so.1")"
(cd "$builds/suite" && ctest --output-on-failure -j "$jobs")

echo "=== bundle: byte comparison with this system's FFmpeg"
# FFmpeg's library versions stay the same across its point releases: the
# Debian package's version tells whether this is the source the bundle
# was built from.
pinned=$(awk '$1 == "ffmpeg" { print $2 }' "$root/packaging/bundle/sources.txt")
system=$(dpkg-query -W -f '${Version}' libavcodec59 2>/dev/null || echo none)
if [ "$system" != "$pinned" ]; then
  echo "check-bundle: this system's FFmpeg is $system, the bundle's $pinned: not compared" >&2
  exit 1
fi
cmake -S "$root" -B "$builds/reference" -DVORLO_BUILD_TESTS=OFF -DVORLO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$builds/reference" -j "$jobs" --target vorlo
python3 "$root/scripts/compare-bundle.py" "$builds/reference/src/libvorlo.so.1" "$library" \
  "$builds/suite/tests/fixtures" --cpus "${VORLO_COMPARE_CPUS:-0-1}"

echo "=== bundle: a codec outside its decoder list"
# HuffYUV in AVI: a container it reads, a codec this system's FFmpeg
# decodes and the bundle's configure file leaves out.
outside=$builds/outside
mkdir -p "$outside"
ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v huffyuv \
  "$outside/huffyuv.avi"
for which in reference bundle; do
  lib=$builds/reference/src/libvorlo.so.1
  [ "$which" = reference ] || lib=$library
  got=$(python3 "$root/scripts/compare-bundle.py" --convert "$lib" "$outside/huffyuv.avi" \
    "$outside/$which.gif")
  echo "$which: $got"
  case $which in
    reference) want='{"state": 3, "error": null}' ;;
    bundle) want='{"state": 5, "error": "no decoder"}' ;;
  esac
  [ "$got" = "$want" ] || { echo "check-bundle: $which gave $got, want $want" >&2; exit 1; }
done
echo "check-bundle: all checks passed"
