#!/usr/bin/env bash
# Writes the small seed inputs of fuzz/corpus/ with FFmpeg's own encoders:
# 64x48 clips of half a second in the containers and codecs vorlo is most
# often given. fuzz_probe gets the files as they are; fuzz_convert gets each
# behind the four request bytes its fuzzer reads first (start 0, 500 ms,
# width 64, 5 fps, and the extension index the fuzzer maps to the format).
# Run it again only to change the seeds; the committed files are the record.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

exact=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -threads 1)
src=(-f lavfi -i "testsrc2=size=64x48:rate=25:duration=0.5")
tone=(-f lavfi -i "sine=frequency=440:duration=0.5")

# name  extension-index  ffmpeg output options
make_seed() {
  local name=$1 ext_index=$2; shift 2
  ffmpeg -nostdin -hide_banner -loglevel error -y "$@" "${exact[@]}" "$work/$name"
  cp "$work/$name" "$here/corpus/fuzz_probe/seed-$name"
  { printf '%b' "\\x$(printf %x $((ext_index << 4)))\\x04\\x00\\x04"; cat "$work/$name"; } \
    > "$here/corpus/fuzz_convert/seed-$name"
}

make_seed clip.mkv 1 "${src[@]}" "${tone[@]}" -c:v mpeg4 -q:v 8 -c:a mp2 -b:a 32k -shortest
make_seed clip.mp4 2 "${src[@]}" -c:v libx264 -preset ultrafast -g 3 -bf 2 -pix_fmt yuv420p
make_seed clip.avi 3 "${src[@]}" -c:v mjpeg -q:v 31
make_seed clip.ts 4 "${src[@]}" -c:v mpeg2video -b:v 64k
make_seed clip.gif 5 "${src[@]}" -c:v gif
make_seed clip.webm 6 "${src[@]}" -c:v libvpx -b:v 64k -deadline realtime
make_seed clip.mpg 7 "${src[@]}" "${tone[@]}" -c:v mpeg1video -b:v 64k -c:a mp2 -b:a 32k -shortest
make_seed clip.flv 0 "${src[@]}" -c:v flv -f flv
make_seed clip.ogv 0 "${src[@]}" -c:v libtheora -q:v 2 -f ogg
make_seed audio-only.mkv 1 "${tone[@]}" -c:a mp2 -b:a 32k

# Found by fuzz_convert: MPEG-TS whose picture changes from 64x48 to 128x32
# half way (two streams joined byte for byte, as broadcast captures are).
# The filter graph is built for the first size; paletteuse then compares
# frames of two sizes and reads past the end of one.
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.6 \
  -c:v mpeg2video "$work/a.ts"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=128x32:rate=25:duration=0.6 \
  -c:v mpeg2video -output_ts_offset 0.6 "$work/b.ts"
{ printf '\x40\x80\x00\x04'; cat "$work/a.ts" "$work/b.ts"; } \
  > "$here/corpus/fuzz_convert/crash-picture-size-changes-midstream"

# Small files that claim much: a PNG whose header says 16000x16000 (a
# decoder that believed it would take a gigabyte), and 240 H.264 streams
# in 60 KB (FFmpeg's probing opens a decoder of some 750 KB for each).
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=red:size=16x16 -frames:v 1 \
  "${exact[@]}" "$work/small.png"
python3 - "$work/small.png" "$work/header-bomb.png" <<'PY'
import struct, sys, zlib
png = bytearray(open(sys.argv[1], "rb").read())
png[16:24] = struct.pack(">II", 16000, 16000)
png[29:33] = struct.pack(">I", zlib.crc32(bytes(png[12:29])))
open(sys.argv[2], "wb").write(png)
PY
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=gray:size=64x48:rate=25:duration=0.04 \
  -c:v libx264 -preset ultrafast -bsf:v filter_units=remove_types=6 "${exact[@]}" "$work/one.mkv"
maps=()
for ((i = 0; i < 240; i++)); do maps+=(-map 0:v); done
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/one.mkv" "${maps[@]}" -c copy \
  -fflags +bitexact "$work/many-video.mkv"
for name in header-bomb.png many-video.mkv; do
  cp "$work/$name" "$here/corpus/fuzz_probe/seed-$name"
  { printf '\x00\x84\x00\x04'; cat "$work/$name"; } > "$here/corpus/fuzz_convert/seed-$name"
done

# json_escape: plain text, every escape, control bytes, UTF-8 of 2-4 bytes.
printf 'plain text' > "$here/corpus/fuzz_json_escape/seed-plain"
printf 'a"b\\c\t\n\x01\x1f\x7f' > "$here/corpus/fuzz_json_escape/seed-escapes"
printf '\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/tmp/x.gif' > "$here/corpus/fuzz_json_escape/seed-utf8"
stat -c '%s %n' "$here"/corpus/*/seed-*
