'use strict';
// Declaring libvorlo's eight calls, and making them for this instance of the
// package.
//
// The library takes calls from several threads at once: a start claims its
// slot by compare-and-swap, and each thread has its own probe text. Only a
// job's progress and result texts are kept per job, so each instance (one
// per thread: the main thread's, and one in each worker) touches only the
// jobs it started, and reads their texts on its own thread as soon as each
// call returns. Nothing is shared between instances.
//
// The calls that block (vorlo_start opens and probes the input,
// vorlo_probe the file) run one at a time, in call order. On the main
// thread they run on koffi's helper threads so that the event loop goes
// on; a worker makes them itself (see `blockingCall`). The others return
// at once, vorlo_free too, as convert() frees a job only once it has ended;
// the exit handler below is the one place that frees a running job.

const { isMainThread } = require('node:worker_threads');
const { loadLibrary } = require('./locate');

const SIGNATURES = {
  vorlo_start:
    'int32_t vorlo_start(const char *in_path, const char *out_path, int64_t start_ms, ' +
    'int64_t end_ms, int32_t width, int32_t fps)',
  vorlo_status: 'int32_t vorlo_status(int32_t id)',
  vorlo_cancel: 'void vorlo_cancel(int32_t id)',
  vorlo_free: 'void vorlo_free(int32_t id)',
  vorlo_progress: 'const char *vorlo_progress(int32_t id)',
  vorlo_result: 'const char *vorlo_result(int32_t id)',
  vorlo_probe: 'const char *vorlo_probe(const char *path)',
  vorlo_version: 'const char *vorlo_version(void)',
};

function declare(lib, target) {
  const calls = {};
  for (const [name, signature] of Object.entries(SIGNATURES)) {
    try {
      calls[name] = lib.func(signature);
    } catch {
      throw new Error(`${target}: not a vorlo library, it lacks ${name}`);
    }
  }
  return calls;
}

const { calls, libraryPath } = loadLibrary(declare);

// The version text is static; reading it once here lets version() answer
// at once.
const versionText = calls.vorlo_version();

let queueTail = Promise.resolve();

/**
 * Runs `task` once every task queued before it has finished; resolves with
 * its result. A helper thread's probe text stays valid only until its next
 * probe, so no two are in flight at once.
 * @template T
 * @param {() => T | Promise<T>} task
 * @returns {Promise<T>}
 */
function serial(task) {
  const run = queueTail.then(task);
  queueTail = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

// koffi's asynchronous calls cannot be used from a worker thread: one
// terminated while such a call runs aborts the whole process, as koffi
// then reports the call's end to an environment that is being torn down
// ("FATAL ERROR: Error::ThrowAsJavaScriptException napi_throw"). A worker
// is a thread of its own already, so it makes these calls itself, which
// holds only its own event loop.
function blockingCall(fn, ...args) {
  if (!isMainThread) {
    return fn(...args);
  }
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, value) => (error ? reject(error) : resolve(value)));
  });
}

// Slots this instance holds: the jobs it started and has not freed.
const heldSlots = new Set();

// A thread that ends through process.exit() or an empty event loop (the
// main thread, or a worker) gives its slots back: each job is cancelled,
// then freed, which waits for its worker to stop (one packet or GIF frame,
// or the palette being computed). A terminated worker runs no JavaScript,
// so this does not run then (see the README, Threads).
process.on('exit', () => {
  for (const id of heldSlots) {
    calls.vorlo_cancel(id);
  }
  for (const id of heldSlots) {
    calls.vorlo_free(id);
  }
  heldSlots.clear();
});

function report(text, call) {
  if (typeof text !== 'string') {
    throw new Error(`${call} returned no text`);
  }
  return JSON.parse(text);
}

module.exports = {
  libraryPath,
  versionText,

  /** @returns {Promise<number>} the job id, or a negative start code */
  start: (input, output, startMs, endMs, width, fps) =>
    serial(async () => {
      const id = await blockingCall(calls.vorlo_start, input, output, startMs, endMs, width, fps);
      if (id >= 0) {
        heldSlots.add(id);
      }
      return id;
    }),

  /** How many slots this instance holds. */
  heldCount: () => heldSlots.size,

  /** The library's state of `slot`, whoever holds it (vorlo_status). */
  status: (slot) => calls.vorlo_status(slot),

  /** @returns {Promise<object>} the probe report */
  probe: (file) =>
    serial(async () => report(await blockingCall(calls.vorlo_probe, file), 'vorlo_probe')),

  /** @returns {{status: number, progress: object}} for a job of this instance */
  poll: (id) => ({
    status: calls.vorlo_status(id),
    progress: report(calls.vorlo_progress(id), 'vorlo_progress'),
  }),

  cancel: (id) => calls.vorlo_cancel(id),

  /** @returns {object} the result report of a job of this instance */
  result: (id) => report(calls.vorlo_result(id), 'vorlo_result'),

  free: (id) => {
    heldSlots.delete(id);
    calls.vorlo_free(id);
  },
};
