'use strict';
// Where libvorlo is looked for, in order, and what the error says when
// none of those places has one that loads:
//   1. $VORLO_LIBRARY;
//   2. the platform package (@vorlo/linux-x64, an optional dependency that
//      npm installs only on a matching system), which carries a library
//      with FFmpeg inside;
//   3. beside this package, then the system's dynamic loader (a libvorlo
//      installed from the Debian packages or built from source).

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

const LIBRARY_ENV = 'VORLO_LIBRARY';
const SONAME = 'libvorlo.so.1';
const PLATFORM_PACKAGE = '@vorlo/linux-x64';
const PACKAGE_DIR = path.join(__dirname, '..');

/** The glibc this process runs on, as "2.36", or null on another C library. */
function runtimeGlibc() {
  const report = process.report && process.report.getReport ? process.report.getReport() : null;
  const version = report && report.header ? report.header.glibcVersionRuntime : undefined;
  return version || null;
}

function versionAtLeast(have, need) {
  const a = have.split('.').map(Number);
  const b = need.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] || 0;
    const y = b[i] || 0;
    if (x !== y) {
      return x > y;
    }
  }
  return true;
}

/**
 * The platform package as installed next to `fromDir`: { dir, library,
 * glibc } with the glibc its library needs, or null when npm left it out.
 */
function findPlatformPackage(fromDir) {
  let manifest;
  try {
    manifest = require.resolve(`${PLATFORM_PACKAGE}/package.json`, { paths: [fromDir] });
  } catch {
    return null;
  }
  const dir = path.dirname(manifest);
  const meta = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  return {
    dir,
    library: path.join(dir, 'lib', SONAME),
    glibc: (meta.vorlo && meta.vorlo.glibc) || null,
    libc: meta.libc || [],
  };
}

/**
 * Why the platform package's library cannot run here, or null if it can.
 * @param {{glibc: string|null, libc: string[]}} found
 * @param {string|null} glibc the running glibc, null on another C library
 */
function platformMismatch(found, glibc) {
  if (!glibc) {
    return (
      `it is built for glibc${found.glibc ? ` ${found.glibc} or later` : ''}, ` +
      'and this system runs another C library (musl?)'
    );
  }
  if (found.glibc && !versionAtLeast(glibc, found.glibc)) {
    return `it needs glibc ${found.glibc} or later; this system has glibc ${glibc}`;
  }
  return null;
}

/**
 * Places to load the library from, in order: { description, target,
 * skipped }. A null target is a place that had nothing to offer; skipped
 * says why a place found was not tried. Both are kept for the error.
 */
function libraryCandidates({
  env = process.env,
  fromDir = PACKAGE_DIR,
  glibc = runtimeGlibc(),
} = {}) {
  const candidates = [];
  const explicit = env[LIBRARY_ENV];
  candidates.push({ description: `$${LIBRARY_ENV}`, target: explicit || null });
  const platform = findPlatformPackage(fromDir);
  const platformEntry = { description: `the platform package ${PLATFORM_PACKAGE}` };
  if (platform === null) {
    platformEntry.target = null;
    platformEntry.skipped = 'not installed';
  } else {
    platformEntry.target = platform.library;
    platformEntry.skipped = platformMismatch(platform, glibc);
  }
  candidates.push(platformEntry);
  for (const name of [SONAME, 'libvorlo.so']) {
    candidates.push({ description: 'beside the package', target: path.join(fromDir, name) });
  }
  candidates.push({ description: "the system's dynamic loader", target: SONAME });
  return candidates;
}

/** The text of the error thrown when no candidate loaded. */
function explainNotFound(tried, { glibc = runtimeGlibc() } = {}) {
  const libc = glibc ? `glibc ${glibc}` : 'not glibc (musl?)';
  return (
    'cannot load the vorlo shared library; looked in:\n' +
    tried.map((line) => `  - ${line}`).join('\n') +
    `\nThis system's C library: ${libc}; the platform package ${PLATFORM_PACKAGE} ` +
    'needs Linux on x86-64 with glibc 2.31 or later.\n' +
    'To fix it, either:\n' +
    '  - install the optional dependencies too: npm install --include=optional ' +
    '(npm leaves them out with --omit=optional or --no-optional, and also when ' +
    'package-lock.json was made on another platform: then remove node_modules and ' +
    'package-lock.json and install again);\n' +
    `  - or install libvorlo for your system (${SONAME}, e.g. the Debian package) ` +
    `where the dynamic loader finds it, or set ${LIBRARY_ENV} to its path.`
  );
}

function describeFailure(target, failure) {
  // dlerror() texts usually name the file already.
  const reason = failure && failure.message ? failure.message : String(failure);
  return reason.includes(target) ? reason : `${target}: ${reason}`;
}

/**
 * Loads the first candidate that `declare` accepts; throws an error that
 * names every place tried, and what to do, when none does.
 * @template T
 * @param {(lib: object, target: string) => T} declare
 * @returns {{ calls: T, libraryPath: string }}
 */
function loadLibrary(declare) {
  const tried = [];
  for (const { description, target, skipped } of libraryCandidates()) {
    if (target === null || skipped) {
      tried.push(`${description}: ${skipped || 'not set'}`);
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
      tried.push(`${description}: ${describeFailure(target, failure)}`);
    }
  }
  const error = new Error(explainNotFound(tried));
  error.name = 'LibraryNotFoundError';
  error.code = 'ERR_VORLO_LIBRARY_NOT_FOUND';
  error.tried = tried;
  throw error;
}

module.exports = {
  LIBRARY_ENV,
  SONAME,
  PLATFORM_PACKAGE,
  libraryCandidates,
  explainNotFound,
  loadLibrary,
  findPlatformPackage,
  platformMismatch,
  runtimeGlibc,
};
