'use strict';
// Jobs side by side: aborting, the two slots, probes meanwhile, and an event
// loop that keeps running.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const vorlo = require('..');
const { SHORT_VIDEO, LONG_VIDEO, fixture, scratchDir, waitUntil } = require('./support');

// Seconds of 720p at full size: long enough in both phases to be caught in
// either.
const LONG_JOB = { duration: 10, width: 1280, fps: 30 };

// Both slots are free: two short conversions can start side by side.
async function assertBothSlotsFree(dir) {
  const outputs = [path.join(dir, 'free-0.gif'), path.join(dir, 'free-1.gif')];
  const results = await Promise.all(
    outputs.map((out) => vorlo.convert(fixture(SHORT_VIDEO), out, { end: 0.3, width: 64 })),
  );
  assert.equal(results.length, 2);
  for (const out of outputs) {
    fs.unlinkSync(out);
  }
}

function isAbortError(error) {
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  assert.ok(error instanceof vorlo.AbortError);
  return true;
}

test('aborting in each phase rejects with AbortError, leaves nothing and frees the slot', async (t) => {
  const dir = scratchDir(t);
  const cases = [
    { name: 'before the start', when: 'before' },
    { name: 'while the input is opened', when: 'at once' },
    { name: 'in the decode phase', when: (p) => p.phase === 'decode' && p.percent > 0 },
    { name: 'in the encode phase', when: (p) => p.phase === 'encode' && p.frames > 0 },
  ];
  for (const c of cases) {
    const out = path.join(dir, 'aborted.gif');
    const controller = new AbortController();
    const seen = [];
    const reason = new Error(`stop ${c.name}`);
    if (c.when === 'before') {
      controller.abort(reason);
    }
    const job = vorlo.convert(fixture(LONG_VIDEO), out, {
      ...LONG_JOB,
      signal: controller.signal,
      onProgress: (p) => {
        seen.push(p);
        if (typeof c.when === 'function' && c.when(p)) {
          controller.abort(reason);
        }
      },
    });
    if (c.when === 'at once') {
      controller.abort(reason);
    }
    await assert.rejects(job, (error) => isAbortError(error) && error.cause === reason);
    if (typeof c.when === 'function') {
      assert.ok(seen.some(c.when), `${c.name}: the phase was never reported`);
      assert.ok(seen.every((p) => p.state !== 3), `${c.name}: the job finished first`);
    }
    assert.deepEqual(fs.readdirSync(dir), [], c.name);
    await assertBothSlotsFree(dir);
  }
});

test('an onProgress that throws cancels the job and rejects with its error', async (t) => {
  const dir = scratchDir(t);
  const out = path.join(dir, 'thrown.gif');
  const thrown = new Error('from onProgress');
  await assert.rejects(
    vorlo.convert(fixture(LONG_VIDEO), out, {
      ...LONG_JOB,
      onProgress: (p) => {
        if (p.percent > 0) {
          throw thrown;
        }
      },
    }),
    (error) => error === thrown,
  );
  assert.deepEqual(fs.readdirSync(dir), []);
  await assertBothSlotsFree(dir);
});

test('two conversions run at once; a third waits for a slot, or is busy when told not to wait', async (t) => {
  const dir = scratchDir(t);
  const controller = new AbortController();
  let running = 0;
  const started = (p) => {
    if (p.state === 2) {
      running |= 1;
    }
  };
  const jobs = [0, 1].map((i) =>
    vorlo.convert(fixture(LONG_VIDEO), path.join(dir, `job-${i}.gif`), {
      ...LONG_JOB,
      signal: controller.signal,
      onProgress: started,
    }),
  );
  const settled = Promise.allSettled(jobs);
  await waitUntil(() => running, 30000, 'the jobs to run');
  const short = (name, options = {}) =>
    vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, name), { end: 0.5, width: 64, ...options });
  await assert.rejects(short('busy.gif', { wait: false }), (error) => {
    assert.ok(error instanceof vorlo.BusyError);
    assert.equal(error.code, 'VORLO_BUSY');
    return true;
  });
  // Waiting, in call order: the first waiter is aborted, the second goes on waiting.
  const giveUp = new AbortController();
  const abandoned = short('abandoned.gif', { signal: giveUp.signal });
  let thirdSettled = false;
  const third = short('third.gif').finally(() => {
    thirdSettled = true;
  });
  for (let i = 0; i < 3; ++i) {
    const info = await vorlo.probe(fixture(SHORT_VIDEO));
    assert.equal(info.streams.find((s) => s.type === 'video').width, 320);
  }
  const reason = new Error('waited long enough');
  giveUp.abort(reason);
  await assert.rejects(abandoned, (error) => isAbortError(error) && error.cause === reason);
  // Waiting does not mean busy: still nothing for the third while both run.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(thirdSettled, false);
  assert.deepEqual(fs.readdirSync(dir), []);
  controller.abort();
  for (const outcome of await settled) {
    assert.equal(outcome.status, 'rejected');
    isAbortError(outcome.reason);
  }
  assert.equal((await third).width, 64);
  assert.deepEqual(fs.readdirSync(dir), ['third.gif']);
});

