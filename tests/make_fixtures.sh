#!/usr/bin/env bash
# Writes the media fixtures of the test suite into OUTDIR with FFmpeg's own
# encoders and muxers. Nothing is downloaded; the pictures and tones come
# from lavfi sources, and every run writes the same bytes. A stamp in OUTDIR
# records this script and the ffmpeg build that wrote the set; while both
# match and every file is there, the script does nothing.
#
#   bash tests/make_fixtures.sh OUTDIR
#
# The file names are used by the tests; keep them stable. Unless said
# otherwise a video is testsrc2 (a moving pattern) in MPEG-4 part 2 with a
# keyframe every second, and has no audio. The properties listed for a file
# are checked with ffprobe once it is written; a fixture that does not come
# out as described fails the script. Besides the fixtures, OUTDIR holds
# .stamp and .lock.
#
#   pattern.mkv          320x240, 25 fps, 4.0 s, 100 frames
#   pattern.mp4          the same pattern in MP4
#   pattern.avi          the same pattern in AVI
#   short.mkv            320x180, 25 fps, 3.0 s
#   bframes.mp4          H.264 with B-frames, 320x240, 25 fps, 4.0 s: packets
#                        come in decode order, their pts are not monotonic
#   h264_bframes.avi     H.264 with B-frames in AVI, 320x240, 25 fps, 4.0 s:
#                        packets have dts only, so every decoded frame has
#                        pts N/A. best_effort_timestamp (time base 1/25) is 2
#                        for the first frame, as the decoder holds two frames
#                        back, and counts up to 99; the last two frames,
#                        drained at the end, have none at all
#   av.mkv               video 320x240 25 fps + AAC audio, 4.0 s; stream 0 is
#                        the video, stream 1 the audio
#   av_25fps.mp4         the same in MP4; the video's avg_frame_rate is 25/1
#   audio_only.m4a       AAC audio only, 3.0 s, no video stream
#   audio_only.wav       PCM audio only, 3.0 s, no video stream
#   cover.mp3            MP3 audio, 3.0 s, with a 320x240 MJPEG cover: a video
#                        stream with the attached_pic disposition and one
#                        packet, which has no pts; the file's start_time is
#                        0.025 s, the MP3 encoder's delay
#   two_video.mkv        two video streams, 4.0 s: stream 0 is 320x240
#                        testsrc2, stream 1 is 160x90 SMPTE bars
#   long_audio.mkv       video 320x240 for 2.0 s, audio for 5.0 s: the file
#                        lasts 5.0 s, its last 3 s have no video
#   video_ends_early.mkv the same as long_audio.mkv
#   sar0.mkv             FFV1, 320x240, 25 fps, 4.0 s, sample aspect ratio
#                        unknown (0/1) in the stream and in decoded frames
#   sar43.mkv            240x240 stored, sample aspect ratio 4:3 (display
#                        aspect 4:3), 25 fps, 4.0 s
#   rot90.mp4            320x180 stored, 25 fps, 2.0 s, with a display matrix
#                        turning it a quarter counter-clockwise (ffprobe's
#                        rotation 90): shown upright as 180x320
#   rot180.mp4           the same clip with rotation 180: shown upside down
#                        from how it is stored
#   rot90_sar.mp4        240x180 stored with 4:3 pixels (shown 320x180),
#                        rotation 90: shown upright as 180x320
#   anamorphic.mpg       MPEG-2 in MPEG-PS, 720x480 stored with 32:27 pixels
#                        (a 16:9 DVD picture), 25 fps, 2.0 s
#   pattern_at1s.bgra    FFmpeg's own decode of pattern.mp4 at 1.0 s, scaled
#                        to 160x120, raw BGRA
#   rot90_at1s.bgra      the same of rot90.mp4, upright as FFmpeg's tool turns
#                        it by default, scaled to 90x160
#   rot180_at1s.bgra     the same of rot180.mp4 at 160x90
#   rot90_sar_at1s.bgra  the same of rot90_sar.mp4 at 90x160
#   anamorphic_at1s.bgra the same of anamorphic.mpg at 160x90
#   hdr_hlg.mp4          HEVC 10-bit 4:2:0, BT.2020 primaries, HLG
#                        (arib-std-b67) transfer, 320x64, 25 fps, 1.0 s: five
#                        flat 64x64 patches, in RGB (200,40,40) (40,160,60)
#                        (50,60,190) (128,128,128) (235,235,235) as BT.709
#                        standard range shows them, mapped with zscale so that
#                        its white is HDR reference white (203 cd/m2). Where
#                        the tool has no zscale, the same patches are stored
#                        as they are and only tagged with the HDR transfer
#   hdr_pq.mp4           the same with the PQ (smpte2084) transfer
#   bt2020_sdr10.mp4     the five patches in BT.2020 primaries with the
#                        standard-range bt2020-10 transfer, HEVC 10-bit 4:2:0,
#                        320x64, 1.0 s; converted with zscale where the tool
#                        has it, else only tagged so
#   bt2020_sdr8.mp4      the same in 8-bit H.264 with the bt709 transfer
#   hdr_pq_rot90.mp4     hdr_pq.mp4 with rotation 90: shown upright as 64x320,
#                        the first patch at the bottom
#   interlaced_tff.ts    MPEG-2 in MPEG-TS, 1920x1080 interlaced at 25 frames
#                        (50 fields) a second, 0.4 s, every frame flagged
#                        interlaced, top field first: a white box on black,
#                        its left edge at x = 224 + 24 k in field k, so that
#                        frame k's first field has it at 224 + 48 k and its
#                        second field 24 px further
#   interlaced_bff.ts    the same, bottom field first
#   wide_4000x16.mkv     FFV1, 4000x16, 25 fps, 1.0 s
#   wide_4000x16.mp4     H.264, 4000x16, 25 fps, 1.0 s
#   tall_16x4000.mkv     FFV1, 16x4000, 25 fps, 1.0 s
#   stripes_sar.mp4      H.264 4:2:0 (lossless), 1440x1080 stored with 4:3
#                        pixels (shown 1920x1080), 25 fps, 0.2 s: vertical
#                        stripes, red (230,40,20) and blue (30,40,220), 16
#                        shown pixels a pair
#   stripes_sar_rot90.mp4 the same clip with rotation 90: shown upright as
#                        1080x1920, its stripes across
#   stripes_sar_at0s.bgra FFmpeg's own decode of stripes_sar.mp4's first
#                        frame as a player shows it: its colour brought to
#                        every pixel, then scaled in RGB to 480x270
#   stripes_sar_rot90_at0s.bgra the same of stripes_sar_rot90.mp4, upright at
#                        270x480
#   index.mkv            160x32, 25 fps, 4.0 s, 100 frames; frame N shows its
#                        number in binary: ten 16-pixel columns, column b
#                        white when bit b of N is set, else black
#   index.ts             the same in MPEG-TS, whose timestamps start at 1.4 s
#   vfr.webm             VP8, the index pattern at 10 fps for 8.0 s, written
#                        only when the picture changes, as screen recorders
#                        do: frames 0-20 (0.0-2.0 s), then 60-79 (6.0-7.9 s);
#                        frame 20 stays on screen from 2.0 s to 6.0 s
#   ts_offset.ts         MPEG-TS, 320x240, 25 fps, 4.0 s; timestamps start an
#                        hour in (format start_time about 3601.4 s)
#   ts_long_gop.ts       MPEG-TS, H.264 160x120, 25 fps, 20.0 s, a keyframe
#                        only every 10 s, timestamps an hour in: a seek by
#                        timestamp lands far past the keyframe it needs
#   long.mkv             160x120, 10 fps, 70.0 s, cheap to decode
#   slow.mkv             1280x720, 30 fps, 60.0 s, about 43 MB: a 2 s clip
#                        repeated by stream copy, so it is cheap to write but
#                        takes seconds to decode and convert
#   seek_fails.mp4       the pattern in MP4, index at the front, with a
#                        sync-sample table that names no frame: no packet is
#                        a keyframe, so av_seek_frame() fails for every target
#                        (0 included) and leaves the demuxer at the end of
#                        the file; read from the start, all 100 frames decode
#   seek_fails.mkv       seek_fails.mp4 copied into Matroska: no Cues and no
#                        block marked as a keyframe (the MPEG-4 parser still
#                        flags the I-frames' packets); av_seek_frame() fails
#                        for every target and leaves the demuxer just past
#                        the first I-frame after the target
#   many_streams.mkv     900 streams: one video (160x120, 1 s) then 899 PCM
#                        audio streams of 0.2 s
#   truncated.mp4        the pattern in MP4, index at the front, cut to half
#                        its bytes: it opens, and its data stops half way
#   truncated.mkv        pattern.mkv cut to half its bytes
#   corrupt_middle.mkv   pattern.mkv with 16 KiB in the middle overwritten by
#                        unrelated bytes
#   live.webm            VP8, 160x120, 25 fps, 3.0 s, written as a live stream
#                        to a pipe: no duration in the container or the stream
#   piped.mkv            the pattern, 160x120, 25 fps, 3.0 s, in Matroska
#                        written to a pipe: no duration, no Cues
#   ponly.mp4            H.264 without B-frames, 320x240, 25 fps, 3.0 s, grainy:
#                        every frame after the first is a P-frame
#   hevc10.mkv           HEVC Main 10 (yuv420p10le), 320x240, 25 fps, 2.0 s
#   vp9.webm             VP9, 320x240, 25 fps, 2.0 s
#   av1.mkv              AV1 (libaom), 320x240, 25 fps, 2.0 s; written only
#                        where the build has the libaom-av1 encoder
#   mbaff_progressive.mkv H.264 coded as interlaced (MBAFF) with B-frames,
#                        320x240, 25 fps, 2.0 s, a moving pattern, in a
#                        Matroska file that states it progressive, as a
#                        remux of an interlaced recording often does
#   mbaff_tt.mkv         the same stream stated top field first
#   bframes_20fps.mkv    H.264 with B-frames, 320x240, 20 fps, 4.0 s
#   raw.h264             raw H.264 elementary stream, 160x120, 25 fps, 3.0 s:
#                        no container, and its packets carry no timestamps
#   header_bomb.png      a 16x16 PNG whose header claims 16000x16000 pixels
#                        (its IHDR rewritten, CRC and all): decoding it as
#                        claimed would take a gigabyte
#   many_video.mkv       990 H.264 video streams of 64x48, 1 s, one stream
#                        copied: FFmpeg's probing opens a decoder for each
#   tall.mkv             32x2048 pictures, 25 fps, 1.0 s: at width 480 the
#                        GIF would be 480x30720, at 1920 past 65535 rows
#   not_media.txt        a few lines of text
#   empty.bin            zero bytes
#   index_25fps.avi      the index pattern in AVI at 25 fps, 6.0 s: the time
#                        base is one frame (1/25)
#   index_2997fps.avi    the same at 30000/1001 fps (time base 1001/30000)
#   index_15fps.avi      the same at 15 fps (time base 1/15)
#   index_25fps.mkv      index_25fps.avi copied into Matroska (time base
#                        1/1000), and the same for the other two rates:
#   index_2997fps.mkv    the same stream on a millisecond time base
#   index_15fps.mkv
#   cover.m4a            AAC audio, 3.0 s, with a 320x240 MJPEG cover (an
#                        attached_pic stream); written only where the MP4
#                        muxer writes cover art
#   cover.flac           FLAC audio, 3.0 s, with the same cover
#   two_default.mp4      two video streams, 4.0 s: stream 0 is 160x90 SMPTE
#                        bars, stream 1 the 320x240 pattern and the only one
#                        marked default
#   thumb_first.mkv      stream 0 a 160x90 MJPEG thumbnail of one frame,
#                        stream 1 the 320x240 pattern, 4.0 s; only the
#                        thumbnail marked default, as FFmpeg's tool marks the
#                        first stream of a kind
#   alpha.webm           VP9 with alpha (alpha_mode=1), 160x120, 10 fps,
#                        2.0 s: the left half transparent, the right opaque red
#   alpha_vp8.webm       the same in VP8 (alpha_mode=1)
#   still.png            one 160x120 picture of the pattern
#   ts_jump.ts           two MPEG-TS files joined byte for byte: the index
#                        pattern at 25 fps, frames 0-74 (3.0 s), then frames
#                        75-149 whose timestamps jump 100 s ahead; played
#                        through, 6.0 s
#   ts_reset.ts          the same, the second file's timestamps starting
#                        over where the first one's did
#   ts_gap.ts            the same, the second file's timestamps from 5 s after
#                        the first one's start: a gap of 2 s, under FFmpeg's
#                        10 s threshold, which players keep; 8.0 s
#   vob_pair.vob         the same frames as two MPEG-2 DVD VOBs joined, each
#                        starting its timestamps at its own start
#   understated.mkv      the index pattern at 25 fps for 10.0 s (250 frames) in
#                        Matroska whose Duration states 4.0 s, as a recorder
#                        that wrote it early leaves it
#   photo_plain.jpg      one 320x240 JPEG picture, red with a blue band over
#                        its top 60 rows, without EXIF data
#   photo_exif6.jpg      the same picture with an EXIF Orientation of 6 (turn
#                        90 degrees clockwise to show): shown 240x320, the
#                        band on the right
#   photo_exif8.jpg      the same with Orientation 8 (turn 90 degrees
#                        counter-clockwise): the band on the left
#   photo_exif3.jpg      the same with Orientation 3 (half a turn): shown
#                        320x240, the band at the bottom
#   photo_wide_exif6.jpg a 4000x16 JPEG picture with Orientation 6: shown
#                        16x4000
#   anim.webp            animated WebP, 160x120, 10 fps, 1.0 s; written only
#                        where the build has the libwebp_anim encoder
set -Eeuo pipefail

