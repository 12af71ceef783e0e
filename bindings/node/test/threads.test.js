'use strict';
// One process, many threads: worker threads each load their own instance of
// the package, and all of them share the one library.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { spawnSync } = require('node:child_process');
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
// The state of a slot, read straight from the library, whoever holds it.
const library = koffi.load(vorlo.libraryPath);
const slotState = library.func('int32_t vorlo_status(int32_t id)');
const freeSlot = library.func('void vorlo_free(int32_t id)');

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

// Run in a child: loads the library and, for each forged value, sets a
// variable of the name an earlier version of the package read an address
// from (its pid and the library's handle); then requires the package,
// converts, and reports the VORLO_ variables before and after, its own and
// a child's.
const FORGED_STATE = `
  const koffi = require('koffi');
  const { execFileSync } = require('node:child_process');
  const [pkg, library, input, output, forged] = process.argv.slice(1);
  const names = (env) => Object.keys(env).filter((k) => k.startsWith('VORLO_')).sort();
  if (forged) {
    koffi.load(library);
    const dlopen = koffi.load('libc.so.6').func('uintptr_t dlopen(const char *file, int flags)');
    const handle = dlopen(library, 2).toString(16);
    process.env['VORLO_NODE_STATE1_' + process.pid + '_' + handle] = forged;
  }
  const before = names(process.env);
  const vorlo = require(pkg);
  vorlo.convert(input, output, { end: 0.5, width: 64 }).then((r) => {
    const child = execFileSync('env', { encoding: 'utf8' }).split('\\n').map((l) => l.split('=')[0]);
    console.log(JSON.stringify({
      before, after: names(process.env), child: child.filter((k) => k.startsWith('VORLO_')).sort(),
      frames: r.frames,
    }));
  });`;

test('the package reads and writes no VORLO_ variable, and a forged one changes nothing', (t) => {
  const dir = scratchDir(t);
  for (const forged of ['', '10', '7fffdead0000']) {
    const output = path.join(dir, `forged-${forged || 'none'}.gif`);
    const done = spawnSync(
      process.execPath,
      ['-e', FORGED_STATE, PACKAGE, vorlo.libraryPath, fixture(SHORT_VIDEO), output, forged],
      { encoding: 'utf8', timeout: 60000, env: { ...process.env, NODE_PATH: path.join(PACKAGE, 'node_modules') } },
    );
    assert.equal(done.status, 0, `forged ${JSON.stringify(forged)}: signal ${done.signal}\n${done.stderr}`);
    const seen = JSON.parse(done.stdout);
    assert.deepEqual(seen.after, seen.before, forged);
    assert.deepEqual(seen.child, seen.before, forged);
    assert.ok(seen.frames > 0);
  }
});

test('a worker that exits mid-conversion gives its slot back at once', async (t) => {
  const dir = scratchDir(t);
  const body = `
    require('node:worker_threads').parentPort.on('message', () => process.exit(3));
    await vorlo.convert(data.input, data.output, {
      duration: 10, width: 1280, fps: 30,
      onProgress: (p) => { if (p.percent > 0) send({ running: true }); },
    });
    send({ finished: true });`;
  let running = false;
  let finished = false;
  const data = { input: fixture(LONG_VIDEO), output: path.join(dir, 'left.gif') };
  const { worker, exited } = startWorker(body, data, (m) => {
    running ||= Boolean(m.running);
    finished ||= Boolean(m.finished);
  });
  await waitUntil(() => running, 30000, "the worker's job to run");
  const asked = Date.now();
  worker.postMessage('exit');
  assert.equal(await exited, 3);
  // The exit handler cancelled and freed the job before the thread ended.
  const backAfter = Date.now() - asked;
  assert.deepEqual([slotState(0), slotState(1)], [-1, -1], `after ${backAfter} ms`);
  t.diagnostic(`slot back ${backAfter} ms after the worker was asked to exit`);
  // Two conversions at once, neither waiting: they need both slots.
  const results = await Promise.all(
    [0, 1].map((i) =>
      vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, `after-${i}.gif`), {
        end: 2,
        width: 160,
        wait: false,
      }),
    ),
  );
  assert.equal(results.length, 2);
  assert.equal(finished, false, "the worker's conversion finished first");
  assert.deepEqual(fs.readdirSync(dir).sort(), ['after-0.gif', 'after-1.gif']);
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

// Last in this file: the slot it shows lost is freed by hand at its end.
test("a terminated worker's job runs to its end, and its slot stays taken", async (t) => {
  const dir = scratchDir(t);
  const body = `
    await vorlo.convert(data.input, data.output, {
      duration: 10, width: 1280, fps: 30,
      onProgress: (p) => { if (p.percent > 0) send({ running: true }); },
    });`;
  let running = false;
  const output = path.join(dir, 'left.gif');
  const { worker, exited } = startWorker(body, { input: fixture(LONG_VIDEO), output }, (m) => {
    running ||= Boolean(m.running);
  });
  await waitUntil(() => running, 30000, "the worker's job to run");
  const slot = [0, 1].find((id) => slotState(id) >= 0);
  t.after(() => freeSlot(slot));
  const terminated = Date.now();
  await worker.terminate();
  await exited;
  // No JavaScript of the worker runs once it is terminated: nothing cancels
  // or frees its job, which ends as done and keeps its GIF.
  await waitUntil(() => slotState(slot) === 3, 60000, "the worker's job to end");
  t.diagnostic(`the job ended ${Date.now() - terminated} ms after the worker was terminated`);
  assert.equal(fs.readFileSync(output).subarray(0, 6).toString('latin1'), 'GIF89a');
  const { frames } = await vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, 'a.gif'), {
    end: 1,
    width: 64,
    wait: false,
  });
  assert.ok(frames > 0);
  assert.equal(slotState(slot), 3, 'the slot is still taken');
  // Two at once now find one slot: the second waits for the first.
  const both = [0, 1].map((i) =>
    vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, `b-${i}.gif`), { end: 1, width: 64, wait: i === 0 }),
  );
  await assert.rejects(both[1], vorlo.BusyError);
  assert.ok((await both[0]).frames > 0);
});
