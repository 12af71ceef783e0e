#!/usr/bin/env bash
# Speed and memory of one GIF conversion: libvorlo (through bench_host)
# against FFmpeg's command-line tool running the same filter graph with one
# decoding and one filtering thread. See bench/README.md.
#
#   bash bench/run.sh                 full run: 60 s of a 70 s 1080p30 clip at 480 px
#   bash bench/run.sh --runs 5        more runs per side (default 3)
#   bash bench/run.sh --quick         smoke run on a 12 s 640x360 clip
#   bash bench/run.sh --design-limit  60 s of the 1080p30 clip at 1920 px and 30 fps,
#                                     the largest request; then both slots at once
#                                     and how long vorlo_free blocks (needs ~16 GB)
#
# The clip is made once and kept in $VORLO_BENCH_DIR (default bench/work).
# Exit status: 0 all targets met (or a quick run completed), 3 a target
# missed, 1 a conversion failed or the two GIFs differ in shape, 2 usage.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
work=${VORLO_BENCH_DIR:-$bench_dir/work}
build="$root/build-bench"
host="$build/bench_host"

# The targets, as ratios of the library's figure to the CLI's; the
# design-limit case has its own (see set_mode).
max_wall_ratio=1.05
max_rss_ratio=1.10
max_rss_mib=

runs=3
runs_given=0
quick=0
design_limit=0

usage() {
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
}

parse_args() {
    while [ $# -gt 0 ]; do
        case $1 in
        --quick) quick=1 ;;
        --design-limit) design_limit=1 ;;
        --runs)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            runs=$2 runs_given=1
            shift
            ;;
        --runs=*) runs=${1#--runs=} runs_given=1 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
        esac
        shift
    done
    if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
        echo "run.sh: --runs needs a positive whole number, not '$runs'" >&2
        exit 2
    fi
}

# The clip and the conversion request of each mode. The source filter adds
# moving grain to testsrc2 so that every frame carries fresh detail for the
# decoder and the palette, and the bitrate is capped where ordinary 1080p30
# footage sits, so the decoder is not reading an unrealistic stream.
set_mode() {
    clip_rate=30 gif_width=480 gif_fps=15
    if [ "$quick" = 1 ]; then
        clip_size=640x360 clip_seconds=12
        start_ms=1000 end_ms=11000
    else
        clip_size=1920x1080 clip_seconds=70
        start_ms=5000 end_ms=65000
    fi
    if [ "$design_limit" = 1 ]; then
        # The tool holds every frame of the segment (some 15 GB here); the
        # library decodes twice instead, so it may take longer but must stay
        # within a fixed memory bound.
        gif_width=1920 gif_fps=30
        max_wall_ratio=1.30 max_rss_ratio= max_rss_mib=1024
        [ "$runs_given" = 1 ] || runs=1
    fi
    clip_source="testsrc2=size=$clip_size:rate=$clip_rate,noise=alls=20:allf=t"
    clip="$work/clip-${clip_size}-${clip_rate}fps-${clip_seconds}s-grain20-10M.mp4"
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing_packages() {
    local packages=(build-essential cmake pkg-config ffmpeg time
        libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev)
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        as_root apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    fi
}

build_library_and_host() {
    echo "building libvorlo (Release) in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DVORLO_BUILD_TESTS=OFF -DVORLO_BUILD_TOOLS=OFF >"$work/cmake.log" 2>&1 ||
        { cat "$work/cmake.log" >&2; exit 1; }
    cmake --build "$build" -j "$(nproc)" --target vorlo >>"$work/cmake.log" 2>&1 ||
        { tail -40 "$work/cmake.log" >&2; exit 1; }
    local libdir
    libdir=$(dirname "$(find "$build" -name 'libvorlo.so' -print -quit)")
    cc -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -I "$root/include" \
        "$bench_dir/bench_host.c" -L "$libdir" -lvorlo -Wl,-rpath,"$libdir" -o "$host"
}

make_clip_once() {
    if [ -s "$clip" ]; then
        echo "clip: $clip (cached)"
        return
    fi
    echo "making clip: $clip_seconds s of $clip_size at $clip_rate fps (H.264)"
    local partial="$clip.partial.mp4"
    local started=$SECONDS
    ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "$clip_source" \
        -t "$clip_seconds" -c:v libx264 -preset veryfast -crf 23 -maxrate 10M -bufsize 20M \
        -pix_fmt yuv420p -movflags +faststart -y "$partial"
    mv "$partial" "$clip"
    echo "clip made in $((SECONDS - started)) s"
}

print_machine() {
    local cpu
    cpu=$(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)
    echo "machine:  $(nproc) CPUs, ${cpu:-unknown CPU}, $(uname -sr)"
    echo "ffmpeg:   $(ffmpeg -hide_banner -version | head -1)"
    echo "          $(ffmpeg -hide_banner -version | grep -E '^lib(avcodec|avformat|avfilter) ' | tr -s ' ' | paste -sd ';' -)"
    echo "libvorlo: built against libavcodec $(pkg-config --modversion libavcodec)," \
        "libavformat $(pkg-config --modversion libavformat)," \
        "libavfilter $(pkg-config --modversion libavfilter)"
    echo "clip:     $(ffprobe -v error -select_streams v:0 \
        -show_entries stream=codec_name,width,height,avg_frame_rate,bit_rate \
        -show_entries format=duration -of compact=p=0 "$clip" | paste -sd ' ' -)"
}

# The two commands, as arrays because the filter graph holds ';' and '['.
# -ss before -i seeks back to the keyframe before the start and drops the
# decoded frames before it; -t as an input option then ends the input that
# much later. That is the library's segment: the frames in [start, end).
set_commands() {
    local graph="fps=$gif_fps,scale=$gif_width:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle"
    local ss t
    ss=$(awk -v ms="$start_ms" 'BEGIN {printf "%.3f", ms / 1000}')
    t=$(awk -v a="$start_ms" -v b="$end_ms" 'BEGIN {printf "%.3f", (b - a) / 1000}')
    lib_cmd=("$host" "$clip" "$work/lib.gif" "$start_ms" "$end_ms" "$gif_width" "$gif_fps")
    cli_cmd=(ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -ss "$ss" -t "$t" -i "$clip"
        -filter_threads 1 -filter_complex_threads 1 -lavfi "$graph" -f gif -y "$work/cli.gif")
}

# Runs a command under /usr/bin/time and prints
# "<wall s> <peak RSS KiB> <user+system CPU s>".
# Its own output goes to the log, which is shown if it fails.
measure() {
    local log=$1
    shift
    local timing="$log.time"
    if ! /usr/bin/time -f '%e %M %U %S' -o "$timing" "$@" >"$log" 2>&1; then
        echo "command failed: $*" >&2
        cat "$log" >&2
        exit 1
    fi
    tail -1 "$timing" | awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}'
}

