#!/usr/bin/env bash
# Converts one test pattern with the vorlo-gif that scripts/test-platforms.sh
# built in each release's chroot, and with this machine's build, then
# compares each GIF with the first one: bytes, decoded pixels and PSNR.
#
#   bash scripts/compare-platform-gifs.sh [RELEASE ...]
#            default: every release with a build in the chroot cache
# Environment: VORLO_PLATFORM_CACHE as for test-platforms.sh; VORLO_BUILD_ROOT
# as for test.sh (this machine's build-test directory is looked for there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VORLO_PLATFORM_CACHE:-/var/cache/vorlo-platforms}
tool=build-test/tools/vorlo-gif
host_tool=${VORLO_BUILD_ROOT:-$root}/$tool

releases=("$@")
if [ ${#releases[@]} -eq 0 ]; then
  for dir in "$cache"/*/; do
    [ -x "$dir/root/vorlo-build/$tool" ] && releases+=("$(basename "$dir")")
  done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# FFV1 is lossless, so every release decodes the same pictures from it.
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
  -i testsrc2=size=640x360:rate=30:duration=4 -c:v ffv1 "$work/pattern.mkv"
convert_args=(--width 320 --fps 12)

gifs=()
if [ -x "$host_tool" ]; then
  "$host_tool" "$work/pattern.mkv" "$work/this-machine.gif" "${convert_args[@]}" >/dev/null
  gifs+=(this-machine)
fi
for r in "${releases[@]}"; do
  dir=$cache/$r
  cp "$work/pattern.mkv" "$dir/tmp/vorlo-pattern.mkv"
  # Not while test-platforms.sh rebuilds it.
  flock "$cache/$r.lock" chroot "$dir" "/root/vorlo-build/$tool" /tmp/vorlo-pattern.mkv /tmp/vorlo-pattern.gif \
    "${convert_args[@]}" >/dev/null
  mv "$dir/tmp/vorlo-pattern.gif" "$work/$r.gif"
  rm -f "$dir/tmp/vorlo-pattern.mkv"
  gifs+=("$r")
done
[ ${#gifs[@]} -ge 2 ] || { echo "compare-platform-gifs: fewer than two builds to compare" >&2; exit 1; }

ffmpeg_of() {  # name
  if [ "$1" = this-machine ]; then ffmpeg -version; else chroot "$cache/$1" ffmpeg -version; fi |
    awk 'NR == 1 { print $3 }'
}
pixels() {  # gif
  ffmpeg -nostdin -loglevel error -i "$1" -pix_fmt rgb24 -f framemd5 - | grep -v '^#' | sha256sum
}

first=${gifs[0]}
for g in "${gifs[@]:1}"; do
  a=$work/$first.gif b=$work/$g.gif
  if cmp -s "$a" "$b"; then
    verdict="identical bytes"
  elif [ "$(pixels "$a")" = "$(pixels "$b")" ]; then
    verdict="different bytes, identical pixels"
  else
    verdict=$(ffmpeg -nostdin -i "$a" -i "$b" \
      -lavfi '[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr' -f null - 2>&1 |
      sed -n 's/.*PSNR .*average:\([0-9.]*\).*/different pixels, PSNR \1 dB/p')
  fi
  echo "$first (FFmpeg $(ffmpeg_of "$first")) vs $g (FFmpeg $(ffmpeg_of "$g")): $verdict"
done
