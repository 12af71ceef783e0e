#!/usr/bin/env bash
# libvorlo against FFmpeg's command-line tool at its own defaults (its
# decoder and filter threads as it chooses them), running the same filter
# graph on the same cores. See bench/README.md, "Against the tool's
# defaults".
#
#   bash bench/vs_defaults.sh                   every case on 8, 2 and 1 cores
#   bash bench/vs_defaults.sh --cores "8"       only on 8 cores
#   bash bench/vs_defaults.sh --rounds 5        more alternating rounds (default 3)
#   bash bench/vs_defaults.sh --cases "grain uhd"    some of the cases only
#   bash bench/vs_defaults.sh --baseline REV    also time libvorlo built from
#                                               git revision REV (vorlo/REV)
#
# The clips are made once and kept in $VORLO_BENCH_DIR (default bench/work).
# Each case runs vorlo, the tool (and the baseline) in turn, round after
# round, pinned with taskset to the first N CPUs this shell may use, and
# prints the medians and the ratios. Exit status: 0 when every run finished,
# 1 a run failed or the GIFs of one case differ in shape, 2 usage. It never
# judges a figure: a slow or busy machine gives other numbers, not a failure.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
work=${VORLO_BENCH_DIR:-$bench_dir/work}

cores_list="8 2 1"
rounds=3
cases="grain uhd twice pattern"
baseline=

usage() {
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
}

parse_args() {
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || { usage >&2; exit 2; }
        case $1 in
        --cores) cores_list=$2 ;;
        --rounds) rounds=$2 ;;
        --cases) cases=$2 ;;
        --baseline) baseline=$2 ;;
        *) usage >&2; exit 2 ;;
        esac
        shift 2
    done
    if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
        echo "vs_defaults.sh: --rounds needs a positive whole number" >&2
        exit 2
    fi
}

# The clips, by recipe: "name seconds lavfi-source x264-rate-cap". testsrc2
# with moving grain gives every frame fresh detail for the decoder and the
# palette; the caps keep the bitrate where ordinary footage of that size
# sits. libx264 veryfast uses B-frames, as most H.264 files do.
clip_recipe() {
    case $1 in
    grain1080) echo "10 testsrc2=size=1920x1080:rate=30,noise=alls=20:allf=t 10M" ;;
    uhd) echo "8 testsrc2=size=3840x2160:rate=30,noise=alls=8:allf=t 40M" ;;
    pattern1080) echo "20 testsrc2=size=1920x1080:rate=30 8M" ;;
    esac
}

# The cases: "clip start_ms end_ms width fps". 150 frames of 1280x720 would
# hold more than the one-pass budget, so "twice" reads its segment twice.
case_request() {
    case $1 in
    grain) echo "grain1080 0 10000 480 15" ;;
    uhd) echo "uhd 0 8000 480 15" ;;
    twice) echo "grain1080 0 5000 1280 30" ;;
    pattern) echo "pattern1080 0 20000 480 15" ;;
    *) echo "vs_defaults.sh: no case '$1'" >&2; exit 2 ;;
    esac
}

clip_path() {
    echo "$work/$1.mp4"
}

make_clip_once() {
    local name=$1 seconds source cap clip
    read -r seconds source cap <<<"$(clip_recipe "$name")"
    clip=$(clip_path "$name")
    [ -s "$clip" ] && return
    echo "making $name: $seconds s of $source"
    ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "$source" -t "$seconds" \
        -c:v libx264 -preset veryfast -crf 23 -maxrate "$cap" -bufsize "$cap" \
        -pix_fmt yuv420p -movflags +faststart -y "$clip.partial.mp4"
    mv "$clip.partial.mp4" "$clip"
}

# Builds libvorlo from the source tree $1 in $2 and the host against it.
build_host() {
    local src=$1 build=$2
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DVORLO_BUILD_TESTS=OFF -DVORLO_BUILD_TOOLS=OFF >"$build.log" 2>&1 ||
        { cat "$build.log" >&2; exit 1; }
    cmake --build "$build" -j 4 --target vorlo >>"$build.log" 2>&1 ||
        { tail -40 "$build.log" >&2; exit 1; }
    local libdir
    libdir=$(dirname "$(find "$build" -name 'libvorlo.so' -print -quit)")
    cc -std=c99 -O2 -I "$src/include" "$bench_dir/bench_host.c" -L "$libdir" -lvorlo \
        -Wl,-rpath,"$libdir" -o "$build/bench_host"
}

