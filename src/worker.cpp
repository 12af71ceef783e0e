// The conversion worker: how a job runs its three stages. It pulls the
// segment's pictures from the reader, pushes them through the palette graph
// and drains the graph into the GIF writer, in one pass or, when the frames
// waiting for the palette would take too much memory, reading the segment
// twice. Of the job's session, the worker alone writes the counters, the
// error text and the state; the calls write the request before it starts,
// and vorlo_cancel() and the report calls write their own fields
// (session.h).
#include "worker.h"
#include "gif_writer.h"
#include "input_file.h"
#include "log_scope.h"
#include "palette_graph.h"
#include "palette_mapper.h"
#include "picture_feed.h"
#include "segment_reader.h"
#include "thread_plan.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

extern "C" {
#include <libavutil/time.h>
}

namespace vorlo {

namespace {

// The stages of one job, in pipeline order, and the frames handed from the
// graph to the mapper and to the writer.
struct job_stages {
    // What each stage runs on, decided as the job starts.
    thread_plan plan = plan_job();
    segment_reader reader;
    palette_graph graph;
    palette_mapper mapper;
    gif_writer writer;
    frame_handle scaled;
    frame_handle paletted;
    graph_request shape;
    // What the first of two passes gave, which the second must give again.
    segment_summary first_pass;
    // The one pass found the segment's pictures too big for it.
    bool two_passes = false;
    // The segment is being read the second time, to map and encode it.
    bool second_pass = false;
};

// What vorlo_start() found of the input's jumps, while the file it opened
// is as it was then.
jump_knowledge jumps_known_at_start(const session& s) {
    if (!s.opened_at_start || s.in_jumps == JUMPS_UNKNOWN) {
        return JUMPS_UNKNOWN;
    }
    file_mark then;
    then.size_bytes = s.in_size_bytes;
    then.changed_ns = s.in_changed_ns;
    return mark_of(s.in_fd) == then ? static_cast<jump_knowledge>(s.in_jumps) : JUMPS_UNKNOWN;
}

segment_request segment_of(const session& s, const thread_plan& plan) {
    return {s.in_path, s.opened_at_start ? s.in_fd : -1, s.start_ms, s.end_ms, s.fps,
            &plan,     jumps_known_at_start(s)};
}

// Where vorlo_start() found the output, or null for a record filled
// without it.
const output_place* place_of(const session& s, output_place* place) {
    if (!s.opened_at_start) {
        return nullptr;
    }
    place->dir_fd = s.out_dir_fd;
    place->held_fd = s.out_held_fd;
    std::snprintf(place->name, sizeof place->name, "%s", s.out_name);
    return place;
}

outcome open_input(job_stages& j, session& s) {
    outcome o = j.reader.open(segment_of(s, j.plan), s.cancel);
    if (o.goes_on()) {
        j.shape = {j.reader.time_base(), j.reader.turn(), s.width, s.fps, &s.cancel,
                   j.plan.filter_threads};
    }
    return o;
}

outcome set_up(job_stages& j, session& s) {
    if (s.opened_at_start && s.out_place_error < 0) {
        return failed(s.out_place_error == OUTPUT_NOT_WRITABLE ? "output not writable"
                                                               : "cannot open output file");
    }
    output_place place;
    outcome o = j.writer.open_file(s.out_path, place_of(s, &place), s.fps, j.plan, s.cancel);
    if (o.goes_on()) {
        o = open_input(j, s);
    }
    if (o.goes_on()) {
        o = j.graph.build(j.shape, palette_pass::single, j.reader.decoder_geometry());
    }
    if (o.goes_on()) {
        j.paletted.reset(av_frame_alloc());
        j.scaled.reset(av_frame_alloc());
        o = j.paletted && j.scaled ? proceed : failed("oom");
    }
    return o;
}

// What one pass would hold, from the GIF's size as the configured graph
// gives it and the frames the segment gives at `fps` (one more for the
// rounding at its ends). palettegen gives its palette only at the end of
// its input, so in one pass paletteuse holds every scaled frame until then:
// frames x width x height x 4 bytes. The largest request (60 s at
// 1920x1080 and 30 fps) would hold some 15 GB. The plan's 512 MiB keeps a
// 60 s segment at width 480 and 15 fps (900 frames of 480x270, 467 MB) on
// the faster single pass; wider or longer GIFs pay a second decode instead
// of their memory.
int64_t one_pass_bytes(const job_stages& j, const session& s) {
    int64_t frames = (s.end_ms - s.start_ms) * s.fps / 1000 + 2;
    int64_t picture = int64_t{j.graph.output_width()} * j.graph.output_height() * 4;
    return frames * picture;
}

bool over_budget(const job_stages& j, const session& s) {
    return one_pass_bytes(j, s) > j.plan.one_pass_budget_bytes;
}

// The latest picture fed, as the job's progress; it never goes back, even
// when the decoder gives frames out of presentation order.
void note_progress(session& s, int64_t shown_ms) {
    if (shown_ms > s.processed_ms.load(std::memory_order_relaxed)) {
        s.processed_ms.store(shown_ms, std::memory_order_relaxed);
    }
}

// The segment's first picture sets the size the graph works at and the
// stages it needs ahead of it. One pass chosen for the stream's stated size
// may not hold a first picture of another (a raw stream that starts
// small), which then takes two passes.
outcome feed(job_stages& j, session& s, const fed_picture& p, palette_pass pass) {
    if (p.first && !same_stages(p.geometry, j.graph.input())) {
        if (outcome built = j.graph.build(j.shape, pass, p.geometry); !built.goes_on()) {
            return built;
        }
        if (pass == palette_pass::single && over_budget(j, s)) {
            j.two_passes = true;
            return proceed;
        }
    }
    note_progress(s, p.shown_ms);
    return j.graph.push(p.frame.get(), p.geometry);
}

// Encodes the paletted frame as the GIF's next.
outcome write_paletted(job_stages& j, session& s) {
    outcome written = j.writer.write(j.paletted.get());
    if (j.writer.started()) {
        s.out_width.store(j.writer.width(), std::memory_order_relaxed);
        s.out_height.store(j.writer.height(), std::memory_order_relaxed);
    }
    if (!written.goes_on()) {
        return written;
    }
    s.frames.store(j.writer.frames(), std::memory_order_relaxed);
    return cancel_requested(s.cancel) ? cancelled : proceed;
}

// Encodes the mapped frames, in order: those ready, and while the mapper
// holds its most, the next one; with `to_end`, every one still to come.
outcome write_mapped(job_stages& j, session& s, bool to_end) {
    for (;;) {
        int rc = j.mapper.next(j.paletted.get(), to_end || j.mapper.full());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return proceed;
        }
        if (rc < 0) {
            const char* lane_failure = j.mapper.failure();
            return lane_failure ? failed(lane_failure) : failed_at(rc, "filter drain failed");
        }
        if (outcome o = write_paletted(j, s); !o.goes_on()) {
            return o;
        }
    }
}

// Hands every scaled frame the graph has ready (in one pass once the
// palette is made, when in two passes as the second pass goes) to the mapper,
// which starts with the first, and encodes what it has mapped.
outcome map_into_writer(job_stages& j, session& s) {
    for (;;) {
        int rc = j.graph.pull(j.scaled.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return write_mapped(j, s, false);
        }
        if (rc < 0) {
            return failed_at(rc, "filter drain failed");
        }
        outcome o = proceed;
        if (!j.mapper.started()) {
            const AVFrame* f = j.scaled.get();
            o = j.mapper.start(
                j.graph, {f->width, f->height, f->format, f->sample_aspect_ratio, picture_signal{}},
                j.graph.output_time_base(), j.plan, j.second_pass);
        }
        if (o.goes_on()) {
            o = j.mapper.map(j.scaled.get());
        }
        if (o.goes_on()) {
            o = write_mapped(j, s, false);
        }
        if (!o.goes_on()) {
            return o;
        }
    }
}

// Reads the segment's pictures into the graph, decoding on the feed's
// thread while this one filters and encodes. The mapping pass encodes each
// frame as soon as the graph gives it. The reader is read again only once
// the feed has stopped.
outcome read_segment(job_stages& j, session& s, palette_pass pass) {
    picture_feed pictures;
    outcome o = pictures.start(j.reader);
    while (o.goes_on()) {
        fed_picture p;
        o = pictures.next(&p);
        if (!o.goes_on() || !p.frame) {
            break;
        }
        o = feed(j, s, p, pass);
        if (pass == palette_pass::single && j.two_passes) {
            break;
        }
        if (o.goes_on() && pass == palette_pass::mapping) {
            o = map_into_writer(j, s);
        }
    }
    pictures.stop();
    return o;
}

// Ends the graph's input where the fed video ends.
outcome end_input(job_stages& j) {
    j.reader.release_decoder();
    return j.graph.close(j.reader.fed_length());
}

// Maps the frames the graph still holds or gives, encodes them all and
// ends the file.
outcome encode_rest(job_stages& j, session& s) {
    outcome o = map_into_writer(j, s);
    j.mapper.finish();
    if (o.goes_on()) {
        o = write_mapped(j, s, true);
    }
    return o.goes_on() ? j.writer.finish() : o;
}

// palettegen emits its palette only at the end of its input, so the whole
// segment goes in before anything is taken out.
outcome convert_in_one_pass(job_stages& j, session& s) {
    outcome o = read_segment(j, s, palette_pass::single);
    if (o.goes_on() && !j.two_passes) {
        o = end_input(j);
    }
    if (j.two_passes) {
        return o;
    }
    if (!o.goes_on()) {
        return o;
    }
    s.phase.store(PHASE_ENCODE, std::memory_order_relaxed);
    if (cancel_requested(s.cancel)) {
        return cancelled;
    }
    // Without a palette the segment had no frames, and the writer says so.
    return j.graph.take_palette() ? encode_rest(j, s) : j.writer.finish();
}

// The first of two passes: the segment through fps, scale and palettegen,
// keeping only the palette and what was fed.
outcome make_palette(job_stages& j, session& s) {
    outcome o = j.graph.build(j.shape, palette_pass::palette_only, j.graph.input());
    if (o.goes_on()) {
        o = read_segment(j, s, palette_pass::palette_only);
    }
    if (o.goes_on()) {
        o = end_input(j);
    }
    if (!o.goes_on() || cancel_requested(s.cancel)) {
        return o.goes_on() ? cancelled : o;
    }
    if (!j.graph.take_palette()) {
        return failed("no frames in segment");
    }
    j.first_pass = j.reader.summary();
    return cancel_requested(s.cancel) ? cancelled : proceed;
}

// The second pass: the segment again from the same start, each frame
// mapped onto the palette and encoded as it comes. An input that changed
// since the first pass gives other frames than that pass counted, which
// fails the job rather than give a GIF of another segment.
outcome map_onto_palette(job_stages& j, session& s) {
    s.phase.store(PHASE_ENCODE, std::memory_order_relaxed);
    j.second_pass = true;
    outcome o = open_input(j, s);
    if (o.goes_on()) {
        o = j.graph.build(j.shape, palette_pass::mapping, j.reader.decoder_geometry());
    }
    if (o.goes_on()) {
        o = read_segment(j, s, palette_pass::mapping);
    }
    if (!o.goes_on()) {
        return o;
    }
    if (!j.reader.summary().same_frames(j.first_pass)) {
        return failed("input changed");
    }
    o = end_input(j);
    return o.goes_on() ? encode_rest(j, s) : o;
}

outcome convert(job_stages& j, session& s) {
    outcome o = set_up(j, s);
    if (!o.goes_on()) {
        return o;
    }
    if (!over_budget(j, s)) {
        o = convert_in_one_pass(j, s);
        if (!j.two_passes || !o.goes_on()) {
            return o;
        }
        // Starts the segment over for the first of two passes.
        o = open_input(j, s);
    }
    if (o.goes_on()) {
        o = make_palette(j, s);
    }
    return o.goes_on() ? map_onto_palette(j, s) : o;
}

// What a done job's end publishes.
struct job_totals {
    int64_t frames = 0;
    int64_t size = 0;
};

// Publishes the job's end. The error text and final counters are written
// before the release store of the terminal state that readers acquire.
void publish_end(session& s, const outcome& o, const job_totals& totals, int64_t started_us) {
    switch (o.how) {
    case ending::done:
        // The encoders' last packets are written as the file ends.
        s.frames.store(totals.frames, std::memory_order_relaxed);
        s.out_size_bytes.store(totals.size, std::memory_order_relaxed);
        s.elapsed_ms.store((av_gettime() - started_us) / 1000, std::memory_order_relaxed);
        s.state.store(STATE_DONE, std::memory_order_release);
        break;
    case ending::cancelled:
        s.state.store(STATE_CANCELLED, std::memory_order_release);
        break;
    default:
        std::snprintf(s.error, sizeof s.error, "%s", o.phrase);
        s.state.store(STATE_FAILED, std::memory_order_release);
        break;
    }
}

// Runs the job on stages of its own, which release everything they hold
// on every way out; an exception that leaves them has removed the
// unfinished output with them, and ends the job with its phrase.
outcome run_job(session& s, std::unique_ptr<local_input> probed, job_totals* totals) {
    try {
        job_stages j;
        j.reader.adopt(std::move(probed));
        outcome o = convert(j, s);
        if (o.how != ending::done) {
            j.writer.abandon();
        }
        totals->frames = j.writer.frames();
        totals->size = j.writer.size();
        return o;
    } catch (...) {
        return exception_outcome();
    }
}

// A write past the process's file size limit (ulimit -f) raises SIGXFSZ,
// whose default ends the host. Blocked on the job's thread, and on the
// codec threads it starts, which inherit the mask, the write fails with
// EFBIG instead and the job with "write failed". The signal stays pending
// on this thread and goes with it.
void block_file_size_signal() {
    sigset_t file_size;
    sigemptyset(&file_size);
    sigaddset(&file_size, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &file_size, nullptr);
}

} // namespace

void gif_thread(session* s) {
    block_file_size_signal();
    quiet_log_scope quiet;
    s->state.store(STATE_RUNNING, std::memory_order_relaxed);
    int64_t started_us = av_gettime();
    std::unique_ptr<local_input> probed(s->probed_input);
    s->probed_input = nullptr;
    job_totals totals;
    outcome o = run_job(*s, std::move(probed), &totals);
    publish_end(*s, o, totals, started_us);
}

} // namespace vorlo
