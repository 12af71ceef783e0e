'use strict';
// convert(): the GIF it writes, its progress reports and its errors.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const { pathToFileURL } = require('node:url');

const PACKAGE_DIR = path.join(__dirname, '..');
const vorlo = require('..');
const { startArguments } = require('../lib/convert');
const { startError, jobError, probeError } = require('../lib/errors');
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
  // Read twice (240 frames of 1280x720 exceed the one-pass budget), so that
  // the encode phase is the whole second read and is seen on a loaded
  // machine too.
  const result = await vorlo.convert(fixture(LONG_VIDEO), path.join(dir, 'p.gif'), {
    duration: 8,
    width: 1280,
    fps: 30,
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

// What an error must say: its class, its code, and for a file the system
// refused, errno and path as node:fs gives them.
function assertError(error, want, what) {
  assert.ok(error instanceof want.cls, `${what}: ${error && error.stack}`);
  assert.equal(error.name, want.cls.name, what);
  assert.equal(error.code, want.code, what);
  assert.match(error.message, want.message, what);
  if (/^E[A-Z]+$/.test(want.code)) {
    assert.equal(error.errno, -os.constants.errno[want.code], what);
    assert.deepEqual(error.path, want.path, what);
  } else {
    assert.equal(error.errno, undefined, what);
  }
}

test('each refused or failed request names its one cause', async (t) => {
  const dir = scratchDir(t);
  const out = path.join(dir, 'x.gif');
  const video = fixture(SHORT_VIDEO);
  const missing = path.join(dir, 'missing.mkv');
  const fifo = path.join(dir, 'fifo');
  spawnSync('mkfifo', [fifo]);
  const sameAsInput = path.join(dir, 'link-to-input.gif');
  fs.symlinkSync(video, sameAsInput);
  const { BadArgumentsError: Bad, CannotOpenInputError: NoInput } = vorlo;
  const noDir = path.join(dir, 'no-dir', 'x.gif');
  const notDir = `${fixture(NOT_MEDIA)}/x.mkv`;
  // A directory name that is not UTF-8, as a Buffer.
  const oddNoDir = Buffer.concat([Buffer.from(`${dir}/no-`), Buffer.from([0xff]), Buffer.from('/x.gif')]);
  // [input, output, options, class, code, message, path]; a FIFO is
  // refused by the library as -1 or -3 by version, its code names it either way.
  // prettier-ignore
  const cases = [
    [missing, out, {}, NoInput, 'ENOENT', /^cannot open input: no such file .*: ".*missing\.mkv"$/, missing],
    [notDir, out, {}, NoInput, 'ENOTDIR', /^cannot open input: not a directory: /, notDir],
    [dir, out, {}, NoInput, 'EISDIR', /^cannot open input: illegal operation on a directory/, dir],
    [fixture(NOT_MEDIA), out, {}, NoInput, 'VORLO_INPUT_NOT_MEDIA', /^cannot open input: not media/],
    [fifo, out, {}, [NoInput, Bad], 'VORLO_INPUT_NOT_REGULAR', /^cannot open input: not a regular/],
    [fixture(AUDIO_ONLY), out, {}, vorlo.NoVideoStreamError, 'VORLO_NO_VIDEO', /^no video stream /],
    [video, out, { start: 30 }, Bad, 'VORLO_START_PAST_END', /^bad arguments: start is at or past/],
    [video, out, { start: -1 }, Bad, 'VORLO_NEGATIVE_START', /^bad arguments: start is negative$/],
    [video, out, { start: 2, end: 1 }, Bad, 'VORLO_EMPTY_SEGMENT', /^bad arguments: the segment is empty, end must be after start$/],
    [fixture('tall.mkv'), out, {}, Bad, 'VORLO_GIF_TOO_LARGE', /^bad arguments: the GIF would be too large/],
    ['', out, {}, Bad, 'VORLO_EMPTY_PATH', /^bad arguments: the input path is empty$/],
    [video, 'x'.repeat(1199), {}, Bad, 'VORLO_PATH_TOO_LONG', /^path too long: output is 1199 bytes/],
    [video, sameAsInput, {}, Bad, 'VORLO_SAME_FILE', /^bad arguments: output is the same file as input$/],
    [video, noDir, {}, vorlo.JobFailedError, 'ENOENT', /^conversion failed: cannot open output file: no such file or directory: ".*no-dir\/x\.gif"$/, noDir],
    [video, oddNoDir, {}, vorlo.JobFailedError, 'ENOENT', /^conversion failed: cannot open output file: no such file or directory: /, oddNoDir],
    [video, dir, {}, vorlo.JobFailedError, 'EISDIR', /^conversion failed: cannot open output file: illegal operation on a directory: /, dir],
    [video, notDir, {}, vorlo.JobFailedError, 'ENOTDIR', /^conversion failed: cannot open output file: not a directory: /, notDir],
  ];
  for (const [input, output, options, classes, code, message, file] of cases) {
    const what = `${code} ${input}`;
    const error = await vorlo.convert(input, output, options).then(
      () => assert.fail(`${what}: resolved`),
      (e) => e,
    );
    const cls = [classes].flat().find((candidate) => error instanceof candidate) ?? classes;
    assertError(error, { cls, code, message, path: file }, what);
    assert.ok(error instanceof vorlo.VorloError, what);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['fifo', 'link-to-input.gif']);
});

test('a file the caller may not read or write is EACCES', (t) => {
  const runner = unprivileged(t);
  if (typeof runner === 'string') {
    t.skip(runner);
    return;
  }
  const dir = scratchDir(t);
  fs.chmodSync(dir, 0o755);
  const secret = path.join(dir, 'secret.mkv');
  fs.copyFileSync(fixture(SHORT_VIDEO), secret);
  fs.chmodSync(secret, 0o000);
  const locked = path.join(dir, 'locked');
  fs.mkdirSync(locked, { mode: 0o555 });
  const out = path.join(locked, 'x.gif');
  const child = `
    const vorlo = require(process.argv[1]);
    const [secret, video, out] = process.argv.slice(2);
    const pick = (e) => ({ name: e.name, code: e.code, errno: e.errno, path: e.path, message: e.message });
    (async () => {
      const results = [];
      for (const [input, output] of [[secret, out + '.unused'], [video, out]]) {
        results.push(await vorlo.convert(input, output).then(() => 'resolved', pick));
      }
      results.push(await vorlo.probe(secret).then(() => 'resolved', pick));
      console.log(JSON.stringify(results));
    })();`;
  const [command, ...prefix] = runner.prefix;
  const run = spawnSync(
    command,
    [...prefix, process.execPath, '-e', child, runner.packageDir, secret, runner.video, out],
    { encoding: 'utf8', timeout: 60000, cwd: runner.cwd, env: runner.env },
  );
  assert.equal(run.status, 0, run.stderr);
  const [input, output, probed] = JSON.parse(run.stdout);
  const want = [
    [input, 'CannotOpenInputError', secret, /^cannot open input: permission denied: /],
    [output, 'JobFailedError', out, /^conversion failed: cannot open output file: permission denied: /],
    [probed, 'ProbeError', secret, /^cannot probe: open: Permission denied$/],
  ];
  for (const [got, name, file, message] of want) {
    assert.deepEqual(
      { name: got.name, code: got.code, errno: got.errno, path: got.path },
      { name, code: 'EACCES', errno: -os.constants.errno.EACCES, path: file },
    );
    assert.match(got.message, message);
  }
  assert.deepEqual(fs.readdirSync(locked), []);
});

// How to run a program without the power to ignore file modes: as is where
// the tests do not run as root; as nobody where they do, on copies of the
// package, its dependencies, the library and a video in a directory anyone
// may read, since the checkout and the build tree may lie where only root
// can look (a checkout under /root, mode 0700). A string gives the reason
// where that cannot be had.
function unprivileged(t) {
  const video = fixture(SHORT_VIDEO);
  if (process.getuid() !== 0) {
    return { prefix: ['env'], packageDir: PACKAGE_DIR, video, cwd: undefined, env: process.env };
  }
  const library = process.env.VORLO_LIBRARY;
  if (!library || !fs.existsSync(library)) {
    return 'VORLO_LIBRARY must name the built library (CTest sets it)';
  }
  const asNobody = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
  const shared = scratchDir(t);
  const packageDir = path.join(shared, 'vorlo');
  const manifest = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8'));
  for (const entry of ['package.json', ...manifest.files]) {
    fs.cpSync(path.join(PACKAGE_DIR, entry), path.join(packageDir, entry), { recursive: true });
  }
  for (const dependency of Object.keys(manifest.dependencies ?? {})) {
    const from = path.join(PACKAGE_DIR, 'node_modules', dependency);
    fs.cpSync(from, path.join(packageDir, 'node_modules', dependency), { recursive: true });
  }
  const libraryCopy = path.join(shared, path.basename(library));
  fs.copyFileSync(library, libraryCopy);
  const videoCopy = path.join(shared, path.basename(video));
  fs.copyFileSync(video, videoCopy);
  openToAll(shared);
  const env = { ...process.env, VORLO_LIBRARY: libraryCopy };
  const load = spawnSync(
    asNobody[0],
    [...asNobody.slice(1), process.execPath, '-e', 'require(process.argv[1])', packageDir],
    { encoding: 'utf8', cwd: shared, env },
  );
  if (load.status !== 0) {
    return `nobody cannot load the package copied to ${packageDir}: ${load.stderr || load.error}`;
  }
  return { prefix: asNobody, packageDir, video: videoCopy, cwd: shared, env };
}

// Directories 0755 and files 0644 (0755 where executable), below and at `dir`.
function openToAll(dir) {
  fs.chmodSync(dir, 0o755);
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const inside = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      openToAll(inside);
    } else if (entry.isFile()) {
      fs.chmodSync(inside, fs.statSync(inside).mode & 0o111 ? 0o755 : 0o644);
    }
  }
}

