'use strict';
// Finding libvorlo, declaring its eight calls, and making every call through
// one queue.
//
// The library takes no lock, so no two of its calls may overlap. Every call
// therefore runs as one task of `serial()`, one after the other. The two
// calls that open files (vorlo_start, vorlo_probe) run on koffi's worker
// threads so that the event loop goes on meanwhile; the queue still holds
// back every other call until they return. The rest never block (and
// vorlo_free is only made once a job has ended, when it returns at once),
// so they run on the main thread inside their task.

const path = require('node:path');
const koffi = require('koffi');

const LIBRARY_ENV = 'VORLO_LIBRARY';
const SONAME = 'libvorlo.so.1';
const NAMES_BESIDE_PACKAGE = [SONAME, 'libvorlo.so'];
const PACKAGE_DIR = path.join(__dirname, '..');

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

/**
 * Places to load the library from, in order: [description, target]. A
 * target of null is a place that had nothing to offer, kept so that the
 * error can still name it.
 * @returns {Array<[string, string | null]>}
 */
function libraryCandidates() {
  const candidates = [];
  const explicit = process.env[LIBRARY_ENV];
  candidates.push([`$${LIBRARY_ENV}`, explicit ? explicit : null]);
  for (const name of NAMES_BESIDE_PACKAGE) {
    candidates.push(['beside the package', path.join(PACKAGE_DIR, name)]);
  }
  candidates.push(["the system's dynamic loader", SONAME]);
  return candidates;
}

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
  for (const [description, target] of libraryCandidates()) {
    if (target === null) {
      tried.push(`  - ${description}: not set`);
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
  const error = new Error(
    'cannot load the vorlo shared library; looked in:\n' +
      tried.join('\n') +
      `\nSet ${LIBRARY_ENV} to the path of ${SONAME}, or install it where the` +
      " system's dynamic loader finds it.",
  );
  error.name = 'LibraryNotFoundError';
  error.code = 'ERR_VORLO_LIBRARY_NOT_FOUND';
  error.tried = tried.map((line) => line.replace(/^ {2}- /, ''));
  throw error;
}

const { calls, libraryPath } = loadLibrary();

// The version text is static; reading it once here, before anything else
// can run, lets version() answer without waiting for the queue.
const versionText = calls.vorlo_version();

let queueTail = Promise.resolve();
let asyncCallRunning = false;

/**
 * Runs `task` once every task queued before it has finished; resolves with
 * its result. A task may return a promise, and the queue waits for it.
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

// Slots this process holds, freed at exit whatever the state of their jobs.
const heldSlots = new Set();

process.on('exit', () => {
  // A koffi worker thread may be inside vorlo_start or vorlo_probe right
  // now; no call may overlap it. The library's own unloading at exit joins
  // its workers and removes unfinished output in that case.
  if (asyncCallRunning) {
    return;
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
  LIBRARY_ENV,
  SONAME,
  libraryPath,
  versionText,
  serial,

  /** @returns {Promise<number>} the job id or a negative start code */
  start: (input, output, startMs, endMs, width, fps) =>
    serial(async () => {
      const id = await offMainThread(calls.vorlo_start, input, output, startMs, endMs, width, fps);
      if (id >= 0) {
        heldSlots.add(id);
      }
      return id;
    }),

  /** @returns {Promise<object>} the probe report */
  probe: (file) =>
    serial(async () => report(await offMainThread(calls.vorlo_probe, file), 'vorlo_probe')),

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
      calls.vorlo_free(id);
    }),
};