build_hosts() {
    mkdir -p "$work"
    echo "building libvorlo (Release)"
    build_host "$root" "$work/build-current"
    if [ -n "$baseline" ]; then
        echo "building libvorlo at $baseline"
        rm -rf "$work/baseline-src"
        mkdir -p "$work/baseline-src"
        git -C "$root" archive "$baseline" | tar -x -C "$work/baseline-src"
        build_host "$work/baseline-src" "$work/build-baseline"
    fi
}

# The first $1 CPUs of those this shell may run on, as a taskset list.
first_cpus() {
    local allowed
    allowed=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
    echo "$allowed" | tr ',' '\n' | awk -F- '{b = $2 == "" ? $1 : $2; for (i = $1; i <= b; i++) print i}' |
        head -n "$1" | paste -sd, -
}

# Runs a command and prints "<wall s> <peak RSS KiB>".
measure() {
    local log=$1
    shift
    if ! /usr/bin/time -f '%e %M' -o "$log.time" "$@" >"$log" 2>&1; then
        echo "failed: $*" >&2
        cat "$log" >&2
        exit 1
    fi
    tail -1 "$log.time"
}

median() {
    sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

gif_shape() {
    ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$1"
}

# One case on one set of CPUs: the sides in turn, round after round.
run_case() {
    local name=$1 cores=$2 clip start end width fps cpus
    read -r clip start end width fps <<<"$(case_request "$name")"
    cpus=$(first_cpus "$cores")
    local in graph ss t
    in=$(clip_path "$clip")
    graph="fps=$fps,scale=$width:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle"
    ss=$(awk -v ms="$start" 'BEGIN {printf "%.3f", ms / 1000}')
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", (b - a) / 1000}')
    local sides=(vorlo tool) side i
    [ -n "$baseline" ] && sides+=(baseline)
    for side in "${sides[@]}"; do : >"$work/$side.samples"; done
    cat "$in" >/dev/null
    for ((i = 1; i <= rounds; i++)); do
        for side in "${sides[@]}"; do
            local cmd
            case $side in
            vorlo) cmd=("$work/build-current/bench_host" "$in" "$work/vorlo.gif" "$start" "$end" "$width" "$fps") ;;
            baseline) cmd=("$work/build-baseline/bench_host" "$in" "$work/baseline.gif" "$start" "$end" "$width" "$fps") ;;
            tool) cmd=(ffmpeg -hide_banner -loglevel error -nostdin -ss "$ss" -t "$t" -i "$in"
                -lavfi "$graph" -f gif -y "$work/tool.gif") ;;
            esac
            measure "$work/$side.log" taskset -c "$cpus" "${cmd[@]}" >>"$work/$side.samples"
        done
    done
    if [ "$(gif_shape "$work/vorlo.gif")" != "$(gif_shape "$work/tool.gif")" ]; then
        echo "MISMATCH in $name: vorlo $(gif_shape "$work/vorlo.gif"), tool $(gif_shape "$work/tool.gif")" >&2
        exit 1
    fi
    local vw tw vm tm bw=- same=-
    vw=$(awk '{print $1}' "$work/vorlo.samples" | median)
    tw=$(awk '{print $1}' "$work/tool.samples" | median)
    vm=$(awk '{print $2 / 1024}' "$work/vorlo.samples" | median)
    tm=$(awk '{print $2 / 1024}' "$work/tool.samples" | median)
    if [ -n "$baseline" ]; then
        bw=$(awk '{print $1}' "$work/baseline.samples" | median)
        cmp -s "$work/vorlo.gif" "$work/baseline.gif" && same=yes || same=NO
    fi
    awk -v n="$name" -v c="$cores" -v vw="$vw" -v tw="$tw" -v vm="$vm" -v tm="$tm" -v bw="$bw" \
        -v same="$same" 'BEGIN {
        base = bw == "-" ? "       -       -" : sprintf("%8.2f %7.2fx", bw, vw / bw)
        printf "%-8s %5s %8.2f %8.2f %7.2fx %8.0f %8.0f %7.2fx %s %5s\n",
            n, c, vw, tw, vw / tw, vm, tm, vm / tm, base, same }'
}

main() {
    parse_args "$@"
    build_hosts
    local name clip
    for name in $cases; do
        read -r clip _ <<<"$(case_request "$name")"
        make_clip_once "$clip"
    done
    echo "machine: $(nproc) CPUs here, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "ffmpeg:  $(ffmpeg -hide_banner -version | head -1)"
    echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); medians of $rounds alternating rounds"
    echo
    printf '%-8s %5s %8s %8s %8s %8s %8s %8s %8s %8s %5s\n' case cores "vorlo s" "tool s" ratio \
        "vorlo MiB" "tool MiB" ratio "base s" "vs base" same
    local cores
    for name in $cases; do
        for cores in $cores_list; do
            run_case "$name" "$cores"
        done
    done
    echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

main "$@"
