'use strict';
// The errors the package rejects with, and finding the one cause of a
// refusal that the library's codes leave open.
//
// Every error has a string `code`, as Node's own do: the system's name
// ('ENOENT', 'EACCES', ...) when a file is the cause, with `errno`,
// `syscall` and `path` as node:fs gives them, else 'VORLO_' and the key of
// the hosts' shared refusal text for the cause ('VORLO_BUSY',
// 'VORLO_START_PAST_END', ...).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { refusalKey, refusalText } = require('./rules');

// The names the shared refusal texts give the request's parts here.
const ARGUMENT_NAMES = {
  input_name: 'input',
  output_name: 'output',
  start_name: 'start',
  end_name: 'end',
  duration_name: 'duration',
};

/** The code of a cause named by a refusal text's key. */
const causeCode = (key) => `VORLO_${key.toUpperCase()}`;

/**
 * Base class of every error from the library.
 */
class VorloError extends Error {
  /**
   * @param {string} message
   * @param {{ code?: string, errno?: number, syscall?: string, path?: string | Buffer }} [details]
   */
  constructor(message, details = {}) {
    super(message);
    this.name = new.target.name;
    this.code = details.code ?? new.target.code ?? 'VORLO_ERROR';
    for (const key of ['errno', 'syscall', 'path']) {
      if (details[key] !== undefined) {
        this[key] = details[key];
      }
    }
  }
}
VorloError.code = 'VORLO_ERROR';

function startErrorClass(name, result) {
  const key = refusalKey(result);
  const cls = class extends VorloError {
    /**
     * @param {string} [message]
     * @param {object} [details]
     */
    constructor(message = refusalText(key, ARGUMENT_NAMES), details = {}) {
      super(message, details);
    }
  };
  Object.defineProperty(cls, 'name', { value: name });
  cls.code = causeCode(key);
  cls.result = result;
  return cls;
}

/** The request was refused: a path, the start or the segment (vorlo_start() -1). */
const BadArgumentsError = startErrorClass('BadArgumentsError', -1);
/** No conversion slot is free and the caller asked not to wait, or the slots stayed held by another user of the library (-2). */
const BusyError = startErrorClass('BusyError', -2);
/** The input cannot be opened or read as media (-3). */
const CannotOpenInputError = startErrorClass('CannotOpenInputError', -3);
/** The library could not start a worker thread (-4). */
const ThreadError = startErrorClass('ThreadError', -4);
/** The input has no video stream (-5). */
const NoVideoStreamError = startErrorClass('NoVideoStreamError', -5);
/** A job in the other slot is still writing the same output file (-6). */
const OutputBusyError = startErrorClass('OutputBusyError', -6);

const START_ERRORS = [
  BadArgumentsError,
  BusyError,
  CannotOpenInputError,
  ThreadError,
  NoVideoStreamError,
  OutputBusyError,
];

/** The conversion stopped on an error; `reason` is the library's phrase. */
class JobFailedError extends VorloError {
  /**
   * @param {string} reason
   * @param {object} [details]
   */
  constructor(reason, details = {}) {
    super(`conversion failed: ${reason}`, details);
    this.reason = reason;
  }
}
JobFailedError.code = 'VORLO_JOB_FAILED';

/** The conversion was cancelled by the library, not through the caller's signal. */
class CancelledError extends VorloError {
  constructor(message = 'the conversion was cancelled') {
    super(message);
  }
}
CancelledError.code = 'VORLO_CANCELLED';

/** vorlo_probe() could not describe the file; `reason` is its text. */
class ProbeError extends VorloError {
  /**
   * @param {string} reason
   * @param {object} [details]
   */
  constructor(reason, details = {}) {
    super(`cannot probe: ${reason}`, details);
    this.reason = reason;
  }
}
ProbeError.code = 'VORLO_PROBE_FAILED';

/**
 * The operation was aborted through its AbortSignal, as Node's own APIs
 * report it: name "AbortError", code "ABORT_ERR", the signal's reason as
 * `cause`.
 */
