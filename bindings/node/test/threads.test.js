'use strict';
// One process, many threads: worker threads each load their own instance of
// the package, and all of them share the one library.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { Worker } = require('node:worker_threads');
const koffi = require('koffi');

const vorlo = require('..');
const { OTHER_USER_WAIT_MS } = require('../lib/slots');
const {
  SHORT_VIDEO,
  LONG_VIDEO,
  VIDEO_ENDS_EARLY,
  fixture,
  scratchDir,
  waitUntil,
} = require('./support');

const PACKAGE = path.join(__dirname, '..');
// The state of a slot, read straight from the library: the package would
// first reclaim what it finds abandoned, which is what is to be seen here.
const slotState = koffi.load(vorlo.libraryPath).func('int32_t vorlo_status(int32_t id)');
// Where the package cancels a job from its thread's exit (lib/process_lock.js).
const CANCELS_ON_THREAD_EXIT = ['x64', 'arm64'].includes(process.arch);

/**
 * A worker running `body` with `vorlo` and `data` in scope, after `prelude`
 * (which runs before the package loads); its messages go to `onMessage`.
 */
function startWorker(body, data, onMessage = () => {}, prelude = '') {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const send = (message) => parentPort.postMessage(message);
    ${prelude}
    const vorlo = require(workerData.package);
    const data = workerData.data;
    (async () => { ${body} })().catch((error) => send({ error: String(error && error.stack) }));`;
  const workerData = { package: PACKAGE, koffi: require.resolve('koffi'), data };
  const worker = new Worker(code, { eval: true, workerData });
  worker.on('message', onMessage);
  const exited = new Promise((resolve, reject) => {
    worker.on('error', reject);
    worker.on('exit', resolve);
  });
  return { worker, exited };
}

test('two workers and the main thread each probe their own file', async () => {
  const files = [SHORT_VIDEO, LONG_VIDEO, VIDEO_ENDS_EARLY].map(fixture);
  const expected = [];
  for (const file of files) {
    expected.push(await vorlo.probe(file));
  }
  assert.equal(new Set(expected.map((info) => JSON.stringify(info))).size, files.length);
  const ROUNDS = 200;
  const body = `
    let wrong = 0;
    for (let i = 0; i < data.rounds; ++i) {
      // A torn report fails to parse: it counts as wrong too.
      const info = await vorlo.probe(data.file).catch((error) => String(error));
      if (JSON.stringify(info) !== data.expected) ++wrong;
    }
    send({ wrong });`;
  const results = [1, 2].map((i) => {
    const data = { file: files[i], expected: JSON.stringify(expected[i]), rounds: ROUNDS };
    return new Promise((resolve, reject) => {
      const { exited } = startWorker(body, data, (message) =>
        message.error ? reject(new Error(message.error)) : resolve(message.wrong),
      );
      exited.catch(reject);
    });
  });
  let wrongHere = 0;
  for (let i = 0; i < ROUNDS; ++i) {
    const info = await vorlo.probe(files[0]).catch((error) => String(error));
    if (JSON.stringify(info) !== JSON.stringify(expected[0])) {
      ++wrongHere;
    }
  }
  assert.deepEqual([wrongHere, ...(await Promise.all(results))], [0, 0, 0]);
});

test('a worker that ends mid-conversion gives its slot back and leaves no GIF', async (t) => {
  const dir = scratchDir(t);
  // The worker's thread blocks as soon as its start call has returned, so
  // that it ends before it has read the id of the slot it took.
  const blockAfterStartCall = `
    const koffi = require(workerData.koffi);
    const load = koffi.load;
    koffi.load = (...args) => {
      const lib = load(...args);
      const declare = lib.func.bind(lib);
      lib.func = (signature) => {
        const fn = declare(signature);
        if (!signature.includes(' vorlo_start(')) {
          return fn;
        }
        return (...callArgs) => {
          const id = fn(...callArgs);
          send({ running: true });
          for (const until = Date.now() + 20000; Date.now() < until;);
          return id;
        };
      };
      return lib;
    };`;
  const cases = [
    {
      name: 'terminated',
      end: (worker) => worker.terminate(),
      cancelledAtExit: CANCELS_ON_THREAD_EXIT,
    },
    {
      name: 'calling process.exit',
      end: (worker) => worker.postMessage('exit'),
      cancelledAtExit: true,
    },
    {
      name: 'terminated while its start call runs',
      prelude: blockAfterStartCall,
      end: (worker) => worker.terminate(),
      cancelledAtExit: false,
    },
  ];
  for (const c of cases) {
    const out = path.join(dir, 'abandoned.gif');
    const body = `
      require('node:worker_threads').parentPort.on('message', () => process.exit(3));
      await vorlo.convert(data.input, data.output, {
        duration: 10, width: 1280, fps: 30,
        onProgress: (p) => { if (p.percent > 0) send({ running: true }); },
      });
      send({ finished: true });`;
    let running = false;
    let finished = false;
    const data = { input: fixture(LONG_VIDEO), output: out };
    const onMessage = (m) => {
      running ||= Boolean(m.running);
      finished ||= Boolean(m.finished);
    };
    const { worker, exited } = startWorker(body, data, onMessage, c.prelude);
    await waitUntil(() => running, 30000, `${c.name}: the worker's job to run`);
    await c.end(worker);
    await exited;
    if (c.cancelledAtExit) {
      // With no call from any other thread: the job stops of itself.
      await waitUntil(() => [4, -1].includes(slotState(0)), 2000, `${c.name}: the job to stop`);
    }
    // Two conversions at once, neither waiting: they need both slots, the
    // abandoned one included.
    const results = await Promise.all(
      [0, 1].map((i) =>
        vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, `after-${i}.gif`), {
          end: 2,
          width: 160,
          wait: false,
        }),
      ),
    );
    assert.equal(results.length, 2, c.name);
    assert.equal(finished, false, `${c.name}: the worker's conversion finished first`);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['after-0.gif', 'after-1.gif'], c.name);
    for (const name of fs.readdirSync(dir)) {
      fs.unlinkSync(path.join(dir, name));
    }
  }
});