test('a second conversion to an output still being written is refused as output busy', async (t) => {
  const dir = scratchDir(t);
  const out = path.join(dir, 'shared.gif');
  const controller = new AbortController();
  let running = false;
  const first = vorlo.convert(fixture(LONG_VIDEO), out, {
    ...LONG_JOB,
    signal: controller.signal,
    onProgress: (p) => {
      running ||= p.state === 2;
    },
  });
  const firstSettled = first.catch((error) => error);
  await waitUntil(() => running, 30000, 'the first job to run');
  await assert.rejects(vorlo.convert(fixture(SHORT_VIDEO), out, { end: 0.5 }), (error) => {
    assert.ok(error instanceof vorlo.OutputBusyError);
    assert.ok(error instanceof vorlo.VorloError);
    assert.equal(error.code, 'VORLO_OUTPUT_BUSY');
    assert.equal(vorlo.OutputBusyError.result, -6);
    assert.equal(error.message, 'output busy: a job in the other slot is still writing output');
    return true;
  });
  controller.abort();
  isAbortError(await firstSettled);
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('five conversions at once all resolve, started in call order', async (t) => {
  const dir = scratchDir(t);
  const firstReport = [];
  const results = await Promise.all(
    [0, 1, 2, 3, 4].map((i) =>
      vorlo.convert(fixture(SHORT_VIDEO), path.join(dir, `five-${i}.gif`), {
        end: 1,
        width: 96,
        onProgress: () => {
          firstReport[i] ??= process.hrtime.bigint();
        },
      }),
    ),
  );
  assert.equal(results.length, 5);
  for (const [i, result] of results.entries()) {
    assert.equal(result.width, 96);
    assert.equal(fs.statSync(path.join(dir, `five-${i}.gif`)).size, result.outSizeBytes);
  }
  const order = [...firstReport.keys()].sort((a, b) => (firstReport[a] < firstReport[b] ? -1 : 1));
  assert.deepEqual(order, [0, 1, 2, 3, 4]);
});

test('an abort as the job ends done is too late: the GIF stays, and nothing else is removed', async (t) => {
  const here = process.cwd();
  t.after(() => process.chdir(here));
  const [a, b] = [scratchDir(t), scratchDir(t)];
  // B holds a file of the name the job writes in A.
  fs.writeFileSync(path.join(b, 'clip.gif'), 'not the GIF\n');
  const cases = [
    { name: 'abort only', then: () => {} },
    { name: 'abort after a chdir', then: () => process.chdir(b) },
  ];
  for (const c of cases) {
    process.chdir(a);
    const controller = new AbortController();
    const result = await vorlo.convert(fixture(SHORT_VIDEO), 'clip.gif', {
      end: 0.5,
      width: 64,
      signal: controller.signal,
      onProgress: (p) => {
        if (p.state === 3) {
          c.then();
          controller.abort();
        }
      },
    });
    assert.equal(result.abortTooLate, true, c.name);
    assert.equal(fs.statSync(path.join(a, 'clip.gif')).size, result.outSizeBytes, c.name);
    assert.equal(fs.readFileSync(path.join(b, 'clip.gif'), 'utf8'), 'not the GIF\n', c.name);
    process.chdir(here);
    fs.unlinkSync(path.join(a, 'clip.gif'));
  }
  const onTime = await vorlo.convert(fixture(SHORT_VIDEO), path.join(a, 'clip.gif'), {
    end: 0.5,
    width: 64,
  });
  assert.equal(onTime.abortTooLate, false);
});

// How late a 50 ms timer runs over `ms` while `during` runs: what the
// machine's own load costs it, and what the calls add.
async function timerLateness(ms, during) {
  let last = Date.now();
  let worst = 0;
  const timer = setInterval(() => {
    const now = Date.now();
    worst = Math.max(worst, now - last - 50);
    last = now;
  }, 50);
  try {
    await Promise.all([during(), new Promise((resolve) => setTimeout(resolve, ms))]);
  } finally {
    clearInterval(timer);
  }
  return worst;
}

test('the event loop keeps running during conversions and probes', async (t) => {
  const dir = scratchDir(t);
  // A loaded machine (a CI host testing several releases at once on two
  // cores) delays every timer; the bound grows with that delay alone.
  const idle = await timerLateness(1000, async () => {});
  const worst = await timerLateness(0, async () => {
    const jobs = [0, 1].map((i) =>
      vorlo.convert(fixture(LONG_VIDEO), path.join(dir, `loop-${i}.gif`), {
        duration: 4,
        width: 960,
        fps: 20,
        onProgress: () => {},
      }),
    );
    const probes = [];
    for (let i = 0; i < 5; ++i) {
      probes.push(vorlo.probe(fixture(LONG_VIDEO)));
    }
    await Promise.all([...jobs, ...probes]);
  });
  const bound = Math.max(200, 4 * idle);
  assert.ok(worst <= bound, `a 50 ms timer ran ${worst} ms late (idle: ${idle} ms)`);
});

test('a process that exits mid-conversion leaves nothing behind', async (t) => {
  const { spawnSync } = require('node:child_process');
  const dir = scratchDir(t);
  const out = path.join(dir, 'exit.gif');
  const child = `
    const vorlo = require(process.argv[1]);
    vorlo.convert(process.argv[2], process.argv[3], { duration: 10, width: 1280, fps: 30,
      onProgress: (p) => { if (p.percent > 0) process.exit(7); } });`;
  const started = Date.now();
  const done = spawnSync(
    process.execPath,
    ['-e', child, path.join(__dirname, '..'), fixture(LONG_VIDEO), out],
    { encoding: 'utf8', timeout: 60000 },
  );
  assert.equal(done.status, 7, done.stderr);
  assert.ok(Date.now() - started < 30000);
  assert.deepEqual(fs.readdirSync(dir), []);
});
