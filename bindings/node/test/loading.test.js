'use strict';
// Where the package looks for libvorlo, checked in fresh Node processes on
// a copy of the package.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { scratchDir } = require('./support');

const PACKAGE_DIR = path.join(__dirname, '..');
const PACKAGE_FILES = ['index.js', 'index.d.ts', 'package.json', 'lib'];

const REPORT_REQUIRE = `
try {
  const vorlo = require(process.argv[1]);
  console.log(JSON.stringify({ path: vorlo.libraryPath, version: vorlo.version() }));
} catch (error) {
  console.log(JSON.stringify({ name: error.name, code: error.code, message: error.message, tried: error.tried }));
}`;

function realLibrary() {
  const file = process.env.VORLO_LIBRARY;
  if (!file || !fs.existsSync(file)) {
    throw new Error('VORLO_LIBRARY must name the built library (CTest sets it)');
  }
  return file;
}

function copyPackage(t) {
  const copy = path.join(scratchDir(t), 'vorlo');
  fs.mkdirSync(copy);
  for (const name of PACKAGE_FILES) {
    fs.cpSync(path.join(PACKAGE_DIR, name), path.join(copy, name), { recursive: true });
  }
  // Away from the source tree, as a packed package it carries its rules.
  const rules = path.join(PACKAGE_DIR, '..', '..', 'rules', 'host_rules.json');
  fs.copyFileSync(rules, path.join(copy, 'lib', 'host_rules.json'));
  return copy;
}

function requireIn(copy, libraryEnv) {
  const env = { ...process.env, NODE_PATH: path.join(PACKAGE_DIR, 'node_modules') };
  delete env.VORLO_LIBRARY;
  if (libraryEnv !== undefined) {
    env.VORLO_LIBRARY = libraryEnv;
  }
  const done = spawnSync(process.execPath, ['-e', REPORT_REQUIRE, copy], {
    env,
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(done.status, 0, done.stderr);
  return JSON.parse(done.stdout);
}

function systemFindsVorlo() {
  const probe = "try { require('koffi').load('libvorlo.so.1'); } catch { process.exit(1); }";
  const env = { ...process.env, NODE_PATH: path.join(PACKAGE_DIR, 'node_modules') };
  return spawnSync(process.execPath, ['-e', probe], { env, timeout: 60000 }).status === 0;
}

test('VORLO_LIBRARY comes first, then the package directory', (t) => {
  const library = realLibrary();
  const copy = copyPackage(t);
  const fromEnv = requireIn(copy, library);
  assert.equal(fromEnv.path, library);
  assert.match(fromEnv.version, /^1\.0\.0 \(libavfilter \d+\.\d+\.\d+\)$/);

  fs.copyFileSync(library, path.join(copy, 'libvorlo.so.1'));
  assert.equal(requireIn(copy, undefined).path, path.join(copy, 'libvorlo.so.1'));
  // One that cannot be loaded, or is not vorlo, is passed over.
  assert.equal(requireIn(copy, path.join(copy, 'missing.so')).path, path.join(copy, 'libvorlo.so.1'));
  assert.equal(requireIn(copy, 'libm.so.6').path, path.join(copy, 'libvorlo.so.1'));
});

test('when nothing loads, require throws naming every place tried', (t) => {
  if (systemFindsVorlo()) {
    t.skip("the system's loader finds an installed libvorlo");
    return;
  }
  const copy = copyPackage(t);
  const missing = path.join(copy, 'missing.so');
  const cases = [
    { env: missing, first: missing },
    { env: 'libm.so.6', first: 'libm.so.6: not a vorlo library, it lacks vorlo_start' },
    { env: undefined, first: '$VORLO_LIBRARY: not set' },
  ];
  for (const c of cases) {
    const failure = requireIn(copy, c.env);
    assert.equal(failure.name, 'LibraryNotFoundError', JSON.stringify(failure));
    assert.equal(failure.code, 'ERR_VORLO_LIBRARY_NOT_FOUND');
    assert.equal(failure.tried.length, 5);
    assert.ok(failure.tried[0].includes(c.first), failure.tried[0]);
    for (const place of [
      path.join(copy, 'libvorlo.so.1'),
      path.join(copy, 'libvorlo.so'),
      "the system's dynamic loader: libvorlo.so.1",
    ]) {
      assert.ok(failure.message.includes(place), `${place} missing from:\n${failure.message}`);
    }
    assert.ok(failure.message.includes('VORLO_LIBRARY'));
  }
});

// A stand-in for the platform package beside the package's copy, as npm
// lays it out: <project>/node_modules/@vorlo/linux-x64 holding the host's
// own build of the library.
function installPlatformPackage(copy, glibc) {
  const dir = path.join(path.dirname(copy), 'node_modules', '@vorlo', 'linux-x64');
  fs.mkdirSync(path.join(dir, 'lib'), { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'platform', 'linux-x64', 'package.json')));
  manifest.vorlo.glibc = glibc;
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(manifest));
  fs.copyFileSync(realLibrary(), path.join(dir, 'lib', 'libvorlo.so.1'));
  return path.join(dir, 'lib', 'libvorlo.so.1');
}

test('the platform package comes after VORLO_LIBRARY, and only on the C library it is for', (t) => {
  const running = process.report.getReport().header.glibcVersionRuntime;
  const cases = [
    { name: 'present, for this glibc', glibc: '2.17', loads: true },
    { name: 'present, for a newer glibc', glibc: '99.0', says: `needs glibc 99.0 or later; this system has glibc ${running}` },
    { name: 'absent', glibc: null, says: '@vorlo/linux-x64: not installed' },
  ];
  const systemHasOne = systemFindsVorlo();
  for (const c of cases) {
    const copy = copyPackage(t);
    const library = c.glibc ? installPlatformPackage(copy, c.glibc) : null;
    if (c.loads) {
      assert.equal(requireIn(copy, undefined).path, library, c.name);
      // $VORLO_LIBRARY still wins over it.
      const own = path.join(path.dirname(copy), 'own.so.1');
      fs.copyFileSync(realLibrary(), own);
      assert.equal(requireIn(copy, own).path, own, c.name);
      continue;
    }
    if (systemHasOne) {
      continue;
    }
    const failure = requireIn(copy, undefined);
    assert.equal(failure.name, 'LibraryNotFoundError', c.name);
    assert.ok(failure.tried[1].includes(c.says), `${c.name}: ${failure.tried[1]}`);
    assert.ok(failure.message.includes('npm install --include=optional'), failure.message);
    assert.ok(failure.message.includes(`glibc ${running}`), failure.message);
  }
});

test('the platform package is judged by the running C library', () => {
  const { platformMismatch } = require('../lib/locate');
  const built = { glibc: '2.31', libc: ['glibc'] };
  const cases = [
    { glibc: '2.31', says: null },
    { glibc: '2.36', says: null },
    // Numerically, not as text: 2.4 is older than 2.31.
    { glibc: '2.4', says: 'needs glibc 2.31 or later; this system has glibc 2.4' },
    { glibc: '2.28', says: 'needs glibc 2.31 or later; this system has glibc 2.28' },
    { glibc: null, says: 'this system runs another C library (musl?)' },
  ];
  for (const c of cases) {
    const got = platformMismatch(built, c.glibc);
    if (c.says === null) {
      assert.equal(got, null, c.glibc);
    } else {
      assert.ok(got && got.includes(c.says), `${c.glibc}: ${got}`);
    }
  }
});