# Reads the clip once so that every run starts with it in the page cache.
warm_page_cache() {
    cat "$clip" >/dev/null
}

run_both_sides() {
    local i
    : >"$work/lib.samples"
    : >"$work/cli.samples"
    # Alternating the two sides spreads any drift of the machine over both.
    for ((i = 1; i <= runs; i++)); do
        local lib cli lib_wall lib_rss lib_cpu cli_wall cli_rss cli_cpu
        lib=$(measure "$work/lib.log" "${lib_cmd[@]}")
        echo "$lib" >>"$work/lib.samples"
        cli=$(measure "$work/cli.log" "${cli_cmd[@]}")
        echo "$cli" >>"$work/cli.samples"
        read -r lib_wall lib_rss lib_cpu <<<"$lib"
        read -r cli_wall cli_rss cli_cpu <<<"$cli"
        printf 'run %d/%d  library %6s s %8s KiB %6s s CPU   ffmpeg CLI %6s s %8s KiB %6s s CPU\n' \
            "$i" "$runs" "$lib_wall" "$lib_rss" "$lib_cpu" "$cli_wall" "$cli_rss" "$cli_cpu"
    done
}

# Median of one column (1 wall, 3 CPU) of a samples file.
median_of() {
    awk -v c="$1" '{print $c}' "$2" | sort -n | awk '{v[NR] = $1}
        END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

max_rss_kib() {
    awk '$2 > m {m = $2} END {print m}' "$1"
}

# Prints "width height frames" of a GIF as FFmpeg reads it back.
gif_shape() {
    ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$1" | tr ',' ' '
}

# Same frames, palette and timing give the same bytes; counting the
# differing bytes (up to 1000) tells a header field apart from other pictures.
describe_byte_difference() {
    local count first
    if cmp -s "$1" "$2"; then
        echo "the two GIFs are byte for byte identical"
        return
    fi
    count=$({ cmp -l "$1" "$2" 2>/dev/null || true; } | head -1000 | wc -l)
    first=$({ cmp "$1" "$2" 2>/dev/null || true; } | awk '{print $5}' | tr -d ,)
    [ "$count" -lt 1000 ] || count="1000 or more"
    echo "the two GIFs differ in $count byte(s), the first at byte ${first:-?} (counting from 1)"
}

check_same_gif_shape() {
    local lib_shape cli_shape
    lib_shape=$(gif_shape "$work/lib.gif")
    cli_shape=$(gif_shape "$work/cli.gif")
    echo "library result: $(cat "$work/lib.log")"
    printf '%-12s %s\n' "GIF" "width height frames bytes"
    printf '%-12s %s %s\n' "library" "$lib_shape" "$(stat -c %s "$work/lib.gif")"
    printf '%-12s %s %s\n' "ffmpeg CLI" "$cli_shape" "$(stat -c %s "$work/cli.gif")"
    describe_byte_difference "$work/lib.gif" "$work/cli.gif"
    if [ "$lib_shape" != "$cli_shape" ]; then
        echo "MISMATCH: the two GIFs differ in size or frame count" >&2
        exit 1
    fi
}

# Prints the verdict line of one target; returns 1 if it is missed.
verdict() {
    local name=$1 lib=$2 cli=$3 limit=$4 unit=$5
    awk -v n="$name" -v l="$lib" -v c="$cli" -v lim="$limit" -v u="$unit" 'BEGIN {
        r = l / c
        ok = r <= lim
        printf "%-20s %10.2f %10.2f %8.3fx   target <= %.2fx  %s\n", n " (" u ")", l, c, r, lim,
            ok ? "PASS" : "FAIL"
        exit ok ? 0 : 1
    }'
}

