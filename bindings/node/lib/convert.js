'use strict';
// convert(): starting a job, polling it on timers, reporting its progress,
// aborting it, and freeing its slot on every way out.

const fs = require('node:fs');
const { fileURLToPath } = require('node:url');
const native = require('./native');
const { OverallEstimate } = require('./estimate');
const {
  AbortError,
  BadArgumentsError,
  JobFailedError,
  VorloError,
  startError,
} = require('./errors');

// How often the job is looked at, and the least time between two progress
// callbacks.
const POLL_INTERVAL_MS = 50;
const PROGRESS_INTERVAL_MS = 250;

const STATE_DONE = 3;
const STATE_CANCELLED = 4;
const STATE_FAILED = 5;
const INT32_MAX = 2 ** 31 - 1;

/**
 * A path argument as handed to the library: a string, or for a Buffer (a
 * name that need not be UTF-8, as node:fs takes it) the NUL-terminated
 * bytes. Throws `nulError` for a path with a NUL inside, which the C side
 * would silently cut short.
 * @param {string | Buffer | URL} value
 * @param {string} what
 * @param {(message: string) => Error} nulError
 * @returns {{ arg: string | Buffer, given: string | Buffer }}
 */
function pathArgument(value, what, nulError) {
  const given = value instanceof URL ? fileURLToPath(value) : value;
  if (typeof given === 'string') {
    if (given.includes('\0')) {
      throw nulError(`${what} path contains a NUL byte`);
    }
    return { arg: given, given };
  }
  if (Buffer.isBuffer(given)) {
    if (given.includes(0)) {
      throw nulError(`${what} path contains a NUL byte`);
    }
    return { arg: Buffer.concat([given, Buffer.alloc(1)]), given };
  }
  throw new TypeError(`${what} must be a path: a string, a Buffer or a file: URL`);
}

/**
 * Seconds as the nearest whole millisecond. Values beyond what a double
 * holds exactly are clamped; the library refuses or clamps them anyway.
 * @param {unknown} seconds
 * @param {string} what
 */
function secondsToMs(seconds, what) {
  if (typeof seconds !== 'number') {
    throw new TypeError(`${what} must be a number of seconds`);
  }
  if (Number.isNaN(seconds)) {
    throw new BadArgumentsError(`${what} is not a number`);
  }
  const ms = Math.floor(seconds * 1000 + 0.5);
  return Math.min(Math.max(ms, -Number.MAX_SAFE_INTEGER), Number.MAX_SAFE_INTEGER);
}

/** A whole number option, 0 (the library's default) when left out. */
function countOption(value, what) {
  if (value === undefined || value === null) {
    return 0;
  }
  if (!Number.isInteger(value)) {
    throw new TypeError(`${what} must be a whole number`);
  }
  return Math.min(Math.max(value, -INT32_MAX), INT32_MAX);
}

/** The vorlo_start() arguments for convert()'s arguments. */
function startArguments(input, output, options) {
  const { start = 0, end, duration, width, fps, signal } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw new TypeError('signal must be an AbortSignal');
  }
  const startMs = secondsToMs(start, 'start');
  let endMs = -1;
  if (end !== undefined && duration !== undefined) {
    throw new BadArgumentsError('give end or duration, not both');
  }
  if (end !== undefined) {
    endMs = secondsToMs(end, 'end');
  } else if (duration !== undefined) {
    const durationMs = secondsToMs(duration, 'duration');
    if (durationMs <= 0) {
      throw new BadArgumentsError('duration must be more than 0');
    }
    endMs = Math.min(startMs + durationMs, Number.MAX_SAFE_INTEGER);
  }
  const badPath = (message) => new BadArgumentsError(message);
  return [
    pathArgument(input, 'input', badPath).arg,
    pathArgument(output, 'output', badPath).arg,
    startMs,
    endMs,
    countOption(width, 'width'),
    countOption(fps, 'fps'),
  ];
}

