'use strict';
// convert(): the GIF it writes, its progress reports and its errors.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { pathToFileURL } = require('node:url');

const vorlo = require('..');
const { startArguments } = require('../lib/convert');
const { startError } = require('../lib/errors');
const { DECODE_SHARE } = require('../lib/rules');
const {
  SHORT_VIDEO,
  LONG_VIDEO,
  VIDEO_ENDS_EARLY,
  AUDIO_ONLY,
  NOT_MEDIA,
  fixture,
  scratchDir,
  gifScreen,
} = require('./support');

test('a conversion writes the GIF its result describes', async (t) => {
  const dir = scratchDir(t);
  const cases = [
    { name: 'defaults to the end', output: 'a.gif', options: {}, width: 480, fps: 15, ms: 3000 },
    {
      name: 'start and end',
      output: 'b.gif',
      options: { start: 0.5, end: 2, width: 160, fps: 10 },
      width: 160,
      fps: 10,
      ms: 1500,
    },
    {
      name: 'duration, clamped width and fps, file: URL, no .gif extension',
      output: 'c.out',
      url: true,
      options: { start: 1, duration: 1.25, width: 10, fps: 99 },
      width: 64,
      fps: 30,
      ms: 1250,
    },
  ];
  for (const c of cases) {
    const output = path.join(dir, c.output);
    const result = await vorlo.convert(
      c.url ? pathToFileURL(fixture(SHORT_VIDEO)) : fixture(SHORT_VIDEO),
      c.url ? pathToFileURL(output) : output,
      c.options,
    );
    assert.equal(result.outPath, output, c.name);
    const screen = gifScreen(output);
    assert.equal(screen.signature, 'GIF89a', c.name);
    assert.equal(screen.width, result.width, c.name);
    assert.equal(screen.height, result.height, c.name);
    assert.equal(result.width, c.width, c.name);
    // 320x180 keeps its proportion, at an even height.
    assert.ok(Math.abs(result.height - (c.width * 180) / 320) <= 2, c.name);
    assert.equal(result.height % 2, 0, c.name);
    assert.equal(result.fps, c.fps, c.name);
    assert.equal(result.durationMs, c.ms, c.name);
    assert.ok(Math.abs(result.frames - (c.ms * c.fps) / 1000) <= 1, `${c.name}: ${result.frames}`);
    assert.equal(result.outSizeBytes, fs.statSync(output).size, c.name);
    assert.ok(result.elapsedMs >= 0, c.name);
  }
  // An output name that is not UTF-8, given as a Buffer as node:fs takes it.
  const oddName = Buffer.concat([Buffer.from(path.join(dir, 'd-')), Buffer.from([0xff, 0x2e])]);
  const odd = await vorlo.convert(fixture(SHORT_VIDEO), oddName, { end: 0.5, width: 64 });
  assert.ok(Buffer.isBuffer(odd.outPath) && odd.outPath.equals(oddName));
  assert.equal(fs.statSync(oddName).size, odd.outSizeBytes);
  fs.unlinkSync(oddName);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['a.gif', 'b.gif', 'c.out']);
});

test('progress rises to 100 and is reported a few times a second and at the end', async (t) => {
  const dir = scratchDir(t);
  const reports = [];
  const times = [];
  const result = await vorlo.convert(fixture(LONG_VIDEO), path.join(dir, 'p.gif'), {
    duration: 8,
    width: 640,
    fps: 15,
    onProgress: (p) => {
      reports.push(p);
      times.push(Date.now());
    },
  });
  assert.ok(reports.length >= 3, JSON.stringify(reports));
  for (const p of reports) {
    assert.deepEqual(Object.keys(p).sort(), [
      'frames',
      'overall',
      'percent',
      'phase',
      'processedMs',
      'state',
      'totalMs',
    ]);
    assert.equal(p.totalMs, 8000);
  }
  const overall = reports.map((p) => p.overall);
  const percents = reports.map((p) => p.percent);
  assert.deepEqual(overall, [...overall].sort((a, b) => a - b), 'overall never goes back');
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
  const last = reports[reports.length - 1];
  assert.equal(last.state, 3);
  assert.equal(last.overall, 100);
  assert.equal(last.frames, result.frames);
  assert.ok(overall.slice(0, -1).every((v) => v < 100), 'only the done job is at 100');
  // The encode phase moves the estimate on where the library's percent stands still.
  const encoding = reports.slice(0, -1).filter((p) => p.phase === 'encode' && p.frames > 0);
  assert.ok(encoding.length >= 1, 'no report during the encode phase');
  for (const p of encoding) {
    assert.ok(p.overall > 100 * DECODE_SHARE, JSON.stringify(p));
  }
  const gaps = times.slice(1, -1).map((time, i) => time - times[i]);
  assert.ok(Math.max(...gaps) < 1000, `gaps ${gaps}`);
});