fixtures=(
    pattern.mkv pattern.mp4 pattern.avi short.mkv bframes.mp4 h264_bframes.avi
    av.mkv av_25fps.mp4 audio_only.m4a audio_only.wav cover.mp3 two_video.mkv
    long_audio.mkv video_ends_early.mkv sar0.mkv sar43.mkv rot90.mp4 rot180.mp4 rot90_sar.mp4
    anamorphic.mpg pattern_at1s.bgra rot90_at1s.bgra rot180_at1s.bgra rot90_sar_at1s.bgra
    anamorphic_at1s.bgra hdr_hlg.mp4 hdr_pq.mp4 hdr_pq_rot90.mp4 bt2020_sdr10.mp4 bt2020_sdr8.mp4 interlaced_tff.ts interlaced_bff.ts
    wide_4000x16.mkv wide_4000x16.mp4 tall_16x4000.mkv stripes_sar.mp4 stripes_sar_rot90.mp4
    stripes_sar_at0s.bgra stripes_sar_rot90_at0s.bgra index.mkv index.ts vfr.webm ts_offset.ts ts_long_gop.ts long.mkv
    slow.mkv seek_fails.mp4 seek_fails.mkv many_streams.mkv truncated.mp4
    truncated.mkv corrupt_middle.mkv live.webm piped.mkv raw.h264 not_media.txt empty.bin
    index_25fps.avi index_2997fps.avi index_15fps.avi index_25fps.mkv index_2997fps.mkv
    index_15fps.mkv cover.flac two_default.mp4 thumb_first.mkv alpha.webm still.png
    header_bomb.png many_video.mkv tall.mkv ponly.mp4 hevc10.mkv vp9.webm alpha_vp8.webm
    ts_jump.ts ts_reset.ts ts_gap.ts vob_pair.vob understated.mkv photo_plain.jpg photo_exif6.jpg photo_exif8.jpg photo_exif3.jpg photo_wide_exif6.jpg
    mbaff_progressive.mkv mbaff_tt.mkv bframes_20fps.mkv
)
# Written where this FFmpeg can write them; a test of a missing one says so.
optional_fixtures=(cover.m4a anim.webp av1.mkv)

