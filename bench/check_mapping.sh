#!/usr/bin/env bash
# Checks with FFmpeg's own tool what the library's parallel mapping relies
# on: with Bayer dithering and diff_mode=rectangle, paletteuse maps a frame
# to the same pixels whichever frames it saw before, so runs of frames can
# be mapped by separate instances. For each clip it maps every scaled frame
# of a segment in one run, then only the second half, then only every
# third frame, onto the same palette, and compares the frames (pixels and
# palette, by framemd5).
#
#   bash bench/check_mapping.sh [CLIP ...]   default: the clips vs_defaults.sh makes
#
# Exit status 0 when every comparison matched, 1 otherwise.
set -euo pipefail

work=${VORLO_BENCH_DIR:-$(cd "$(dirname "$0")" && pwd)/work}
clips=("$@")
[ ${#clips[@]} -gt 0 ] || clips=("$work/grain1080.mp4" "$work/pattern1080.mp4")
scaled="fps=15,scale=480:-2:flags=lanczos"
mapping="paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The frame hashes of mapping the scaled frames, after `select`, onto the
# palette.
hashes() { # clip select
    ffmpeg -v error -nostdin -t 6 -i "$1" -i "$tmp/palette.png" \
        -lavfi "[0]$scaled,$2[x];[x][1]$mapping" -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'
}

status=0
compare() { # what expected actual
    if [ -s "$2" ] && cmp -s "$2" "$3"; then
        echo "  $1: $(wc -l <"$3") frames identical"
    else
        echo "  $1: DIFFERENT"
        status=1
    fi
}

for clip in "${clips[@]}"; do
    echo "$clip"
    ffmpeg -v error -nostdin -y -t 6 -i "$clip" -vf "$scaled,palettegen=stats_mode=diff" \
        "$tmp/palette.png"
    hashes "$clip" null >"$tmp/whole"
    n=$(wc -l <"$tmp/whole")
    hashes "$clip" "trim=start_frame=$((n / 2))" >"$tmp/half"
    tail -n +"$((n / 2 + 1))" "$tmp/whole" >"$tmp/whole_half"
    compare "second half alone" "$tmp/whole_half" "$tmp/half"
    hashes "$clip" "select='not(mod(n\,3))'" >"$tmp/third"
    awk 'NR % 3 == 1' "$tmp/whole" >"$tmp/whole_third"
    compare "every third frame alone" "$tmp/whole_third" "$tmp/third"
done
exit $status
