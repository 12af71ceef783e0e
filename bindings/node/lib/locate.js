'use strict';
// Where the shared library is looked for, in order, and loading the first
// place that holds it. Every place the package may find libvorlo is named
// here and nowhere else.

const path = require('node:path');
const koffi = require('koffi');

const LIBRARY_ENV = 'VORLO_LIBRARY';
const SONAME = 'libvorlo.so.1';
const NAMES_BESIDE_PACKAGE = [SONAME, 'libvorlo.so'];
const PACKAGE_DIR = path.join(__dirname, '..');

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

function describeFailure(target, failure) {
  // dlerror() texts usually name the file already.
  const reason = failure && failure.message ? failure.message : String(failure);
  return reason.includes(target) ? reason : `${target}: ${reason}`;
}

/**
 * Loads the first candidate that `declare` accepts; throws an error that
 * names every place tried when none does.
 * @template T
 * @param {(lib: object, target: string) => T} declare
 * @returns {{ calls: T, libraryPath: string }}
 */
function loadLibrary(declare) {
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

module.exports = { LIBRARY_ENV, SONAME, libraryCandidates, loadLibrary };