fail() {
    echo "make_fixtures: $*" >&2
    exit 1
}

on_error() { # line caller_line command
    echo "make_fixtures: failed at line $1, called from line $2: $3" >&2
}
trap 'on_error $LINENO "${BASH_LINENO[0]}" "$BASH_COMMAND"' ERR

[ $# -eq 1 ] || {
    echo "usage: $0 OUTDIR" >&2
    exit 2
}
self=$(readlink -f "${BASH_SOURCE[0]}")

command -v ffmpeg >/dev/null || fail "ffmpeg not found"
command -v ffprobe >/dev/null || fail "ffprobe not found"

mkdir -p "$1"
out=$(cd "$1" && pwd)
# Two test runs sharing a build directory must not write the set at once.
exec 9>"$out/.lock"
flock 9

stamp=$({
    cat "$self"
    ffmpeg -hide_banner -version | head -n 1
} | sha256sum | cut -d' ' -f1)

up_to_date() {
    [ "$(cat "$out/.stamp" 2>/dev/null)" = "$stamp" ] || return 1
    local f
    for f in "${fixtures[@]}"; do
        [ -e "$out/$f" ] || return 1
    done
}

if up_to_date; then
    echo "make_fixtures: $out is up to date"
    exit 0
fi

rm -rf "$out/.stamp" "$out"/.work.*
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# --- checking ------------------------------------------------------------

# Format and stream fields of a file as key=value lines, one ffprobe run:
#   f.duration=4.000000  s0.codec_type=video  s0.width=320
#   s0.nb_read_packets=100  s1.disposition.attached_pic=0  types=video,audio
# Extra ffprobe flags (such as -count_frames) may follow the file.
describe() { # file [flag...]
    local file=$1
    shift
    local fields=format=duration,start_time
    fields+=:stream=codec_type,width,height,avg_frame_rate,sample_aspect_ratio
    fields+=,display_aspect_ratio,has_b_frames,nb_read_packets,nb_read_frames
    fields+=:stream_disposition=attached_pic
    # MPEG-TS lists its streams a second time under their program.
    ffprobe -v error -count_packets "$@" -show_entries "$fields" -of flat "$file" |
        grep -v '^programs\.' | sed 's/^streams\.stream\./s/; s/^format\./f./; s/"//g' |
        awk -F= '{ print } $1 ~ /^s[0-9]+\.codec_type$/ { types = types sep $2; sep = "," }
                 END { print "types=" types }'
}