test('conversions from a worker and the main thread queue for the two slots', async (t) => {
  const dir = scratchDir(t);
  const body = `
    const results = await Promise.all([0, 1, 2].map((i) =>
      vorlo.convert(data.input, data.dir + '/worker-' + i + '.gif', { end: 0.5, width: 64 })));
    send({ frames: results.map((r) => r.frames) });`;
  const fromWorker = new Promise((resolve, reject) => {
    const { exited } = startWorker(body, { input: fixture(SHORT_VIDEO), dir }, (message) =>
      message.error ? reject(new Error(message.error)) : resolve(message.frames),
    );
    exited.catch(reject);
  });
  const here = await Promise.all(
    [0, 1, 2].map((i) =>
      vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, `main-${i}.gif`), { end: 0.5, width: 64 }),
    ),
  );
  const frames = [...here.map((r) => r.frames), ...(await fromWorker)];
  assert.equal(frames.length, 6);
  assert.ok(
    frames.every((n) => n === frames[0] && n > 0),
    String(frames),
  );
  assert.equal(fs.readdirSync(dir).length, 6);
});

test('slots held by another user of the library count as busy, and waiting on them ends', async (t) => {
  const dir = scratchDir(t);
  // Another program in this process, calling the library itself. Its jobs
  // end but it never frees their slots.
  const lib = koffi.load(vorlo.libraryPath);
  const start = lib.func(
    'int32_t vorlo_start(const char *in, const char *out, int64_t s, int64_t e, int32_t w, int32_t f)',
  );
  const free = lib.func('void vorlo_free(int32_t id)');
  const ids = [0, 1].map((i) =>
    start(fixture(SHORT_VIDEO), path.join(dir, `other-${i}.gif`), 0, 300, 64, 5),
  );
  t.after(() => ids.forEach((id) => free(id)));
  assert.deepEqual(ids, [0, 1]);
  const out = path.join(dir, 'mine.gif');
  const cases = [
    { options: { wait: false }, least: 0, most: 1000 },
    { options: {}, least: OTHER_USER_WAIT_MS, most: OTHER_USER_WAIT_MS + 5000 },
  ];
  for (const c of cases) {
    const began = Date.now();
    await assert.rejects(vorlo.convert(fixture(SHORT_VIDEO), out, c.options), (error) => {
      assert.ok(error instanceof vorlo.BusyError, String(error));
      assert.equal(error.code, 'VORLO_BUSY');
      assert.match(error.message, /another user of the library/);
      return true;
    });
    const waited = Date.now() - began;
    assert.ok(waited >= c.least && waited < c.most, `waited ${waited} ms`);
  }
  // Once one is freed, a conversion goes through.
  free(ids.pop());
  assert.equal((await vorlo.convert(fixture(SHORT_VIDEO), out, { end: 0.3, width: 64 })).width, 64);
});
