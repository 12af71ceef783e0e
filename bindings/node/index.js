'use strict';
/**
 * Node.js binding of libvorlo: turn a time segment of a video into an
 * animated GIF.
 *
 *     const vorlo = require('vorlo');   // or: import { convert } from 'vorlo';
 *     const gif = await vorlo.convert('talk.mkv', 'clip.gif', { start: 12, end: 16.5, width: 320 });
 *
 * The shared library is loaded when the package is first required, from the
 * path in VORLO_LIBRARY, else libvorlo.so.1 (or libvorlo.so) beside this
 * file, else the system's dynamic loader; when none loads, require() throws
 * an error (name "LibraryNotFoundError") that names every place tried. The
 * package does not ship the library itself.
 *
 * Each thread's instance of the package (the main thread's, each worker's)
 * polls and frees only the jobs it started, and shares nothing with the
 * others; the calls that open files run off the main thread's event loop.
 * Two conversions run at once in the process; further ones wait for a slot
 * in call order (or, with `wait: false`, reject with BusyError).
 * @module vorlo
 */

const native = require('./lib/native');
const { convert, pathArgument } = require('./lib/convert');
const { DECODE_SHARE, LIMITS } = require('./lib/rules');
const {
  VorloError,
  BadArgumentsError,
  BusyError,
  CannotOpenInputError,
  ThreadError,
  NoVideoStreamError,
  OutputBusyError,
  JobFailedError,
  CancelledError,
  ProbeError,
  AbortError,
  probeError,
} = require('./lib/errors');

/**
 * The library's version text, e.g. "1.0.0 (libavfilter 8.44.100)".
 * @returns {string}
 */
function version() {
  return native.versionText;
}

/**
 * Describes a media file without converting it.
 * @param {string | Buffer | URL} file
 * @returns {Promise<import('./index').ProbeResult>}
 */
async function probe(file) {
  const { arg, given } = pathArgument(
    file,
    'the',
    () => new ProbeError('the path contains a NUL byte'),
  );
  const report = await native.probe(arg);
  if (report.ok !== true) {
    throw probeError(String(report.error ?? 'unknown error'), given);
  }
  return {
    durationMs: report.duration_ms,
    format: report.format,
    streams: report.streams.map((s) => ({
      index: s.index,
      type: s.type,
      codec: s.codec,
      width: s.width,
      height: s.height,
      fps: s.fps,
    })),
  };
}

/** The path (or, for the system's search, the name) the library was loaded by. */
const libraryPath = native.libraryPath;
/** Conversions that may run at once. */
const MAX_JOBS = LIMITS.max_jobs;

// Shorthand properties only, so that Node finds every name for ESM import.
module.exports = {
  version,
  probe,
  convert,
  libraryPath,
  DECODE_SHARE,
  MAX_JOBS,
  VorloError,
  BadArgumentsError,
  BusyError,
  CannotOpenInputError,
  ThreadError,
  NoVideoStreamError,
  OutputBusyError,
  JobFailedError,
  CancelledError,
  ProbeError,
  AbortError,
};
