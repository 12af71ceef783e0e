'use strict';
// Finding libvorlo, declaring its eight calls, and making every call through
// one queue and one process-wide lock.
//
// The library takes no lock, so no two of its calls may overlap anywhere in
// the process. Within this instance of the package every call runs as one
// task of `serial()`, one after the other; each task also holds the lock
// that all instances (one per worker thread) share, from before the call
// until its text has been read. On the main thread the two calls that open
// files (vorlo_start, vorlo_probe) run on koffi's helper threads so that the
// event loop goes on meanwhile; their text is read back on this thread,
// still under the lock. A worker thread makes them itself (see
// `blockingCall`).
// The rest never block (and vorlo_free is only made once a job has ended,
// when it returns at once), so they run on this thread inside their task.

const path = require('node:path');
const { isMainThread } = require('node:worker_threads');
const koffi = require('koffi');
const { processLock, SLOTS } = require('./process_lock');

const { LIBRARY_ENV, SONAME, libraryCandidates, explainNotFound } = require('./locate');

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

function describeFailure(target, failure) {
  // dlerror() texts usually name the file already.
  const reason = failure && failure.message ? failure.message : String(failure);
  return reason.includes(target) ? reason : `${target}: ${reason}`;
}

function loadLibrary() {
  const tried = [];
  for (const { description, target, skipped } of libraryCandidates()) {
    if (target === null || skipped) {
      tried.push(`  - ${description}: ${skipped || 'not set'}`);
      continue;
    }
    let lib = null;
    try {
      lib = koffi.load(target);
      return { calls: declare(lib, target), libraryPath: target };
    } catch (failure) {
      if (lib) {
        lib.unload();
      }
      tried.push(`  - ${description}: ${describeFailure(target, failure)}`);
    }
  }
  const error = new Error(explainNotFound(tried.map((line) => line.replace(/^ {2}- /, ''))));
  error.name = 'LibraryNotFoundError';
  error.code = 'ERR_VORLO_LIBRARY_NOT_FOUND';
  error.tried = tried.map((line) => line.replace(/^ {2}- /, ''));
  throw error;
}

const { calls, libraryPath } = loadLibrary();

// The version text is static; reading it once here, before anything else
// can run, lets version() answer without waiting for the queue.
const versionText = calls.vorlo_version();

const shared = processLock(libraryPath);

const STATE_DONE = 3;

let queueTail = Promise.resolve();
let asyncCallRunning = false;

/**
 * Runs `task` once every task queued before it has finished, holding the
 * process-wide lock; resolves with its result. A task may return a
 * promise, and both wait for it.
 * @template T
 * @param {() => T | Promise<T>} task
 * @returns {Promise<T>}
 */
function serial(task) {
  const run = queueTail.then(async () => {
    await shared.acquire();
    try {
      return await task();
    } finally {
      shared.release();
    }
  });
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
  return isMainThread ? offMainThread(fn, ...args) : fn(...args);
}

function offMainThread(fn, ...args) {
  return new Promise((resolve, reject) => {
    asyncCallRunning = true;
    fn.async(...args, (error, value) => {
      asyncCallRunning = false;
      if (error) {
        reject(error);
      } else {
        resolve(value);
      }
    });
  });
}

// Slots this instance holds.
const heldSlots = new Set();

// How long a start left by a thread that ended may still take the slot it
// would have had; its call runs on although its thread has gone.
const ORPHANED_START_MS = 10000;
let orphanedStartSeen = null;

/**
 * A start whose thread ended before the call returned: the slot it took is
 * in use with no owner, and not one of those in use before it. That slot is
 * recorded as the ended thread's, to be reclaimed like its others.
 */
function adoptOrphanedStart() {
  const { thread, inUseBefore } = shared.startInProgress();
  if (thread === 0 || thread === shared.myThread || shared.threadAlive(thread)) {
    orphanedStartSeen = null;
    return;
  }
  for (let slot = 0; slot < SLOTS; ++slot) {
    const taken = calls.vorlo_status(slot) >= 0 && shared.owner(slot) === 0;
    if (taken && (inUseBefore & (1 << slot)) === 0) {
      shared.adopt(slot, thread);
      shared.started();
      orphanedStartSeen = null;
      return;
    }
  }
  // Not yet, or the start failed: after a while it counts as failed.
  orphanedStartSeen ??= Date.now();
  if (Date.now() - orphanedStartSeen > ORPHANED_START_MS) {
    shared.started();
    orphanedStartSeen = null;
  }
}

