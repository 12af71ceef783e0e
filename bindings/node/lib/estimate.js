'use strict';
// The whole-job progress estimate, `overall`, computed from the rules
// vorlo-gif and the Python module share (./rules, README "Progress"). The library's own percent
// follows only the decode phase; this also counts the GIF frames written in
// the encode phase, each phase weighted by its measured share of a job.

const { DECODE_SHARE, MAX_UNFINISHED, LIMITS, settledFps } = require('./rules');

const STATE_DONE = 3;

/**
 * The GIF frames a segment of `totalMs` gives at the requested frame rate
 * (0 or less for the library's default), at least 1.
 * @param {number} totalMs
 * @param {number} requestedFps
 */
function expectedFrames(totalMs, requestedFps) {
  const fps = settledFps(requestedFps);
  const ms = Math.min(Math.max(totalMs, 0), LIMITS.max_segment_ms) || 0;
  return Math.max(1, Math.floor((ms * fps + 500) / 1000));
}

function fraction(value) {
  // NaN counts as no progress.
  return value > 0 ? Math.min(value, 1) : 0;
}

/**
 * One job's estimate: `next()` takes each progress report in turn and
 * returns a value from 0 to 100 that never goes back, 100 exactly when the
 * report says the job is done.
 */
class OverallEstimate {
  /** @param {number} requestedFps the fps asked of vorlo_start() */
  constructor(requestedFps) {
    this.requestedFps = requestedFps;
    this.overall = 0;
  }

  /** @param {{state: number, phase: string, percent: number, total_ms: number, frames: number}} report */
  next(report) {
    let estimate;
    if (report.state === STATE_DONE) {
      estimate = 100;
    } else {
      // Once encoding, the decode phase is over whatever its last
      // percentage was (an input that ends early never reaches 100).
      const encoding = report.phase === 'encode';
      const decoded = encoding ? 1 : fraction(report.percent / 100);
      const encoded = fraction(report.frames / expectedFrames(report.total_ms, this.requestedFps));
      estimate = Math.min(
        100 * (DECODE_SHARE * decoded + (1 - DECODE_SHARE) * encoded),
        MAX_UNFINISHED,
      );
    }
    this.overall = Math.max(this.overall, estimate);
    return this.overall;
  }
}

module.exports = { DECODE_SHARE, MAX_UNFINISHED, expectedFrames, OverallEstimate };
