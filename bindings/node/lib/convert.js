'use strict';
// convert(): waiting for a slot, starting a job, polling it on timers,
// reporting its progress, aborting it, and freeing its slot on every way out.

const { fileURLToPath } = require('node:url');
const native = require('./native');
const { OverallEstimate } = require('./estimate');
const { LIMITS, refusalText } = require('./rules');
const {
  AbortError,
  BadArgumentsError,
  BusyError,
  CancelledError,
  VorloError,
  ARGUMENT_NAMES,
  argumentError,
  causeCode,
  causeError,
  startError,
  jobError,
} = require('./errors');
const { SlotQueue, OTHER_USER_WAIT_MS } = require('./slots');

// How often the job is looked at, and the least time between two progress
// callbacks.
const POLL_INTERVAL_MS = 50;
const PROGRESS_INTERVAL_MS = 250;

const STATE_DONE = 3;
const STATE_CANCELLED = 4;
const STATE_FAILED = 5;
const INT32_MAX = 2 ** 31 - 1;

const OPTIONS = ['start', 'end', 'duration', 'width', 'fps', 'onProgress', 'signal', 'wait'];

/**
 * A path argument as handed to the library: a string, or for a Buffer (a
 * name that need not be UTF-8, as node:fs takes it) the NUL-terminated
 * bytes. Throws what `nulError(what)` gives for a path with a NUL inside,
 * which the C side would silently cut short.
 * @param {string | Buffer | URL} value
 * @param {string} what
 * @param {(what: string) => Error} nulError
 * @returns {{ arg: string | Buffer, given: string | Buffer }}
 */
function pathArgument(value, what, nulError) {
  const given = value instanceof URL ? fileURLToPath(value) : value;
  if (typeof given === 'string') {
    if (given.includes('\0')) {
      throw nulError(what);
    }
    return { arg: given, given };
  }
  if (Buffer.isBuffer(given)) {
    if (given.includes(0)) {
      throw nulError(what);
    }
    return { arg: Buffer.concat([given, Buffer.alloc(1)]), given };
  }
  throw argumentError(`${what} must be a path: a string, a Buffer or a file: URL`);
}

/** The refusals a path shows by itself: empty, or longer than the library takes. */
function checkPathLength(given, what) {
  const bytes = typeof given === 'string' ? Buffer.byteLength(given) : given.length;
  if (bytes === 0) {
    throw causeError(BadArgumentsError, 'empty_path', { path_name: what });
  }
  if (bytes > LIMITS.max_path_bytes) {
    throw causeError(BadArgumentsError, 'path_too_long', { path_name: what, bytes });
  }
}

/** Throws a TypeError naming the first key of `options` that is not an option. */
function checkOptionNames(options) {
  for (const key of Object.keys(options)) {
    if (!OPTIONS.includes(key)) {
      const near = OPTIONS.find((name) => editDistance(name, key) <= 2);
      throw argumentError(
        `unknown option ${JSON.stringify(key)}${near ? ` (did you mean "${near}"?)` : ''}`,
        'ERR_INVALID_ARG_VALUE',
      );
    }
  }
}

function editDistance(a, b) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; ++i) {
    const row = [i];
    for (let j = 1; j <= b.length; ++j) {
      row.push(
        Math.min(
          previous[j] + 1,
          row[j - 1] + 1,
          previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1),
        ),
      );
    }
    previous = row;
  }
  return previous[b.length];
}

/**
 * Seconds as the nearest whole millisecond. Values beyond what a double
 * holds exactly are clamped; the library refuses or clamps them anyway.
 * @param {unknown} seconds
 * @param {string} what
 */
function secondsToMs(seconds, what) {
  if (typeof seconds !== 'number') {
    throw argumentError(`${what} must be a number of seconds`);
  }
  if (Number.isNaN(seconds)) {
    throw causeError(BadArgumentsError, 'not_a_number', { time_name: what });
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
    throw argumentError(`${what} must be a whole number`);
  }
  return Math.min(Math.max(value, -INT32_MAX), INT32_MAX);
}

/** The vorlo_start() arguments for convert()'s arguments. */
function startArguments(input, output, options) {
  checkOptionNames(options);
  const { start = 0, end, duration, width, fps, signal } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw argumentError('signal must be an AbortSignal');
  }
  const startMs = secondsToMs(start, 'start');
  const bad = (key) => causeError(BadArgumentsError, key);
  if (startMs < 0) {
    throw bad('negative_start');
  }
  let endMs = -1;
  if (end !== undefined && duration !== undefined) {
    throw bad('end_and_duration');
  }
  if (end !== undefined) {
    endMs = secondsToMs(end, 'end');
    if (endMs <= startMs) {
      throw bad('empty_segment');
    }
  } else if (duration !== undefined) {
    const durationMs = secondsToMs(duration, 'duration');
    if (durationMs <= 0) {
      // The same cause as an end not after the start, worded for a duration.
      throw new BadArgumentsError(refusalText('empty_duration', ARGUMENT_NAMES), {
        code: causeCode('empty_segment'),
      });
    }
    endMs = Math.min(startMs + durationMs, Number.MAX_SAFE_INTEGER);
  }
  const badPath = (what) => causeError(BadArgumentsError, 'nul_in_path', { path_name: what });
  const paths = [pathArgument(input, 'input', badPath), pathArgument(output, 'output', badPath)];
  checkPathLength(paths[0].given, 'input');
  checkPathLength(paths[1].given, 'output');
  return [
    paths[0].arg,
    paths[1].arg,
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
      native.cancel(id);
      cancelSent = true;
    }
    const { status, progress } = native.poll(id);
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

