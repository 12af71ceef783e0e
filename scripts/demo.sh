#!/usr/bin/env bash
# The main job: builds vorlo and its command-line tool, makes a short sample
# clip with FFmpeg's own encoders, converts four seconds of it to a GIF and
# says where the GIF is. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLO_BUILD_DIR:-$root/build}
out=${VORLO_DEMO_DIR:-$root/out}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${VORLO_JOBS:-$(nproc)}" --target vorlo vorlo-gif

mkdir -p "$out"
clip="$out/sample.mp4"
if [ ! -s "$clip" ]; then
  # Eight seconds of a moving test pattern with a sweeping tone.
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=640x360:rate=30" \
    -f lavfi -i "sine=frequency=440:beep_factor=4:sample_rate=44100" \
    -t 8 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
fi

gif="$out/sample.gif"
"$build/tools/vorlo-gif" probe "$clip"
echo
# Progress goes to standard error while it runs; the result report to
# standard output at the end. -y replaces the GIF of an earlier run.
"$build/tools/vorlo-gif" "$clip" "$gif" -y --start 2 --duration 4 --width 320 --fps 12 --progress --json
echo
echo "GIF written to: $gif"
