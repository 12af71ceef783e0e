'use strict';
// Helpers shared by the package's tests: fixtures, scratch dirs, GIF headers.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Media written by tests/make_fixtures.sh (the CTest fixture "media").
const SHORT_VIDEO = 'short.mkv'; // 320x180, 3 s
const LONG_VIDEO = 'slow.mkv'; // 1280x720, 60 s, seconds to convert
const VIDEO_ENDS_EARLY = 'video_ends_early.mkv'; // 5 s, video only in the first 2 s
const AUDIO_ONLY = 'audio_only.m4a';
const NOT_MEDIA = 'not_media.txt';

/** Path of a media fixture; VORLO_FIXTURES names their directory (CTest sets it). */
function fixture(name) {
  const directory = process.env.VORLO_FIXTURES;
  if (!directory) {
    throw new Error('VORLO_FIXTURES is not set; run the tests through CTest');
  }
  const file = path.join(directory, name);
  if (!fs.statSync(file, { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`fixture ${file} is missing; tests/make_fixtures.sh should write it`);
  }
  return file;
}

/** A fresh directory, removed when the test `t` ends. */
function scratchDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlo-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** The signature and logical screen size of a GIF. */
function gifScreen(file) {
  const head = fs.readFileSync(file).subarray(0, 10);
  if (head.length < 10) {
    throw new Error(`${file} is only ${head.length} bytes long`);
  }
  return {
    signature: head.subarray(0, 6).toString('latin1'),
    width: head.readUInt16LE(6),
    height: head.readUInt16LE(8),
  };
}

/** Resolves once `predicate()` holds, checking every 10 ms; rejects after `ms`. */
async function waitUntil(predicate, ms, what) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

module.exports = {
  SHORT_VIDEO,
  LONG_VIDEO,
  VIDEO_ENDS_EARLY,
  AUDIO_ONLY,
  NOT_MEDIA,
  fixture,
  scratchDir,
  gifScreen,
  waitUntil,
};