test('every start result and failure phrase has its class and code', async () => {
  const request = { input: 'in.mkv', output: 'out.gif', startMs: 0 };
  const classes = [
    [-2, vorlo.BusyError, 'VORLO_BUSY'],
    [-4, vorlo.ThreadError, 'VORLO_NO_THREAD'],
    [-5, vorlo.NoVideoStreamError, 'VORLO_NO_VIDEO'],
  ];
  for (const [result, cls, code] of classes) {
    const error = await startError(result, request);
    assert.ok(error instanceof cls && error instanceof vorlo.VorloError && error instanceof Error);
    assert.equal(error.code, code);
    assert.equal(cls.code, code);
    assert.equal(error.name, cls.name);
  }
  assert.equal(vorlo.BadArgumentsError.code, 'VORLO_BAD_ARGUMENTS');
  assert.equal(vorlo.CannotOpenInputError.code, 'VORLO_CANNOT_OPEN_INPUT');
  const unknown = await startError(-9, request);
  assert.equal(unknown.constructor, vorlo.VorloError);
  assert.equal(unknown.code, 'VORLO_UNKNOWN');
  // The library's phrases that name a cause, from a job or a probe alike.
  const phrases = [
    ['too many open files', 'EMFILE'],
    ['oom', 'VORLO_OOM'],
    ['decode error', 'VORLO_JOB_FAILED', 'VORLO_PROBE_FAILED'],
    ['no stream info', 'VORLO_JOB_FAILED', 'VORLO_INPUT_NOT_MEDIA'],
    ['not a regular file', 'VORLO_JOB_FAILED', 'VORLO_INPUT_NOT_REGULAR'],
  ];
  for (const [phrase, jobCode, probeCode = jobCode] of phrases) {
    const failed = jobError(phrase, 'out.gif');
    assert.ok(failed instanceof vorlo.JobFailedError);
    assert.deepEqual([failed.code, failed.reason], [jobCode, phrase]);
    const probed = probeError(phrase, 'in.mkv');
    assert.ok(probed instanceof vorlo.ProbeError);
    assert.deepEqual([probed.code, probed.reason], [probeCode, phrase]);
  }
  assert.equal(jobError('too many open files', 'out.gif').errno, -os.constants.errno.EMFILE);
});