/**
 * Slots whose thread has ended (a terminated worker, a thread that went
 * without freeing them): their jobs are cancelled, and the slots freed once
 * the jobs have stopped. Runs under the lock.
 */
function reclaimAbandonedSlots() {
  adoptOrphanedStart();
  for (let slot = 0; slot < SLOTS; ++slot) {
    const owner = shared.owner(slot);
    if (owner === 0 || owner === shared.myThread || shared.threadAlive(owner)) {
      continue;
    }
    const status = calls.vorlo_status(slot);
    if (status >= 0 && status < STATE_DONE) {
      calls.vorlo_cancel(slot);
      continue;
    }
    calls.vorlo_free(slot);
    shared.disown(slot);
  }
}

function slotsInUse() {
  let mask = 0;
  for (let slot = 0; slot < SLOTS; ++slot) {
    if (calls.vorlo_status(slot) >= 0) {
      mask |= 1 << slot;
    }
  }
  return mask;
}

/**
 * Who holds each slot, as seen under the lock: 'free'; 'package' (this or
 * another instance of the package); 'ending' (a thread that has ended, so
 * the slot is being reclaimed); or 'other' (another user of the library in
 * this process).
 */
function slotHolders() {
  const holders = [];
  for (let slot = 0; slot < SLOTS; ++slot) {
    const owner = shared.owner(slot);
    if (calls.vorlo_status(slot) < 0) {
      holders.push('free');
    } else if (owner === 0) {
      holders.push('other');
    } else {
      const alive = owner === shared.myThread || shared.threadAlive(owner);
      holders.push(alive ? 'package' : 'ending');
    }
  }
  return holders;
}

process.on('exit', () => {
  // A thread that exits stops its jobs; nothing may wait here. The cancel
  // request is one atomic store in the library, safe beside any other call.
  for (const id of heldSlots) {
    calls.vorlo_cancel(id);
  }
  // A koffi worker thread may be inside vorlo_start or vorlo_probe for this
  // instance right now, or another thread may hold the lock; then the
  // slots are left to other instances (they find this thread gone) or to
  // the library's own unloading at process exit, which joins its workers
  // and removes unfinished output.
  if (asyncCallRunning || heldSlots.size === 0 || !shared.tryAcquire()) {
    return;
  }
  try {
    for (const id of heldSlots) {
      calls.vorlo_free(id);
      shared.disown(id);
    }
    heldSlots.clear();
  } finally {
    shared.release();
  }
});

function report(text, call) {
  if (typeof text !== 'string') {
    throw new Error(`${call} returned no text`);
  }
  return JSON.parse(text);
}

module.exports = {
  LIBRARY_ENV,
  SONAME,
  libraryPath,
  versionText,
  serial,

  /**
   * Starts a job after reclaiming abandoned slots.
   * @returns {Promise<{id: number, holders: string[]}>} the job id or a
   *   negative start code, and for a busy refusal who holds the slots
   */
  start: (input, output, startMs, endMs, width, fps) =>
    serial(async () => {
      reclaimAbandonedSlots();
      shared.starting(slotsInUse());
      let id;
      try {
        id = await blockingCall(calls.vorlo_start, input, output, startMs, endMs, width, fps);
      } finally {
        shared.started();
      }
      if (id >= 0) {
        heldSlots.add(id);
        shared.claim(id);
      }
      return { id, holders: id === -2 ? slotHolders() : [] };
    }),

  /** Reclaims abandoned slots; resolves with who holds each slot afterwards. */
  reclaim: () =>
    serial(() => {
      reclaimAbandonedSlots();
      return slotHolders();
    }),

  /** @returns {Promise<object>} the probe report */
  probe: (file) =>
    serial(async () => report(await blockingCall(calls.vorlo_probe, file), 'vorlo_probe')),

  /** @returns {Promise<{status: number, progress: object}>} */
  poll: (id) =>
    serial(() => ({
      status: calls.vorlo_status(id),
      progress: report(calls.vorlo_progress(id), 'vorlo_progress'),
    })),

  cancel: (id) => serial(() => calls.vorlo_cancel(id)),

  /** @returns {Promise<object>} the result report */
  result: (id) => serial(() => report(calls.vorlo_result(id), 'vorlo_result')),

  free: (id) =>
    serial(() => {
      heldSlots.delete(id);
      shared.disown(id);
      calls.vorlo_free(id);
    }),
};