test('refused requests reject with the start error of their code', async (t) => {
  const dir = scratchDir(t);
  const out = path.join(dir, 'x.gif');
  const cases = [
    [vorlo.CannotOpenInputError, -3, path.join(dir, 'missing.mkv'), {}],
    [vorlo.CannotOpenInputError, -3, fixture(NOT_MEDIA), {}],
    [vorlo.NoVideoStreamError, -5, fixture(AUDIO_ONLY), {}],
    [vorlo.BadArgumentsError, -1, fixture(SHORT_VIDEO), { start: 30 }],
    [vorlo.BadArgumentsError, -1, fixture(SHORT_VIDEO), { start: -1 }],
    [vorlo.BadArgumentsError, -1, '', {}],
  ];
  for (const [cls, code, input, options] of cases) {
    await assert.rejects(vorlo.convert(input, out, options), (error) => {
      assert.ok(error instanceof cls, `${input}: ${error}`);
      assert.ok(error instanceof vorlo.VorloError);
      assert.equal(error.code, code);
      assert.equal(error.name, cls.name);
      return true;
    });
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('every start code has its class', () => {
  const classes = [
    [-1, vorlo.BadArgumentsError],
    [-2, vorlo.BusyError],
    [-3, vorlo.CannotOpenInputError],
    [-4, vorlo.ThreadError],
    [-5, vorlo.NoVideoStreamError],
  ];
  for (const [code, cls] of classes) {
    const error = startError(code, 'in.mkv');
    assert.ok(error instanceof cls && error instanceof vorlo.VorloError && error instanceof Error);
    assert.equal(error.code, code);
    assert.equal(cls.code, code);
    assert.equal(error.name, cls.name);
  }
  const unknown = startError(-9, 'in.mkv');
  assert.equal(unknown.constructor, vorlo.VorloError);
  assert.equal(unknown.code, -9);
});

test('a failed conversion rejects with JobFailedError and leaves nothing', async (t) => {
  const dir = scratchDir(t);
  const out = path.join(dir, 'silent.gif');
  // The container lasts 5 s, its video only the first 2 s.
  await assert.rejects(vorlo.convert(fixture(VIDEO_ENDS_EARLY), out, { start: 3, end: 5 }), (error) => {
    assert.ok(error instanceof vorlo.JobFailedError);
    assert.ok(error instanceof vorlo.VorloError);
    assert.equal(error.reason, 'no frames in segment');
    assert.equal(error.code, 5);
    return true;
  });
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('options are checked before the library sees them', async (t) => {
  const dir = scratchDir(t);
  const input = fixture(SHORT_VIDEO);
  const out = path.join(dir, 'x.gif');
  const cases = [
    [{ start: '1' }, TypeError],
    [{ width: 1.5 }, TypeError],
    [{ fps: '10' }, TypeError],
    [{ onProgress: 'yes' }, TypeError],
    [{ start: NaN }, vorlo.BadArgumentsError],
    [{ end: 2, duration: 1 }, vorlo.BadArgumentsError],
    [{ duration: 0 }, vorlo.BadArgumentsError],
    [{ signal: { aborted: false } }, TypeError],
  ];
  for (const [options, cls] of cases) {
    await assert.rejects(vorlo.convert(input, out, options), cls, JSON.stringify(options));
  }
  await assert.rejects(vorlo.convert(42, out), TypeError);
  await assert.rejects(vorlo.convert(input, `${out}\0.png`), vorlo.BadArgumentsError);
  await assert.rejects(vorlo.convert(Buffer.from(`${input}\0`), out), vorlo.BadArgumentsError);
  await assert.rejects(vorlo.convert(input, out, null), TypeError);
  assert.deepEqual(fs.readdirSync(dir), []);
  // Seconds become whole milliseconds, halves up; left-out values the library's defaults.
  assert.deepEqual(startArguments('a', 'b', { start: 1.0005, end: 2.25 }), ['a', 'b', 1001, 2250, 0, 0]);
  assert.deepEqual(startArguments('a', 'b', { start: 1, duration: 0.5, width: 320, fps: 9 }), [
    'a',
    'b',
    1000,
    1500,
    320,
    9,
  ]);
  assert.deepEqual(startArguments('a', 'b', { end: Infinity, width: 2 ** 40 }).slice(3, 5), [
    Number.MAX_SAFE_INTEGER,
    2 ** 31 - 1,
  ]);
});