test('a failed conversion rejects with JobFailedError and leaves nothing', async (t) => {
  const dir = scratchDir(t);
  const out = path.join(dir, 'silent.gif');
  // The container lasts 5 s, its video only the first 2 s.
  await assert.rejects(vorlo.convert(fixture(VIDEO_ENDS_EARLY), out, { start: 3, end: 5 }), (error) => {
    assert.ok(error instanceof vorlo.JobFailedError);
    assert.ok(error instanceof vorlo.VorloError);
    assert.equal(error.reason, 'no frames in segment');
    assert.equal(error.code, 'VORLO_JOB_FAILED');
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
    [{ start: NaN }, vorlo.BadArgumentsError, 'VORLO_NOT_A_NUMBER', 'bad arguments: start is not a number'],
    [{ end: 2, duration: 1 }, vorlo.BadArgumentsError, 'VORLO_END_AND_DURATION',
      'bad arguments: end and duration cannot be used together'],
    [{ duration: 0 }, vorlo.BadArgumentsError, 'VORLO_EMPTY_SEGMENT',
      'bad arguments: the segment is empty, duration must be more than 0'],
    [{ signal: { aborted: false } }, TypeError],
    [{ wait: 'no' }, TypeError],
    [{ widht: 320 }, TypeError],
  ];
  for (const [options, cls, code, message] of cases) {
    const expected = code === undefined ? cls : { name: cls.name, code, message };
    await assert.rejects(vorlo.convert(input, out, options), expected, JSON.stringify(options));
  }
  // An unknown key is never ignored: it may be a misspelt one.
  await assert.rejects(vorlo.convert(input, out, { width: 64, widht: 320 }), (error) => {
    assert.ok(error instanceof TypeError);
    assert.equal(error.code, 'ERR_INVALID_ARG_VALUE');
    assert.equal(error.message, 'unknown option "widht" (did you mean "width"?)');
    return true;
  });
  await assert.rejects(vorlo.convert(input, out, { colours: 8 }), {
    name: 'TypeError',
    message: 'unknown option "colours"',
  });
  await assert.rejects(vorlo.convert(input, out, { fps: '10' }), { code: 'ERR_INVALID_ARG_TYPE' });
  await assert.rejects(vorlo.convert(42, out), TypeError);
  await assert.rejects(vorlo.convert(input, `${out}\0.png`), {
    name: 'BadArgumentsError',
    code: 'VORLO_NUL_IN_PATH',
    message: 'bad arguments: the output path contains a NUL byte',
  });
  await assert.rejects(vorlo.convert(Buffer.from(`${input}\0`), out), {
    name: 'BadArgumentsError',
    code: 'VORLO_NUL_IN_PATH',
    message: 'bad arguments: the input path contains a NUL byte',
  });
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