class AbortError extends Error {
  /**
   * @param {string} [message]
   * @param {{ cause?: unknown }} [options]
   */
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

/** A TypeError with Node's code for an argument of the wrong type or an unknown option. */
function argumentError(message, code = 'ERR_INVALID_ARG_TYPE') {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

/** The details of a system error as node:fs reports them. */
function systemError(errno, syscall, file) {
  const [code, description] = util.getSystemErrorMap().get(errno) ?? ['EIO', 'i/o error'];
  return { code, errno, syscall, path: file, description };
}

/**
 * Why `file` cannot be read, as node:fs finds it, or the key of the
 * library's own cause: null when the system opens it as a regular file.
 * FIFOs and devices are never opened here (that could wait for a writer).
 */
function readProblem(file) {
  let stats;
  try {
    stats = fs.statSync(file);
  } catch (error) {
    return systemError(error.errno, 'stat', file);
  }
  if (stats.isDirectory()) {
    return systemError(-os.constants.errno.EISDIR, 'open', file);
  }
  if (!stats.isFile()) {
    return 'input_not_regular';
  }
  try {
    fs.closeSync(fs.openSync(file, 'r'));
  } catch (error) {
    return systemError(error.errno, 'open', file);
  }
  return null;
}

/** The directory part of a path; of a Buffer, as bytes, for names that are not UTF-8. */
function parentDirectory(file) {
  if (typeof file === 'string') {
    return path.dirname(file);
  }
  const slash = file.lastIndexOf(0x2f);
  return slash < 0 ? '.' : file.subarray(0, Math.max(slash, 1));
}

/**
 * Why `file` cannot be written as the output, as opening it for writing
 * would find: null when nothing the system says stops it.
 */
function writeProblem(file) {
  try {
    if (fs.statSync(file).isDirectory()) {
      return systemError(-os.constants.errno.EISDIR, 'open', file);
    }
    fs.accessSync(file, fs.constants.W_OK);
    return null;
  } catch (error) {
    if (error.code !== 'ENOENT') {
      return systemError(error.errno, 'open', file);
    }
  }
  try {
    fs.accessSync(parentDirectory(file), fs.constants.W_OK | fs.constants.X_OK);
  } catch (error) {
    return systemError(error.errno, 'open', file);
  }
  return null;
}

function describedPath(file) {
  return JSON.stringify(typeof file === 'string' ? file : file.toString('latin1'));
}

/** The error for an input the system refuses, thrown as `cls`. */
function inputSystemError(cls, problem) {
  const message = `${refusalText('input_error', { reason: problem.description })}: ${describedPath(problem.path)}`;
  const { code, errno, syscall } = problem;
  return new cls(message, { code, errno, syscall, path: problem.path });
}

/** A refusal whose one cause is the shared text `key`. */
function causeError(cls, key, values = {}) {
  return new cls(refusalText(key, { ...ARGUMENT_NAMES, ...values }), { code: causeCode(key) });
}

/**
 * The error for a negative vorlo_start() result, naming the one cause that
 * applies where the files or the request show it.
 * @param {number} result
 * @param {{ input: string | Buffer, output: string | Buffer, startMs: number, durationMs?: () => Promise<number> }} request
 * @returns {Promise<Error>}
 */
async function startError(result, request) {
  const cls = START_ERRORS.find((candidate) => candidate.result === result);
  if (!cls) {
    // Not a documented start result: the shared texts word it, or call it unknown.
    const key = refusalKey(result);
    const code = key === 'unknown' ? 'VORLO_UNKNOWN' : causeCode(key);
    return new VorloError(refusalText(result, { ...ARGUMENT_NAMES, code: result }), { code });
  }
  if (result === -3) {
    const problem = readProblem(request.input);
    if (problem === null) {
      return causeError(cls, 'input_not_media');
    }
    return typeof problem === 'string' ? causeError(cls, problem) : inputSystemError(cls, problem);
  }
  if (result === -1) {
    return badArgumentsCause(request);
  }
  const error = causeError(cls, refusalKey(result));
  if (result === -5) {
    error.message += `: ${describedPath(request.input)}`;
  }
  return error;
}

function sameFile(a, b) {
  try {
    const x = fs.statSync(a);
    const y = fs.statSync(b);
    return x.dev === y.dev && x.ino === y.ino;
  } catch {
    return false;
  }
}

// The request was checked for the causes it shows by itself before the
// start (paths, start, segment); what is left is in the files.
async function badArgumentsCause(request) {
  if (sameFile(request.input, request.output)) {
    return causeError(BadArgumentsError, 'same_file');
  }
  const durationMs = request.durationMs ? await request.durationMs() : 0;
  if (request.startMs > 0 && (durationMs <= 0 || request.startMs >= durationMs)) {
    return causeError(BadArgumentsError, 'start_past_end');
  }
  if (durationMs <= 0) {
    return causeError(BadArgumentsError, 'no_duration');
  }
  // The one cause left: the picture at this width is larger than a GIF may be.
  return causeError(BadArgumentsError, 'gif_too_large');
}

// Library phrases that name a cause of the system's or their own, whatever
// the call that gave them.
function phraseCause(reason) {
  if (reason === 'too many open files') {
    return systemError(-os.constants.errno.EMFILE, 'open', undefined);
  }
  if (reason === 'oom') {
    return 'oom';
  }
  return null;
}

function detailsOf(problem, file) {
  const { code, errno, syscall } = problem;
  return file === undefined ? { code, errno, syscall } : { code, errno, syscall, path: file };
}

/** The error for a job that failed with the library's phrase `reason`. */
function jobError(reason, output) {
  const cause = phraseCause(reason);
  if (cause !== null) {
    return new JobFailedError(
      reason,
      typeof cause === 'string' ? { code: causeCode(cause) } : detailsOf(cause),
    );
  }
  if (/output/.test(reason)) {
    const problem = writeProblem(output);
    if (problem) {
      const error = new JobFailedError(reason, detailsOf(problem, output));
      error.message += `: ${problem.description}: ${describedPath(output)}`;
      return error;
    }
  }
  return new JobFailedError(reason);
}

const PROBE_CAUSES = {
  'no stream info': 'input_not_media',
  'not a regular file': 'input_not_regular',
};

/** The error for a probe that failed with the library's text `reason`. */
function probeError(reason, file) {
  const cause = phraseCause(reason);
  if (cause !== null) {
    return new ProbeError(
      reason,
      typeof cause === 'string' ? { code: causeCode(cause) } : detailsOf(cause),
    );
  }
  if (Object.hasOwn(PROBE_CAUSES, reason)) {
    return new ProbeError(reason, { code: causeCode(PROBE_CAUSES[reason]) });
  }
  if (reason !== 'empty path' && !reason.startsWith('open: ')) {
    return new ProbeError(reason);
  }
  // Opening failed: the system says why, or it opens and is not media.
  const problem = readProblem(file);
  if (problem === null || typeof problem === 'string') {
    return new ProbeError(reason, { code: causeCode(problem ?? 'input_not_media') });
  }
  return new ProbeError(reason, detailsOf(problem, file));
}

module.exports = {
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
  ARGUMENT_NAMES,
  argumentError,
  causeCode,
  causeError,
  startError,
  jobError,
  probeError,
};
