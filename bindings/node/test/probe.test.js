'use strict';
// version() and probe().

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { pathToFileURL } = require('node:url');

const vorlo = require('..');
const { SHORT_VIDEO, AUDIO_ONLY, NOT_MEDIA, fixture, scratchDir } = require('./support');

test('version names the library and libavfilter versions', () => {
  assert.match(vorlo.version(), /^1\.0\.0 \(libavfilter \d+\.\d+\.\d+\)$/);
});

test('probe describes the container and its streams', async (t) => {
  // A name that is not UTF-8 reaches the library byte for byte.
  const dir = scratchDir(t);
  const oddName = Buffer.concat([Buffer.from(path.join(dir, 'clip-')), Buffer.from([0xff, 0xfe])]);
  fs.symlinkSync(fixture(SHORT_VIDEO), oddName);
  for (const given of [fixture(SHORT_VIDEO), pathToFileURL(fixture(SHORT_VIDEO)), oddName]) {
    const info = await vorlo.probe(given);
    assert.deepEqual(Object.keys(info), ['durationMs', 'format', 'streams']);
    assert.equal(info.durationMs, 3000);
    assert.match(info.format, /matroska/);
    assert.deepEqual(info.streams, [
      { index: 0, type: 'video', codec: info.streams[0].codec, width: 320, height: 180, fps: 25 },
    ]);
  }
  const audio = await vorlo.probe(fixture(AUDIO_ONLY));
  assert.deepEqual(
    audio.streams.map((s) => [s.type, s.width, s.height]),
    [['audio', 0, 0]],
  );
});

test('files that cannot be described reject with ProbeError and the library text', async (t) => {
  const dir = scratchDir(t);
  const missing = path.join(dir, 'missing.mkv');
  const cases = [
    ['', /^empty path$/, 'ENOENT'],
    [missing, /^open: .+/, 'ENOENT'],
    [dir, /^open: .+/, 'EISDIR'],
    [fixture(NOT_MEDIA), /^(open: .+|no stream info)$/, 'VORLO_INPUT_NOT_MEDIA'],
    ['a\0b.mkv', /NUL/, 'VORLO_PROBE_FAILED'],
    [Buffer.from('a\0b.mkv'), /NUL/, 'VORLO_PROBE_FAILED'],
  ];
  for (const [given, reason, code] of cases) {
    await assert.rejects(vorlo.probe(given), (error) => {
      assert.ok(error instanceof vorlo.ProbeError, String(error));
      assert.ok(error instanceof vorlo.VorloError);
      assert.equal(error.code, code, String(given));
      assert.match(error.reason, reason);
      if (code.startsWith('E')) {
        assert.equal(error.errno, -os.constants.errno[code]);
        assert.equal(error.path, given);
      }
      return true;
    });
  }
  await assert.rejects(vorlo.probe(7), TypeError);
});