# Checks fields of a file: key=value must match exactly, key~value within
# 0.05. Arguments starting with '-' are ffprobe options, -name=value for an
# option with a value.
check() { # file (key=value | key~value | -flag | -name=value)...
    local file=$1 flags=() wanted=() s
    shift
    for s; do
        case $s in
        -*=*) flags+=("${s%%=*}" "${s#*=}") ;;
        -*) flags+=("$s") ;;
        *) wanted+=("$s") ;;
        esac
    done
    local info key op want got
    info=$(describe "$file" "${flags[@]}")
    for s in "${wanted[@]}"; do
        key=${s%%[=~]*}
        op=${s:${#key}:1}
        want=${s:${#key}+1}
        got=$(awk -F= -v k="$key" '$1 == k { print substr($0, length(k) + 2); exit }' <<<"$info")
        if [ "$op" = "~" ]; then
            awk -v a="$got" -v w="$want" \
                'BEGIN { d = a - w; exit !(a != "" && d <= 0.05 && -d <= 0.05) }' ||
                fail "$file: $key is '$got', want $want +- 0.05"
        else
            [ "$got" = "$want" ] || fail "$file: $key is '$got', want '$want'"
        fi
    done
}

# ffprobe -read_intervals seeks with avformat_seek_file() on no stream in
# particular, which for a positive target comes down to av_seek_frame(ic,
# video, ts, AVSEEK_FLAG_BACKWARD); ffprobe exits with an error when it fails.
seeks_to() { # file seconds
    ffprobe -v quiet -read_intervals "$2%+#1" -show_entries packet=pts "$1" >/dev/null
}

# --- writing -------------------------------------------------------------

# Output options for files that come out byte for byte the same on every
# machine: no version strings, dates or random UIDs, and a fixed number of
# encoder threads, as the encoders split their work by it.
exact=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -threads 2)
mpeg4=(-c:v mpeg4 -q:v 4 -g 25)

ff() {
    ffmpeg -nostdin -hide_banner -loglevel error -y "$@"
}

# Whether this FFmpeg's tool has an option. Its help is read whole first:
# grep -q would stop reading it, and under pipefail the tool's broken pipe
# would then read as "no".
tool_has_option() { # name
    local help
    help=$(ffmpeg -hide_banner -h full 2>/dev/null)
    grep -qE -- "^-$1([[:space:]]|\[)" <<<"$help"
}

pattern() { # size rate seconds
    echo "testsrc2=size=$1:rate=$2:duration=$3"
}

tone() { # seconds
    echo "sine=frequency=440:sample_rate=44100:duration=$1"
}

make_patterns() {
    local f
    for f in pattern.mkv pattern.mp4 pattern.avi; do
        ff -f lavfi -i "$(pattern 320x240 25 4)" "${mpeg4[@]}" "${exact[@]}" "$f"
        check $f types=video s0.width=320 s0.height=240 s0.avg_frame_rate=25/1 \
            s0.nb_read_packets=100 f.duration~4
    done
    ff -f lavfi -i "$(pattern 320x180 25 3)" "${mpeg4[@]}" "${exact[@]}" short.mkv
    check short.mkv types=video s0.width=320 s0.height=180 s0.avg_frame_rate=25/1 f.duration~3
}

make_bframes() {
    local x264=(-c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p)
    ff -f lavfi -i "$(pattern 320x240 25 4)" "${x264[@]}" "${exact[@]}" bframes.mp4
    check bframes.mp4 types=video s0.width=320 s0.has_b_frames=2 f.duration~4
    ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 bframes.mp4 |
        awk 'NR > 1 && $1 < last { found = 1 } { last = $1 } END { exit !found }' ||
        fail "bframes.mp4: packets are in presentation order"

    ff -f lavfi -i "$(pattern 320x240 25 4)" "${x264[@]}" "${exact[@]}" h264_bframes.avi
    check h264_bframes.avi types=video s0.width=320 s0.has_b_frames=2 f.duration~4
    # As lines "pts,best_effort_timestamp,pict_type", one a frame. ffprobe
    # before 5.0 calls the frame's pts pkt_pts; the fields are read by name,
    # as their order and side data lines differ between versions.
    local frames
    frames=$(ffprobe -v error -select_streams v -of compact=p=0 \
        -show_entries frame=pts,pkt_pts,best_effort_timestamp,pict_type h264_bframes.avi |
        awk -F'|' '{ split("", v); for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
            "best_effort_timestamp" in v { print ("pts" in v ? v["pts"] : v["pkt_pts"]) "," \
                v["best_effort_timestamp"] "," v["pict_type"] }')
    [ "$(wc -l <<<"$frames")" -eq 100 ] || fail "h264_bframes.avi: not 100 frames"
    if cut -d, -f1 <<<"$frames" | grep -qv N/A; then
        fail "h264_bframes.avi: a frame has a pts"
    fi
    [ "$(head -n 1 <<<"$frames" | cut -d, -f2)" = 2 ] ||
        fail "h264_bframes.avi: first best_effort_timestamp is not 2"
    if head -n -2 <<<"$frames" | cut -d, -f2 | grep -q N/A; then
        fail "h264_bframes.avi: a frame before the last two has no best_effort_timestamp"
    fi
    cut -d, -f3 <<<"$frames" | grep -q B || fail "h264_bframes.avi: no B-frames"
}

make_audio() {
    local f
    for f in av.mkv av_25fps.mp4; do
        ff -f lavfi -i "$(pattern 320x240 25 4)" -f lavfi -i "$(tone 4)" -map 0:v -map 1:a \
            "${mpeg4[@]}" -c:a aac "${exact[@]}" "$f"
        check $f types=video,audio s0.width=320 f.duration~4
    done
    check av_25fps.mp4 s0.avg_frame_rate=25/1

    ff -f lavfi -i "$(tone 3)" -c:a aac "${exact[@]}" audio_only.m4a
    ff -f lavfi -i "$(tone 3)" -c:a pcm_s16le "${exact[@]}" audio_only.wav
    check audio_only.m4a types=audio f.duration~3
    check audio_only.wav types=audio f.duration~3

    # The cover is a still image of its own: FFmpeg 7's tool ends the whole
    # output once -frames:v 1 is reached, which would cut the audio to 1 s.
    ff -f lavfi -i "$(pattern 320x240 1 1)" -frames:v 1 -c:v mjpeg "${exact[@]}" mp3_cover.jpg
    ff -f lavfi -i "$(tone 3)" -i mp3_cover.jpg -map 0:a -map 1:v \
        -c:a libmp3lame -c:v copy -disposition:v attached_pic -id3v2_version 3 \
        "${exact[@]}" cover.mp3
    rm -f mp3_cover.jpg
    check cover.mp3 types=audio,video s1.disposition.attached_pic=1 s1.width=320 \
        s1.nb_read_packets=1 f.start_time~0.025 f.duration~3
    [ "$(ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 cover.mp3)" \
        = N/A ] || fail "cover.mp3: the picture has a pts"

    ff -f lavfi -i "$(pattern 320x240 25 2)" -f lavfi -i "$(tone 5)" -map 0:v -map 1:a \
        "${mpeg4[@]}" -c:a aac "${exact[@]}" long_audio.mkv
    check long_audio.mkv types=video,audio s0.nb_read_packets=50 f.duration~5
    cp long_audio.mkv video_ends_early.mkv
}

make_stream_layouts() {
    ff -f lavfi -i "$(pattern 320x240 25 4)" \
        -f lavfi -i "smptebars=size=160x90:rate=25:duration=4" -map 0:v -map 1:v \
        "${mpeg4[@]}" "${exact[@]}" two_video.mkv
    check two_video.mkv types=video,video s0.width=320 s0.height=240 s1.width=160 s1.height=90

    # One tone copied into 899 streams: copying costs nothing per stream,
    # encoding would start 899 encoders. Demuxers refuse more than 1000.
    ff -f lavfi -i "sine=duration=0.2:sample_rate=8000" -c:a pcm_s16le "${exact[@]}" tone.wav
    local maps=(-map 0:v) i
    for ((i = 0; i < 899; i++)); do
        maps+=(-map 1:a)
    done
    ff -f lavfi -i "$(pattern 160x120 10 1)" -i tone.wav "${maps[@]}" "${mpeg4[@]}" -c:a copy \
        "${exact[@]}" many_streams.mkv
    rm tone.wav
    check many_streams.mkv s0.codec_type=video s899.codec_type=audio s900.codec_type=
}

make_bombs() {
    ff -f lavfi -i "color=c=red:size=16x16" -frames:v 1 "${exact[@]}" small.png
    python3 - small.png header_bomb.png <<'PY'
import struct, sys, zlib
png = bytearray(open(sys.argv[1], "rb").read())
png[16:24] = struct.pack(">II", 16000, 16000)
png[29:33] = struct.pack(">I", zlib.crc32(bytes(png[12:29])))
open(sys.argv[2], "wb").write(png)
PY
    rm small.png
    # Read from the bytes: ffprobe would decode the picture as claimed.
    [ "$(od -An -tx1 -j16 -N8 header_bomb.png | tr -d ' \n')" = 00003e8000003e80 ] ||
        fail "header_bomb.png does not claim 16000x16000"

    ff -f lavfi -i "$(pattern 64x48 25 1)" -c:v libx264 -preset ultrafast -g 25 \
        -pix_fmt yuv420p "${exact[@]}" one.mkv
    local maps=() i
    for ((i = 0; i < 990; i++)); do
        maps+=(-map 0:v)
    done
    ff -i one.mkv "${maps[@]}" -c copy "${exact[@]}" many_video.mkv
    rm one.mkv
    # Not checked with ffprobe, whose probing takes 1.5 GB for this file.

    ff -f lavfi -i "$(pattern 32x2048 25 1)" "${mpeg4[@]}" "${exact[@]}" tall.mkv
    check tall.mkv s0.width=32 s0.height=2048
}

make_aspect_ratios() {
    # MPEG-4 part 2 always stores an aspect ratio (1:1 when none is set);
    # FFV1 stores none, so the stream's ratio stays 0/1.
    ff -f lavfi -i "$(pattern 320x240 25 4)" -vf setsar=0 -c:v ffv1 "${exact[@]}" sar0.mkv
    check sar0.mkv types=video s0.width=320 s0.sample_aspect_ratio=N/A f.duration~4
    [ "$(ffprobe -v error -read_intervals %+#1 -show_entries frame=sample_aspect_ratio \
        -of csv=p=0 sar0.mkv)" = N/A ] || fail "sar0.mkv: decoded frames have an aspect ratio"

    ff -f lavfi -i "$(pattern 240x240 25 4)" -vf setsar=4/3 "${mpeg4[@]}" "${exact[@]}" sar43.mkv
    check sar43.mkv types=video s0.width=240 s0.height=240 s0.sample_aspect_ratio=4:3 \
        s0.display_aspect_ratio=4:3 f.duration~4
}

# Copies a clip with a display rotation of N degrees counter-clockwise, as
# ffprobe reports it. Newer tools take -display_rotation; FFmpeg 5.1's MP4
# muxer writes the same matrix from the rotate tag.
rotated() { # source degrees target
    if tool_has_option display_rotation; then
        ff -display_rotation "$2" -i "$1" -c copy "${exact[@]}" "$3"
    else
        ff -i "$1" -c copy -metadata:s:v:0 rotate="$2" "${exact[@]}" "$3"
    fi
    # The stream's side data, as every ffprobe version prints it in its flat
    # form (older ones know no stream_side_data section).
    local got
    got=$(ffprobe -v error -select_streams v -show_streams -of flat "$3" |
        sed -n 's/^streams\.stream\.0\.side_data_list\.side_data\.[0-9]*\.rotation=//p' |
        head -n 1)
    [ "$got" = "$2" ] || [ "$got" = "$(($2 - 360))" ] || fail "$3: rotation is '$got', want $2"
}

# FFmpeg's own decode of a clip at 1.0 s, turned upright as its tool does by
# default and scaled to the given size.
reference_frame() { # source size target
    ff -ss 1 -i "$1" -frames:v 1 -vf "scale=$2:flags=lanczos" -pix_fmt bgra -f rawvideo "$3"
    local w=${2%x*} h=${2#*x}
    [ "$(stat -c %s "$3")" -eq $((w * h * 4)) ] || fail "$3 is not one ${2} picture"
}

make_display_shapes() {
    ff -f lavfi -i "$(pattern 320x180 25 2)" "${mpeg4[@]}" "${exact[@]}" upright.mp4
    rotated upright.mp4 90 rot90.mp4
    rotated upright.mp4 180 rot180.mp4
    ff -f lavfi -i "$(pattern 240x180 25 2)" -vf setsar=4/3 "${mpeg4[@]}" "${exact[@]}" \
        upright_sar.mp4
    rotated upright_sar.mp4 90 rot90_sar.mp4
    rm upright.mp4 upright_sar.mp4
    check rot90.mp4 types=video s0.width=320 s0.height=180 f.duration~2
    check rot90_sar.mp4 types=video s0.width=240 s0.sample_aspect_ratio=4:3 f.duration~2
    ff -f lavfi -i "$(pattern 720x480 25 2)" -vf setsar=32/27 -c:v mpeg2video -q:v 4 -g 25 \
        "${exact[@]}" anamorphic.mpg
    check anamorphic.mpg types=video s0.width=720 s0.height=480 s0.sample_aspect_ratio=32:27 \
        s0.display_aspect_ratio=16:9 f.duration~2
}

# Needs pattern.mp4 and the clips of make_display_shapes.
make_reference_frames() {
    reference_frame pattern.mp4 160x120 pattern_at1s.bgra
    reference_frame rot90.mp4 90x160 rot90_at1s.bgra
    reference_frame rot180.mp4 160x90 rot180_at1s.bgra
    reference_frame rot90_sar.mp4 90x160 rot90_sar_at1s.bgra
    reference_frame anamorphic.mpg 160x90 anamorphic_at1s.bgra
}

# Whether this FFmpeg has a filter.
tool_has_filter() { # name
    local list
    list=$(ffmpeg -hide_banner -filters 2>/dev/null)
    grep -qE "^ [A-Z.]+ +$1 " <<<"$list"
}

# Five flat patches side by side, 320x64, in planar RGB.
colour_patches() {
    local patch=() c i=0
    for c in C82828 28A03C 323CBE 808080 EBEBEB; do
        patch+=("color=c=0x$c:s=64x64:r=25:d=1[p$i]")
        i=$((i + 1))
    done
    (
        IFS=';'
        echo "${patch[*]};[p0][p1][p2][p3][p4]hstack=5,format=gbrp"
    )
}

# Five flat patches in 10-bit HEVC with an HDR transfer (arib-std-b67 or
# smpte2084). Where the tool lacks zscale, the patches' standard-range
# values are stored as they are, tagged with the transfer.
hdr_patches() { # transfer target
    local src
    src=$(colour_patches)
    # Stored with the BT.2020 matrix the stream is tagged with, which is how
    # FFmpeg's scale reads it back.
    local to_hdr=scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le
    if tool_has_filter zscale; then
        to_hdr="zscale=tin=bt709:pin=bt709:min=gbr:rin=full:t=linear:p=bt709:m=gbr:r=full"
        to_hdr+=":npl=203,format=gbrpf32le,zscale=tin=linear:pin=bt709:min=gbr:rin=full"
        to_hdr+=":t=$1:p=bt2020:m=bt2020nc:r=tv:npl=203,format=yuv420p10le"
    fi
    ff -f lavfi -i "$src" -vf "$to_hdr" -c:v libx265 -preset ultrafast -crf 12 \
        -x265-params log-level=error -color_primaries bt2020 -color_trc "$1" \
        -colorspace bt2020nc -color_range tv "${exact[@]}" "$2"
    check "$2" types=video s0.width=320 s0.height=64 f.duration~1
    [ "$(ffprobe -v error -select_streams v -show_entries stream=pix_fmt,color_transfer \
        -of csv=p=0 "$2")" = "yuv420p10le,$1" ] || fail "$2: not 10-bit $1"
}

# The five patches in BT.2020 primaries with a standard-range transfer
# (bt2020-10 or bt709), as cameras and phones set to BT.2020 record them.
# Where the tool lacks zscale, the patches are only tagged.
wide_gamut_patches() { # transfer pixel-format target encoder-option...
    local trc=$1 format=$2 target=$3
    shift 3
    local zscale_trc=709
    [ "$trc" = bt709 ] || zscale_trc=2020_10
    local to_wide=scale=out_color_matrix=bt2020:out_range=tv,format=$format
    if tool_has_filter zscale; then
        to_wide="zscale=tin=709:pin=709:min=gbr:rin=full:t=$zscale_trc:p=2020:m=2020_ncl:r=tv"
        to_wide+=",format=$format"
    fi
    ff -f lavfi -i "$(colour_patches)" -vf "$to_wide" "$@" -color_primaries bt2020 \
        -color_trc "$trc" -colorspace bt2020nc -color_range tv "${exact[@]}" "$target"
    check "$target" types=video s0.width=320 s0.height=64 f.duration~1
    # ffprobe lists the transfer before the primaries.
    [ "$(ffprobe -v error -select_streams v -show_entries stream=pix_fmt,color_transfer,color_primaries \
        -of csv=p=0 "$target")" = "$format,$trc,bt2020" ] || fail "$target: not $format, $trc, bt2020"
}

# A white box moving 24 px a field, woven into interlaced frames of two
# fields each, flagged with their field order (top or bottom).
interlaced_box() { # top|bottom target
    local field=tff top=1
    if [ "$1" = bottom ]; then
        field=bff top=0
    fi
    # Before FFmpeg 9 the tool's -top sets the order the encoder writes
    # (without it, it writes bottom field first); FFmpeg 9 removed it and
    # takes the order from the frames, as setfield marks them.
    local field_order=()
    if tool_has_option top; then
        field_order=(-top "$top")
    fi
    ff -f lavfi -i "color=c=black:s=1920x1080:r=50:d=0.4[bg];color=c=white:s=400x1080:r=50:d=0.4[box];[bg][box]overlay=x='200+24*n':shortest=1,tinterlace=interleave_$1,setfield=$field" \
        -c:v mpeg2video -q:v 2 "${field_order[@]}" -g 12 -pix_fmt yuv420p "${exact[@]}" \
        -flags:v +bitexact+ilme+ildct "$2"
    check "$2" types=video s0.width=1920 s0.height=1080 s0.avg_frame_rate=25/1 f.duration~0.4
    local flags
    flags=$(ffprobe -v error -read_intervals %+#3 -show_entries frame=interlaced_frame,top_field_first \
        -of csv=p=0 "$2" | awk -F, 'NF >= 2 { print $1 "," $2 }' | sort -u)
    [ "$flags" = "1,$top" ] || fail "$2: frames are not flagged interlaced, $field ($flags)"
}

# FFmpeg's own decode of a clip's first frame as a player shows it: turned
# upright, its colour brought to every pixel (4:4:4 RGB), then scaled in
# RGB to the given size.
player_frame() { # source size target
    ff -i "$1" -frames:v 1 -vf "scale=flags=lanczos+full_chroma_int+accurate_rnd,format=gbrp,scale=$2:flags=lanczos,format=bgra" \
        -f rawvideo "$3"
    local w=${2%x*} h=${2#*x}
    [ "$(stat -c %s "$3")" -eq $((w * h * 4)) ] || fail "$3 is not one ${2} picture"
}

make_picture_signals() {
    hdr_patches arib-std-b67 hdr_hlg.mp4
    hdr_patches smpte2084 hdr_pq.mp4
    rotated hdr_pq.mp4 90 hdr_pq_rot90.mp4
    wide_gamut_patches bt2020-10 yuv420p10le bt2020_sdr10.mp4 -c:v libx265 -preset ultrafast \
        -crf 12 -x265-params log-level=error
    wide_gamut_patches bt709 yuv420p bt2020_sdr8.mp4 -c:v libx264 -preset ultrafast -crf 12
    interlaced_box top interlaced_tff.ts
    interlaced_box bottom interlaced_bff.ts
}

make_extreme_shapes() {
    ff -f lavfi -i "$(pattern 4000x16 25 1)" -c:v ffv1 "${exact[@]}" wide_4000x16.mkv
    ff -f lavfi -i "$(pattern 4000x16 25 1)" -c:v libx264 -preset veryfast -pix_fmt yuv420p \
        "${exact[@]}" wide_4000x16.mp4
    ff -f lavfi -i "$(pattern 16x4000 25 1)" -c:v ffv1 "${exact[@]}" tall_16x4000.mkv
    check wide_4000x16.mkv types=video s0.width=4000 s0.height=16 f.duration~1
    check wide_4000x16.mp4 types=video s0.width=4000 s0.height=16 f.duration~1
    check tall_16x4000.mkv types=video s0.width=16 s0.height=4000 f.duration~1
}

make_colour_detail() {
    local stripes="if(lt(mod(X,16),8),230,30)"
    ff -f lavfi -i "color=c=black:s=1920x1080:r=25:d=0.2,format=gbrp,geq=r='$stripes':g=40:b='230+30-$stripes-10'" \
        -vf "scale=1440:1080:flags=lanczos,setsar=4/3,format=yuv420p" -c:v libx264 -preset ultrafast \
        -qp 0 "${exact[@]}" stripes_sar.mp4
    check stripes_sar.mp4 types=video s0.width=1440 s0.height=1080 s0.sample_aspect_ratio=4:3 \
        f.duration~0.2
    rotated stripes_sar.mp4 90 stripes_sar_rot90.mp4
    player_frame stripes_sar.mp4 480x270 stripes_sar_at0s.bgra
    player_frame stripes_sar_rot90.mp4 270x480 stripes_sar_rot90_at0s.bgra
}

# Frame N shows N in binary, so a test can tell which frame a GIF shows.
index_pattern() { # rate seconds
    local bit="bitand(floor(N/pow(2,floor(X/16))),1)"
    echo "nullsrc=size=160x32:rate=$1:duration=$2,format=gray,geq=lum='if($bit,235,16)'"
}

make_index_clips() {
    ff -f lavfi -i "$(index_pattern 25 4)" -pix_fmt yuv420p "${mpeg4[@]}" "${exact[@]}" index.mkv
    check index.mkv types=video s0.width=160 s0.height=32 s0.nb_read_packets=100 f.duration~4
    ff -f lavfi -i "$(index_pattern 25 4)" -pix_fmt yuv420p "${mpeg4[@]}" "${exact[@]}" index.ts
    check index.ts types=video s0.nb_read_packets=100 f.start_time~1.4 f.duration~4
    local vfr=(-vsync vfr)
    if tool_has_option fps_mode; then
        vfr=(-fps_mode vfr)
    fi
    ff -f lavfi -i "$(index_pattern 10 8)" -vf "select='lte(n,20)+gte(n,60)'" "${vfr[@]}" \
        -pix_fmt yuv420p -c:v libvpx -b:v 1M -g 1000 "${exact[@]}" vfr.webm
    check vfr.webm types=video s0.width=160 s0.nb_read_packets=41 f.duration~8
    [ "$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 vfr.webm |
        sed -n '21,22p' | tr '\n' ' ')" = "2.000000 6.000000 " ] ||
        fail "vfr.webm: no stretch from 2.0 s to 6.0 s"
}

# Codecs whose decoders FFmpeg runs on several threads, for the tests that
# compare a job on one core with the same job on all of them.
make_threaded_codecs() {
    codec_is() { # file codec pixel-format
        [ "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt \
            -of csv=p=0 "$1")" = "$2,$3" ] || fail "$1: not $2 in $3"
    }
    local grain="$(pattern 320x240 25 3),noise=alls=20:allf=t"
    ff -f lavfi -i "$grain" -c:v libx264 -preset veryfast -bf 0 -g 75 -pix_fmt yuv420p \
        "${exact[@]}" ponly.mp4
    check ponly.mp4 types=video s0.width=320 s0.has_b_frames=0 s0.nb_read_packets=75
    ff -f lavfi -i "$(pattern 320x240 25 2)" -c:v libx265 -preset ultrafast \
        -x265-params log-level=error -pix_fmt yuv420p10le "${exact[@]}" hevc10.mkv
    check hevc10.mkv types=video s0.width=320 s0.nb_read_packets=50
    codec_is hevc10.mkv hevc yuv420p10le
    ff -f lavfi -i "$(pattern 320x240 25 2)" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 \
        -b:v 500k -pix_fmt yuv420p "${exact[@]}" vp9.webm
    check vp9.webm types=video s0.width=320 s0.nb_read_packets=50
    codec_is vp9.webm vp9 yuv420p
    local encoders
    encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
    if grep -q ' libaom-av1 ' <<<"$encoders"; then
        # -strict: FFmpeg 4.3 still calls libaom's encoder experimental.
        ff -f lavfi -i "$(pattern 320x240 25 2)" -c:v libaom-av1 -strict experimental -cpu-used 8 -b:v 300k \
            -g 50 -pix_fmt yuv420p "${exact[@]}" av1.mkv
        check av1.mkv types=video s0.width=320 s0.nb_read_packets=50
        codec_is av1.mkv av1 yuv420p
    fi
    # Coded once, then stated each way by a remux: from FFmpeg 7 on, the
    # encoder's own field order overrides -field_order while encoding.
    ff -f lavfi -i "$(pattern 320x240 25 2)" -c:v libx264 -preset veryfast -bf 3 -g 50 \
        -x264-params interlaced=1 -pix_fmt yuv420p "${exact[@]}" mbaff_coded.mkv
    local order
    for order in progressive tt; do
        ff -i mbaff_coded.mkv -c copy "${exact[@]}" -field_order $order mbaff_$order.mkv
        check mbaff_$order.mkv types=video s0.width=320 s0.nb_read_packets=50
        [ "$(ffprobe -v error -select_streams v -show_entries stream=field_order -of csv=p=0 \
            mbaff_$order.mkv)" = $order ] || fail "mbaff_$order.mkv: not stated $order"
        local flags
        flags=$(ffprobe -v error -select_streams v -show_entries frame=interlaced_frame \
            -of csv=p=0 mbaff_$order.mkv)
        grep -q '^1' <<<"$flags" || fail "mbaff_$order.mkv: no frame is interlaced"
    done
    rm -f mbaff_coded.mkv
    ff -f lavfi -i "$(pattern 320x240 20 4)" -c:v libx264 -preset veryfast -bf 2 -g 80 \
        -pix_fmt yuv420p "${exact[@]}" bframes_20fps.mkv
    check bframes_20fps.mkv types=video s0.width=320 s0.has_b_frames=2 s0.nb_read_packets=80
}

make_timestamps() {
    ff -f lavfi -i "$(pattern 320x240 25 4)" "${mpeg4[@]}" -output_ts_offset 3600 \
        "${exact[@]}" ts_offset.ts
    check ts_offset.ts types=video s0.width=320 s0.nb_read_packets=100 f.start_time~3601.4 \
        f.duration~4
    ff -f lavfi -i "$(pattern 160x120 25 20)" -c:v libx264 -preset veryfast -g 250 \
        -keyint_min 250 -sc_threshold 0 -bf 2 -pix_fmt yuv420p -output_ts_offset 3600 \
        "${exact[@]}" ts_long_gop.ts
    check ts_long_gop.ts types=video s0.width=160 s0.nb_read_packets=500 f.duration~20
}

make_long_clips() {
    ff -f lavfi -i "$(pattern 160x120 10 70)" -c:v mpeg4 -q:v 5 -g 10 "${exact[@]}" long.mkv
    check long.mkv types=video s0.width=160 s0.height=120 s0.nb_read_packets=700 f.duration~70
    ff -f lavfi -i "$(pattern 1280x720 30 2)" -c:v mpeg4 -q:v 5 -g 30 "${exact[@]}" slow_clip.mkv
    ff -stream_loop 29 -i slow_clip.mkv -c copy "${exact[@]}" slow.mkv
    rm slow_clip.mkv
    check slow.mkv types=video s0.width=1280 s0.height=720 s0.avg_frame_rate=30/1 \
        s0.nb_read_packets=1800 f.duration~60
}

# Big-endian 32-bit number at a byte offset.
read_u32() { # file offset
    od -An -tu4 --endian=big -j "$2" -N 4 "$1" | tr -d ' '
}

# Rewrites every entry of the MP4's sync-sample table to a frame number that
# does not exist. The table stays well formed, but no sample is a keyframe
# any more, which leaves av_seek_frame() nothing to land on.
clear_sync_samples() { # file
    local at count size
    # With the index at the front, the first "stss" is the box, not data.
    at=$(grep -obUa stss "$1" | head -n 1 | cut -d: -f1)
    [ -n "$at" ] || fail "$1: no stss box"
    size=$(read_u32 "$1" $((at - 4)))
    count=$(read_u32 "$1" $((at + 8)))
    [ "$size" -eq $((16 + 4 * count)) ] || fail "$1: stss box of $size bytes for $count entries"
    head -c $((4 * count)) /dev/zero | tr '\0' '\377' |
        dd of="$1" bs=1 seek=$((at + 12)) conv=notrunc status=none
}

make_seek_failures() {
    ff -f lavfi -i "$(pattern 320x240 25 4)" "${mpeg4[@]}" -movflags +faststart "${exact[@]}" \
        seek_fails.mp4
    clear_sync_samples seek_fails.mp4
    local flags
    flags=$(ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 seek_fails.mp4)
    if grep -q K <<<"$flags"; then
        fail "seek_fails.mp4: a packet is still a keyframe"
    fi
    # -copyinkf: ffmpeg would otherwise drop every packet before the first
    # keyframe, which here is all of them.
    ff -i seek_fails.mp4 -c copy -copyinkf "${exact[@]}" seek_fails.mkv

    ff -f lavfi -i "$(pattern 320x240 25 1)" "${mpeg4[@]}" seekable.mp4
    seeks_to seekable.mp4 0.5 || fail "ffprobe cannot seek in a plain MP4; the seek check is broken"
    rm seekable.mp4
    local f
    for f in seek_fails.mp4 seek_fails.mkv; do
        check $f -count_frames types=video s0.nb_read_frames=100 f.duration~4
        ! seeks_to $f 1 || fail "$f: seeking to 1 s works"
        ! seeks_to $f 3 || fail "$f: seeking to 3 s works"
    done
}

# Recordings whose length nothing states: what browsers and screen
# recorders write live, and raw streams.
make_unstated_durations() {
    local small
    small=$(pattern 160x120 25 3)
    ff -f lavfi -i "$small" -c:v libvpx -b:v 200k -deadline realtime "${exact[@]}" -f webm \
        -live 1 - >live.webm
    ff -f lavfi -i "$small" -c:v mpeg4 -q:v 5 -g 25 "${exact[@]}" -f matroska - >piped.mkv
    ff -f lavfi -i "$small" -c:v libx264 -preset veryfast -pix_fmt yuv420p "${exact[@]}" \
        -f h264 raw.h264
    local f
    for f in live.webm piped.mkv raw.h264; do
        check $f types=video s0.width=160 s0.height=120 f.duration=N/A
    done
    local stamps
    stamps=$(ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 raw.h264)
    if grep -qv 'N/A,N/A' <<<"$stamps"; then
        fail "raw.h264: a packet has a timestamp"
    fi
}

cut_half() { # source target
    head -c $(($(stat -c %s "$1") / 2)) "$1" >"$2"
}

# Needs pattern.mkv and pattern.mp4.
make_damaged() {
    ff -f lavfi -i "$(pattern 320x240 25 4)" "${mpeg4[@]}" -movflags +faststart "${exact[@]}" \
        faststart.mp4
    cut_half faststart.mp4 truncated.mp4
    rm faststart.mp4
    # Reading to its end reports a partial file; that is the point of it.
    check truncated.mp4 -v=quiet types=video f.duration~4
    cut_half pattern.mkv truncated.mkv
    # The garbage is compressed picture data from another file, so it is the
    # same on every run.
    cp pattern.mkv corrupt_middle.mkv
    dd if=pattern.mp4 of=corrupt_middle.mkv bs=1024 count=16 skip=40 \
        seek=$(($(stat -c %s pattern.mkv) / 2048)) conv=notrunc status=none
    if cmp -s pattern.mkv corrupt_middle.mkv; then
        fail "corrupt_middle.mkv is not corrupt"
    fi

    printf 'This is a text file, not media.\nvorlo must refuse to open it.\n' >not_media.txt
    ! ffprobe -v quiet not_media.txt || fail "not_media.txt opens as media"
    : >empty.bin
}

# Frame-number clips whose time base is one frame, and the same streams on
# a millisecond time base.
make_coarse_time_bases() {
    local rate name
    for rate in 25/1 30000/1001 15/1; do
        case $rate in
        25/1) name=index_25fps ;;
        30000/1001) name=index_2997fps ;;
        15/1) name=index_15fps ;;
        esac
        ff -f lavfi -i "$(index_pattern "$rate" 6)" -pix_fmt yuv420p "${mpeg4[@]}" "${exact[@]}" \
            "$name.avi"
        ff -i "$name.avi" -c copy "${exact[@]}" "$name.mkv"
        check "$name.avi" types=video s0.width=160 s0.avg_frame_rate="$rate" f.duration~6
        check "$name.mkv" types=video s0.width=160 f.duration~6
    done
    check index_15fps.avi s0.nb_read_packets=90
}

# Covers of audio files, files with more than one video stream, alpha and
# stills.
make_stream_choices() {
    ff -f lavfi -i "$(pattern 320x240 1 1)" -frames:v 1 -c:v mjpeg "${exact[@]}" cover.jpg
    ff -f lavfi -i "$(tone 3)" -i cover.jpg -map 0:a -map 1:v -c:a flac -c:v copy \
        -disposition:v attached_pic "${exact[@]}" cover.flac
    check cover.flac types=audio,video s1.disposition.attached_pic=1 s1.width=320 f.duration~3
    if ff -f lavfi -i "$(tone 3)" -i cover.jpg -map 0:a -map 1:v -c:a aac -c:v copy \
        -disposition:v attached_pic "${exact[@]}" cover.m4a 2>/dev/null; then
        check cover.m4a types=audio,video s1.disposition.attached_pic=1 s1.width=320 f.duration~3
    else
        rm -f cover.m4a
    fi
    rm cover.jpg

    ff -f lavfi -i "smptebars=size=160x90:rate=25:duration=4" -f lavfi -i "$(pattern 320x240 25 4)" \
        -map 0:v -map 1:v "${mpeg4[@]}" -disposition:v:0 0 -disposition:v:1 default "${exact[@]}" \
        two_default.mp4
    check two_default.mp4 types=video,video s0.width=160 s1.width=320 f.duration~4
    [ "$(ffprobe -v error -show_entries stream_disposition=default -of csv=p=0 two_default.mp4 |
        tr '\n' ' ')" = "0 1 " ] || fail "two_default.mp4: not only stream 1 marked default"

    ff -f lavfi -i "smptebars=size=160x90:rate=1:duration=1" -frames:v 1 -c:v mjpeg "${exact[@]}" \
        thumb.mkv
    ff -f lavfi -i "$(pattern 320x240 25 4)" "${mpeg4[@]}" "${exact[@]}" clip.mkv
    ff -i thumb.mkv -i clip.mkv -map 0:v -map 1:v -c copy -disposition:v:0 default \
        -disposition:v:1 0 "${exact[@]}" thumb_first.mkv
    rm thumb.mkv clip.mkv
    check thumb_first.mkv types=video,video s0.width=160 s1.width=320 f.duration~4
    [ "$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets:stream_disposition=default \
        -of csv=p=0 thumb_first.mkv | tr '\n' ' ')" = "1,1 100,0 " ] ||
        fail "thumb_first.mkv: not a one-frame default track and a clip"

    local alpha="geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(X,80),0,255)'"
    ff -f lavfi -i "color=c=red:size=160x120:rate=10:duration=2,format=yuva420p,$alpha" \
        -c:v libvpx-vp9 -pix_fmt yuva420p -b:v 200k -deadline realtime "${exact[@]}" alpha.webm
    check alpha.webm types=video s0.width=160 f.duration~2
    ffprobe -v error -show_entries stream_tags=alpha_mode -of csv=p=0 alpha.webm | grep -qx 1 ||
        fail "alpha.webm: no alpha_mode=1"
    # Without alternate reference frames, which libvpx cannot write with alpha.
    ff -f lavfi -i "color=c=red:size=160x120:rate=10:duration=2,format=yuva420p,$alpha" \
        -c:v libvpx -pix_fmt yuva420p -b:v 200k -deadline realtime -auto-alt-ref 0 "${exact[@]}" \
        alpha_vp8.webm
    check alpha_vp8.webm types=video s0.width=160 f.duration~2
    [ "$(ffprobe -v error -show_entries stream=codec_name:stream_tags=alpha_mode -of csv=p=0 \
        alpha_vp8.webm)" = "vp8,1" ] || fail "alpha_vp8.webm: not VP8 with alpha_mode=1"

    ff -f lavfi -i "$(pattern 160x120 1 1)" -frames:v 1 "${exact[@]}" still.png
    check still.png types=video s0.width=160 s0.height=120
    if ff -f lavfi -i "$(pattern 160x120 10 1)" -c:v libwebp_anim -loop 0 "${exact[@]}" \
        anim.webp 2>/dev/null; then
        check anim.webp -v=quiet types=video
    else
        rm -f anim.webp
    fi
}

# Frames 0-74 and 75-149 of the index pattern, each part's timestamps from
# 0, as two files joined byte for byte.
joined_halves() { # target option-for-the-second... -- option-for-both...
    local second=() both=()
    while [ "$1" != -- ]; do
        second+=("$1")
        shift
    done
    shift
    both=("$@")
    local ext=${target##*.}
    ff -f lavfi -i "$(index_pattern 25 6),trim=end_frame=75" -pix_fmt yuv420p "${both[@]}" \
        "${exact[@]}" "first.$ext"
    ff -f lavfi -i "$(index_pattern 25 6),trim=start_frame=75,setpts=PTS-STARTPTS" -pix_fmt yuv420p \
        "${both[@]}" "${second[@]}" "${exact[@]}" "second.$ext"
    cat "first.$ext" "second.$ext" >"$target"
    rm "first.$ext" "second.$ext"
}

make_discontinuities() {
    local target
    target=ts_jump.ts joined_halves -output_ts_offset 100 -- "${mpeg4[@]}"
    check ts_jump.ts types=video s0.width=160 s0.nb_read_packets=150 f.duration~103
    target=ts_reset.ts joined_halves -- "${mpeg4[@]}"
    check ts_reset.ts types=video s0.width=160 s0.nb_read_packets=150 f.duration~3
    target=ts_gap.ts joined_halves -output_ts_offset 5 -- "${mpeg4[@]}"
    check ts_gap.ts types=video s0.width=160 s0.nb_read_packets=150 f.duration~8
    target=vob_pair.vob joined_halves -- -c:v mpeg2video -q:v 4 -g 12 -f vob
    check vob_pair.vob types=video s0.width=160 s0.nb_read_packets=150
}

# Overwrites the Segment Info Duration of a Matroska file written by FFmpeg
# (an 8-byte float, in milliseconds at its default timecode scale).
state_matroska_duration() { # file float-bytes-as-printf-escapes
    local at
    at=$(LC_ALL=C grep -obUaP '\x44\x89\x88' "$1" | head -n 1 | cut -d: -f1)
    [ -n "$at" ] || fail "$1: no Duration element"
    printf "$2" | dd of="$1" bs=1 seek=$((at + 3)) conv=notrunc status=none
}

make_understated() {
    ff -f lavfi -i "$(index_pattern 25 10)" -pix_fmt yuv420p "${mpeg4[@]}" "${exact[@]}" \
        understated.mkv
    state_matroska_duration understated.mkv '\x40\xaf\x40\x00\x00\x00\x00\x00' # 4000.0
    check understated.mkv types=video s0.width=160 s0.nb_read_packets=250 f.duration~4
}

# A copy of a JPEG file with an EXIF APP1 segment right after its start
# marker that holds one tag, Orientation (0x0112), as a camera writes it.
with_exif_orientation() { # source orientation(1-8) target
    [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = ffd8 ] || fail "$1 is not a JPEG file"
    {
        # APP1 of 34 bytes: "Exif\0\0", a big-endian TIFF header, and IFD0
        # with one SHORT entry and no next IFD.
        printf '\xff\xd8\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08'
        printf '\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00'"\\x0$2"'\x00\x00\x00\x00\x00\x00'
        tail -c +3 "$1"
    } >"$3"
    # The JPEG decoder lists the EXIF tags among the frame's; FFmpeg 8 and
    # later give them as EXIF side data instead, and either turns the
    # orientation into the frame's display matrix.
    local tag
    tag=$(ffprobe -v error -show_entries frame_tags=Orientation -of csv=p=0 "$3" | tr -d ' ,')
    [ "$tag" = "$2" ] || { [ -z "$tag" ] && exif_side_data "$3"; } ||
        fail "$3: no EXIF Orientation $2"
}

# Whether the first frame carries EXIF side data and a display matrix.
exif_side_data() { # file
    local data
    data=$(ffprobe -v error -show_entries frame_side_data=side_data_type -of csv=p=0 "$1")
    grep -q 'EXIF' <<<"$data" && grep -q 'displaymatrix' <<<"$data"
}

make_photos() {
    ff -f lavfi -i "color=c=red:s=320x240:d=1,drawbox=x=0:y=0:w=320:h=60:c=blue:t=fill" \
        -frames:v 1 -c:v mjpeg -q:v 2 "${exact[@]}" photo_plain.jpg
    check photo_plain.jpg types=video s0.width=320 s0.height=240
    local o
    for o in 6 8 3; do
        with_exif_orientation photo_plain.jpg $o photo_exif$o.jpg
    done
    ff -f lavfi -i "color=c=red:s=4000x16:d=1" -frames:v 1 -c:v mjpeg -q:v 2 "${exact[@]}" wide.jpg
    with_exif_orientation wide.jpg 6 photo_wide_exif6.jpg
    rm wide.jpg
}

# Runs each group in the background and fails when any of them failed.
run_groups() { # function...
    local pids=() name failed=0 i=0
    for name; do
        "$name" &
        pids+=($!)
    done
    for name; do
        wait "${pids[i]}" || {
            echo "make_fixtures: $name failed" >&2
            failed=1
        }
        i=$((i + 1))
    done
    [ $failed -eq 0 ] || exit 1
}

# Every fixture named above, and nothing else, must have been written and be
# described at the top of this file.
check_names() {
    local f
    for f in "${fixtures[@]}"; do
        [ -e "$f" ] || fail "$f was not written"
        grep -q "^#   $f\( \|$\)" "$self" || fail "$f is not described at the top of $self"
    done
    local made=${#fixtures[@]}
    for f in "${optional_fixtures[@]}"; do
        grep -q "^#   $f " "$self" || fail "$f is not described at the top of $self"
        [ ! -e "$f" ] || made=$((made + 1))
    done
    [ "$(find . -mindepth 1 | wc -l)" -eq $made ] || fail "stray files: $(ls)"
}

run_groups make_patterns make_bframes make_audio make_stream_layouts make_aspect_ratios \
    make_timestamps make_long_clips make_seek_failures make_display_shapes make_index_clips \
    make_unstated_durations make_coarse_time_bases make_stream_choices make_bombs \
    make_picture_signals make_extreme_shapes make_colour_detail make_threaded_codecs make_photos make_understated make_discontinuities
make_damaged
make_reference_frames
check_names

for f in "${optional_fixtures[@]}"; do
    rm -f "$out/$f"
    [ ! -e "$f" ] || mv -f "$f" "$out"/
done
mv -f "${fixtures[@]}" "$out"/
echo "$stamp" >"$out/.stamp"
echo "make_fixtures: wrote ${#fixtures[@]} fixtures to $out"