# The same, for a target on the library's own figure.
absolute_verdict() {
    local name=$1 lib=$2 cli=$3 limit=$4 unit=$5
    awk -v n="$name" -v l="$lib" -v c="$cli" -v lim="$limit" -v u="$unit" 'BEGIN {
        ok = l <= lim
        printf "%-20s %10.2f %10.2f %8.3fx   target <= %d %s  %s\n", n " (" u ")", l, c, l / c, lim, u,
            ok ? "PASS" : "FAIL"
        exit ok ? 0 : 1
    }'
}

# Both slots converting the same request at once: both must finish, and the
# process's peak is what a host with two jobs needs.
run_both_slots() {
    local both wall rss cpu
    echo
    echo "both slots at once: ${lib_cmd[*]} --jobs 2"
    both=$(measure "$work/both.log" "${lib_cmd[@]}" --jobs 2)
    read -r wall rss cpu <<<"$both"
    awk -v w="$wall" -v r="$rss" -v c="$cpu" 'BEGIN {
        printf "both slots: both done in %.2f s, peak RSS %.1f MiB, CPU %.2f s\n", w, r / 1024, c }'
    rm -f "$work/lib.gif.2.gif"
}

# How long vorlo_free blocks when a host gives up on a running job at the
# two moments that take longest: the end of the decode phase and the start
# of the encode phase (FFmpeg computes the palette in one call at the end of
# its input, which no cancel can interrupt).
run_free_latency() {
    local when
    echo
    for when in decode-end encode; do
        "${lib_cmd[@]}" --free-at "$when" 2>&1 | sed 's/^/vorlo_free: /'
    done
}

report() {
    local lib_wall cli_wall lib_rss cli_rss missed=0
    lib_wall=$(median_of 1 "$work/lib.samples")
    cli_wall=$(median_of 1 "$work/cli.samples")
    lib_rss=$(awk -v k="$(max_rss_kib "$work/lib.samples")" 'BEGIN {printf "%.1f", k / 1024}')
    cli_rss=$(awk -v k="$(max_rss_kib "$work/cli.samples")" 'BEGIN {printf "%.1f", k / 1024}')
    echo
    echo "segment ${start_ms}..${end_ms} ms at width $gif_width, $gif_fps fps; $runs runs per side"
    printf '%-20s %10s %10s %9s\n' "" "library" "ffmpeg CLI" "lib/CLI"
    verdict "wall, median" "$lib_wall" "$cli_wall" "$max_wall_ratio" "s" || missed=1
    if [ -n "$max_rss_mib" ]; then
        absolute_verdict "peak RSS, max" "$lib_rss" "$cli_rss" "$max_rss_mib" "MiB" || missed=1
    else
        verdict "peak RSS, max" "$lib_rss" "$cli_rss" "$max_rss_ratio" "MiB" || missed=1
    fi
    awk -v l="$(median_of 3 "$work/lib.samples")" -v c="$(median_of 3 "$work/cli.samples")" \
        'BEGIN {printf "%-20s %10.2f %10.2f %8.3fx   (no target)\n", "CPU, median (s)", l, c, l / c}'
    echo "load average before the runs: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "$quick" = 1 ]; then
        echo "(quick smoke run: 150 small frames are too few for the verdicts to count)"
        return 0
    fi
    return "$missed"
}

main() {
    parse_args "$@"
    set_mode
    mkdir -p "$work"
    install_missing_packages
    build_library_and_host
    make_clip_once
    print_machine
    set_commands
    echo "library:  ${lib_cmd[*]}"
    echo "CLI:      ${cli_cmd[*]}"
    warm_page_cache
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    run_both_sides
    check_same_gif_shape
    local verdicts=0
    report || verdicts=3
    if [ "$design_limit" = 1 ]; then
        run_both_slots
        run_free_latency
    fi
    exit "$verdicts"
}

main "$@"