function outcome(state, report, output, abortTooLate) {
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
      abortTooLate,
    };
  }
  if (state === STATE_FAILED) {
    throw jobError(String(report.error ?? 'unknown error'), output);
  }
  if (state === STATE_CANCELLED) {
    throw new CancelledError();
  }
  throw new VorloError(`the conversion ended in state ${state}`, { code: 'VORLO_UNKNOWN' });
}

const slots = new SlotQueue();

function busyError(othersHoldAll) {
  return new BusyError(refusalText(othersHoldAll ? 'busy_foreign' : 'busy'));
}

/**
 * Since when the slots have stood still in other hands: both held by jobs
 * this instance did not start, all of them ended. A thread of this package
 * frees its ended jobs within a poll; a job left like that stays so. Null
 * while this instance holds a slot or another's job still runs.
 * @param {number | null} since
 */
function standingStillSince(since) {
  if (native.heldCount() > 0) {
    return null;
  }
  for (let slot = 0; slot < LIMITS.max_jobs; ++slot) {
    const state = native.status(slot);
    if (state >= 0 && state < STATE_DONE) {
      return null;
    }
  }
  return since ?? Date.now();
}

/**
 * Starts the job once a slot is free, after the conversions called before
 * it; with `wait: false`, only if one is free now. Resolves with the job id.
 */
async function startInTurn(args, request, options) {
  const { signal, wait = true } = options;
  const abort = () => abortError(signal);
  // Not waiting still lets the starts called before this one go first, but
  // not those waiting for a slot: the slots are spoken for.
  if (!wait && slots.starved) {
    throw busyError(false);
  }
  await slots.turn(signal, abort);
  try {
    let stillSince = null;
    for (;;) {
      if (signal?.aborted) {
        throw abort();
      }
      const id = await native.start(...args);
      if (id >= 0) {
        return id;
      }
      if (id !== -2) {
        throw await startError(id, request);
      }
      if (!wait) {
        throw busyError(native.heldCount() === 0);
      }
      stillSince = standingStillSince(stillSince);
      if (stillSince !== null && Date.now() - stillSince >= OTHER_USER_WAIT_MS) {
        throw busyError(true);
      }
      await slots.pause(signal, abort);
    }
  } finally {
    slots.done();
  }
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
    throw argumentError('options must be an object');
  }
  const { signal, onProgress, wait } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw argumentError('onProgress must be a function');
  }
  if (wait !== undefined && typeof wait !== 'boolean') {
    throw argumentError('wait must be true or false');
  }
  const args = startArguments(input, output, options);
  const outPath = pathArgument(output, 'output', Error).given;
  const request = {
    input: pathArgument(input, 'input', Error).given,
    output: outPath,
    startMs: args[2],
    durationMs: async () => {
      const report = await native.probe(args[0]);
      return report.ok === true ? report.duration_ms : 0;
    },
  };
  if (signal?.aborted) {
    throw abortError(signal);
  }
  const id = await startInTurn(args, request, options);
  try {
    // Also true for an abort while the input was being opened.
    const aborted = () => Boolean(signal?.aborted);
    const state = await waitForEnd(id, options, new OverallEstimate(args[5]), aborted);
    const report = native.result(id);
    // A job that ended done despite the cancel request keeps its GIF: it may
    // have replaced a file already, and its path may name another file by
    // now. The abort came too late, and the result says so.
    if (aborted() && state !== STATE_DONE) {
      throw abortError(signal);
    }
    return outcome(state, report, outPath, aborted());
  } catch (error) {
    // An onProgress that throws stops the job; its error is what rejects.
    native.cancel(id);
    throw error;
  } finally {
    await freeWhenEnded(id);
    slots.slotFreed();
  }
}

// vorlo_free() waits for a running worker, which would hold the event loop;
// a cancelled job is given the time to stop on its own first.
async function freeWhenEnded(id) {
  for (;;) {
    const status = native.status(id);
    if (status < 0 || status >= STATE_DONE) {
      break;
    }
    await sleep(POLL_INTERVAL_MS / 5);
  }
  native.free(id);
}

module.exports = { convert, pathArgument, startArguments, secondsToMs };
