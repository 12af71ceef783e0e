'use strict';
// The package as a user gets it: packed with npm pack, installed with npm
// install into a project of its own, loading libvorlo through VORLO_LIBRARY.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { SHORT_VIDEO, fixture, scratchDir } = require('./support');

const PACKAGE_DIR = path.join(__dirname, '..');

function run(command, args, options) {
  const done = spawnSync(command, args, { encoding: 'utf8', timeout: 300000, ...options });
  assert.equal(
    done.status,
    0,
    `${command} ${args.join(' ')} failed:\n${done.stdout}\n${done.stderr}${done.error ?? ''}`,
  );
  return done.stdout;
}

// The npm that came with this Node.
function npm() {
  const beside = path.join(path.dirname(process.execPath), 'npm');
  return fs.existsSync(beside) ? beside : 'npm';
}

const USE_INSTALLED_CJS = `
const vorlo = require('vorlo');
const assert = require('node:assert/strict');
assert.equal(vorlo.libraryPath, process.env.VORLO_LIBRARY);
assert.equal(new vorlo.BusyError().code, 'VORLO_BUSY');
console.log(vorlo.version());`;

const USE_INSTALLED_ESM = `
import vorlo, { convert, probe, version, JobFailedError, AbortError } from 'vorlo';
import assert from 'node:assert/strict';
assert.equal(vorlo.version, version);
assert.equal(typeof JobFailedError, 'function');
assert.equal(typeof AbortError, 'function');
const [input, output] = process.argv.slice(2);
const info = await probe(input);
const gif = await convert(input, output, { end: 0.5, width: 64 });
console.log(JSON.stringify({ durationMs: info.durationMs, width: gif.width, frames: gif.frames }));`;

test('npm pack, npm install, require and import the package', (t) => {
  const library = process.env.VORLO_LIBRARY;
  assert.ok(library && fs.existsSync(library), 'VORLO_LIBRARY must name the built library');
  const scratch = scratchDir(t);

  // npm up to 11 prints an array of packages, npm 12 an object keyed by
  // the package's name.
  const packReport = JSON.parse(
    run(npm(), ['pack', '--json', '--pack-destination', scratch], { cwd: PACKAGE_DIR }),
  );
  const packed = Array.isArray(packReport) ? packReport[0] : packReport.vorlo;
  assert.ok(packed, `npm pack reported no package: ${JSON.stringify(packReport)}`);
  const files = packed.files.map((f) => f.path).sort();
  assert.deepEqual(files, [
    'README.md',
    'index.d.ts',
    'index.js',
    'lib/convert.js',
    'lib/errors.js',
    'lib/estimate.js',
    'lib/host_rules.json',
    'lib/locate.js',
    'lib/native.js',
    'lib/process_lock.js',
    'lib/rules.js',
    'lib/slots.js',
    'package.json',
  ]);
  assert.equal(packed.name, 'vorlo');

  const project = path.join(scratch, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'uses-vorlo', version: '0.0.0', private: true }),
  );
  // koffi comes from npm's cache, filled when the source tree's
  // dependencies were installed.
  run(
    npm(),
    ['install', '--no-audit', '--no-fund', '--prefer-offline', path.join(scratch, packed.filename)],
    { cwd: project },
  );
  const installed = path.join(project, 'node_modules', 'vorlo');
  assert.ok(fs.existsSync(path.join(installed, 'index.d.ts')));
  assert.ok(fs.existsSync(path.join(project, 'node_modules', 'koffi')));

  const env = { ...process.env, VORLO_LIBRARY: library };
  delete env.NODE_PATH;
  const version = run(process.execPath, ['-e', USE_INSTALLED_CJS], { cwd: project, env }).trim();
  assert.match(version, /^1\.0\.0 \(libavfilter /);

  const output = path.join(scratch, 'from-esm.gif');
  const esm = path.join(project, 'use.mjs');
  fs.writeFileSync(esm, USE_INSTALLED_ESM);
  const report = JSON.parse(
    run(process.execPath, [esm, fixture(SHORT_VIDEO), output], { cwd: project, env }),
  );
  assert.equal(report.durationMs, 3000);
  assert.equal(report.width, 64);
  assert.ok(report.frames >= 1);
  assert.equal(fs.readFileSync(output).subarray(0, 6).toString('latin1'), 'GIF89a');
});
