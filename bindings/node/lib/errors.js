'use strict';
// The errors the package rejects with.

const { refusalText } = require('./rules');

// The names the shared refusal texts give the request's parts here.
const ARGUMENT_NAMES = { input_name: 'input', output_name: 'output', start_name: 'start' };

/**
 * Base class of every error from the library. `code` is the negative
 * result of vorlo_start() for a refused request, 5 (the failed state) for a
 * failed conversion, and null for a failed probe.
 */
class VorloError extends Error {
  /**
   * @param {string} message
   * @param {number | null} [code]
   */
  constructor(message, code = null) {
    super(message);
    this.name = new.target.name;
    this.code = code;
  }
}

function startErrorClass(name, code, summary) {
  const cls = class extends VorloError {
    /** @param {string} [message] */
    constructor(message = summary) {
      super(message, code);
    }
  };
  Object.defineProperty(cls, 'name', { value: name });
  cls.code = code;
  return cls;
}

/** A path is empty, too long or the input itself, the start is negative, or the segment is empty (code -1). */
const BadArgumentsError = startErrorClass(
  'BadArgumentsError',
  -1,
  refusalText(-1, ARGUMENT_NAMES),
);
/** Both conversion slots are taken (code -2). */
const BusyError = startErrorClass('BusyError', -2, refusalText(-2, ARGUMENT_NAMES));
/** The input cannot be opened or probed as media (code -3). */
const CannotOpenInputError = startErrorClass(
  'CannotOpenInputError',
  -3,
  refusalText(-3, ARGUMENT_NAMES),
);
/** The library could not start a worker thread (code -4). */
const ThreadError = startErrorClass('ThreadError', -4, refusalText(-4, ARGUMENT_NAMES));
/** The input has no video stream (code -5). */
const NoVideoStreamError = startErrorClass(
  'NoVideoStreamError',
  -5,
  refusalText(-5, ARGUMENT_NAMES),
);

const START_ERRORS = [
  BadArgumentsError,
  BusyError,
  CannotOpenInputError,
  ThreadError,
  NoVideoStreamError,
];

/** The conversion stopped on an error; `reason` is the library's phrase. */
class JobFailedError extends VorloError {
  /** @param {string} reason */
  constructor(reason) {
    super(`conversion failed: ${reason}`, 5);
    this.reason = reason;
  }
}

/** vorlo_probe() could not describe the file; `reason` is its text. */
class ProbeError extends VorloError {
  /** @param {string} reason */
  constructor(reason) {
    super(`cannot probe: ${reason}`, null);
    this.reason = reason;
  }
}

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

/**
 * The error for a negative vorlo_start() result.
 * @param {number} code
 * @param {string} input the input path, for the messages that name it
 * @returns {VorloError}
 */
function startError(code, input) {
  const cls = START_ERRORS.find((candidate) => candidate.code === code);
  if (!cls) {
    return new VorloError(refusalText(code, { code }), code);
  }
  // The codes that concern the input name it.
  const text = refusalText(code, ARGUMENT_NAMES);
  return new cls(code === -3 || code === -5 ? `${text}: ${JSON.stringify(input)}` : text);
}

module.exports = {
  VorloError,
  BadArgumentsError,
  BusyError,
  CannotOpenInputError,
  ThreadError,
  NoVideoStreamError,
  JobFailedError,
  ProbeError,
  AbortError,
  startError,
};