function abortError(signal) {
  return new AbortError('The conversion was aborted', { cause: signal.reason });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function progressOf(report, estimate) {
  return {
    state: report.state,
    phase: report.phase,
    percent: report.percent,
    processedMs: report.processed_ms,
    totalMs: report.total_ms,
    frames: report.frames,
    overall: estimate.next(report),
  };
}

// A job that ended done although it was aborted meanwhile: its GIF is
// already in place, and an aborted conversion leaves nothing behind. Only a
// regular file is removed, never a device or FIFO the GIF was written to.
function removeFinishedOutput(output) {
  try {
    if (fs.lstatSync(output).isFile()) {
      fs.unlinkSync(output);
    }
  } catch {
    // Already gone.
  }
}

/**
 * Polls the job on timers until it ends, passing progress on and an abort
 * to the library as a cancel request; resolves with the final state.
 */
async function waitForEnd(id, options, estimate, aborted) {
  const { onProgress } = options;
  let nextReport = 0;
  let cancelSent = false;
  for (;;) {
    if (aborted() && !cancelSent) {
      await native.cancel(id);
      cancelSent = true;
    }
    const { status, progress } = await native.poll(id);
    const ended = status < 0 || status >= STATE_DONE;
    const now = Date.now();
    if (onProgress && 'state' in progress && (ended || now >= nextReport)) {
      nextReport = now + PROGRESS_INTERVAL_MS;
      onProgress(progressOf(progress, estimate));
    }
    if (ended) {
      return status;
    }
    await sleep(POLL_INTERVAL_MS);
  }
}

function outcome(state, report, output) {
  if (state === STATE_DONE && report.ok === true) {
    return {
      // The caller's own path, string or Buffer as given: in the report's copy
      // each byte that is not UTF-8 comes back as a Latin-1 character.
      outPath: output,
      outSizeBytes: report.out_size_bytes,
      width: report.width,
      height: report.height,
      fps: report.fps,
      frames: report.frames,
      durationMs: report.duration_ms,
      elapsedMs: report.elapsed_ms,
    };
  }
  if (state === STATE_FAILED) {
    throw new JobFailedError(String(report.error ?? 'unknown error'));
  }
  if (state === STATE_CANCELLED) {
    throw new VorloError('the conversion was cancelled', STATE_CANCELLED);
  }
  throw new VorloError(`the conversion ended in state ${state}`, state);
}

/**
 * Converts a segment of `input` into the GIF `output`.
 * @param {string | Buffer | URL} input
 * @param {string | Buffer | URL} output
 * @param {import('../index').ConvertOptions} [options]
 * @returns {Promise<import('../index').ConvertResult>}
 */
async function convert(input, output, options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('options must be an object');
  }
  const { signal, onProgress } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw new TypeError('onProgress must be a function');
  }
  const args = startArguments(input, output, options);
  const outPath = pathArgument(output, 'output', (m) => new BadArgumentsError(m)).given;
  if (signal?.aborted) {
    throw abortError(signal);
  }
  const id = await native.start(...args);
  if (id < 0) {
    throw startError(id, String(pathArgument(input, 'input', Error).given));
  }
  try {
    // Also true for an abort while the input was being opened.
    const aborted = () => Boolean(signal?.aborted);
    const state = await waitForEnd(id, options, new OverallEstimate(args[5]), aborted);
    const report = await native.result(id);
    if (aborted()) {
      if (state === STATE_DONE) {
        removeFinishedOutput(outPath);
      }
      throw abortError(signal);
    }
    return outcome(state, report, outPath);
  } catch (error) {
    // An onProgress that throws stops the job; its error is what rejects.
    await native.cancel(id);
    throw error;
  } finally {
    await freeWhenEnded(id);
  }
}

// vorlo_free() waits for a running worker, which would hold the event loop;
// a cancelled job is given the time to stop on its own first.
async function freeWhenEnded(id) {
  for (;;) {
    const { status } = await native.poll(id);
    if (status < 0 || status >= STATE_DONE) {
      break;
    }
    await sleep(POLL_INTERVAL_MS / 5);
  }
  await native.free(id);
}

module.exports = { convert, pathArgument, startArguments, secondsToMs };
