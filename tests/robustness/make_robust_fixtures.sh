#!/usr/bin/env bash
# Writes the media the robustness tests need beyond tests/make_fixtures.sh,
# with FFmpeg's own encoders, into OUTDIR:
#
#   size_change.ts   MPEG-TS, MPEG-2 video at 25 fps: 1.0 s of 64x48, then
#                    1.0 s of 128x32 (two streams joined byte for byte, as
#                    captures of broadcasts are); the picture size and shape
#                    change half way
#   no_duration.h264 raw H.264 elementary stream, 160x120, 25 fps, 2.0 s:
#                    no container, so FFmpeg reports no duration
#   grows.h264       raw H.264, 30 fps: 1.0 s of 1920x16, then 3.0 s of
#                    1920x1080; the stream states the first, small size
#   long_gap.mkv     H.264 in Matroska, 320x240: two frames, at 0 s and at
#                    60 s, as a screen recorder writes a screen that does
#                    not change
#
#   bash tests/robustness/make_robust_fixtures.sh OUTDIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
exact=(-fflags +bitexact -flags:v +bitexact -threads 1)

ff -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v mpeg2video "${exact[@]}" "$work/a.ts"
ff -f lavfi -i testsrc2=size=128x32:rate=25:duration=1 -c:v mpeg2video -output_ts_offset 1 \
  "${exact[@]}" "$work/b.ts"
cat "$work/a.ts" "$work/b.ts" >"$work/size_change.ts"
sizes=$(ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0:nk=1 \
  "$work/size_change.ts" | grep -v '^$' | cut -d, -f1,2 | sort -u | tr '\n' ' ')
[ "$sizes" = "128,32 64,48 " ] || { echo "size_change.ts: frame sizes are '$sizes'" >&2; exit 1; }

ff -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p "${exact[@]}" -f h264 "$work/no_duration.h264"
[ "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/no_duration.h264")" = N/A ] ||
  { echo "no_duration.h264: ffprobe reports a duration" >&2; exit 1; }

# FFmpeg 5.1 named -vsync -fps_mode; FFmpeg 8 removed -vsync. The help is
# read whole first, so that grep -q cannot break the tool's pipe.
help=$(ffmpeg -hide_banner -h full 2>/dev/null)
passthrough=(-vsync passthrough)
if grep -qE -- '^-fps_mode' <<<"$help"; then
  passthrough=(-fps_mode passthrough)
fi
ff -f lavfi -i testsrc=size=320x240:rate=1:duration=61 -vf "select='eq(n,0)+eq(n,60)'" \
  "${passthrough[@]}" -c:v libx264 -g 1000 "${exact[@]}" "$work/long_gap.mkv"
gap=$(ffprobe -v error -show_entries packet=pts_time -of csv=p=0 "$work/long_gap.mkv" | tr '\n' ' ')
[ "$gap" = "0.000000 60.000000 " ] || { echo "long_gap.mkv: packets at '$gap'" >&2; exit 1; }

ff -f lavfi -i testsrc2=size=1920x16:rate=30:duration=1 -c:v libx264 -preset ultrafast \
  "${exact[@]}" -f h264 "$work/small.h264"
ff -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 -c:v libx264 -preset ultrafast \
  "${exact[@]}" -f h264 "$work/large.h264"
cat "$work/small.h264" "$work/large.h264" >"$work/grows.h264"

mv "$work/size_change.ts" "$work/no_duration.h264" "$work/long_gap.mkv" "$work/grows.h264" "$out/"
echo "make_robust_fixtures: wrote size_change.ts, no_duration.h264, long_gap.mkv and grows.h264" \
  "to $out"
