'use strict';
// The rules shared with vorlo-gif and the Python module, on the cases all
// three hosts' tests run (rules/host_rules_cases.json in the source tree).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const vorlo = require('..');
const rules = require('../lib/rules');
const { OverallEstimate, expectedFrames } = require('../lib/estimate');

const RULES_DIR = path.join(__dirname, '..', '..', '..', 'rules');
const load = (name) => JSON.parse(fs.readFileSync(path.join(RULES_DIR, name), 'utf8'));
const cases = load('host_rules_cases.json');

test('the package reads the tree\'s rules', () => {
  assert.deepEqual(rules.RULES, load('host_rules.json'));
  assert.equal(vorlo.MAX_JOBS, rules.RULES.limits.max_jobs);
  assert.equal(vorlo.DECODE_SHARE, rules.RULES.progress.decode_share);
});

test('settled width and frame rate', () => {
  for (const [requested, settled] of cases.settled_width) {
    assert.equal(rules.settledWidth(requested), settled, `width ${requested}`);
  }
  for (const [requested, settled] of cases.settled_fps) {
    assert.equal(rules.settledFps(requested), settled, `fps ${requested}`);
  }
});

test('expected frames', () => {
  for (const [totalMs, fps, frames] of cases.expected_frames.cases) {
    assert.equal(expectedFrames(totalMs, fps), frames, `${totalMs} ms at ${fps} fps`);
  }
});

test('the whole-job estimate', () => {
  for (const job of cases.overall.cases) {
    const estimate = new OverallEstimate(job.fps);
    for (const [state, phase, percent, totalMs, frames, wanted] of job.reports) {
      const report = { state, phase, percent: percent ?? NaN, total_ms: totalMs, frames };
      const got = estimate.next(report);
      assert.ok(Math.abs(got - wanted) < 1e-9, `${job.name}: ${JSON.stringify(report)} gave ${got}`);
    }
  }
});

test('refusal texts', () => {
  for (const [key, values, text] of cases.refusals.cases) {
    assert.equal(rules.refusalText(key, values), text, JSON.stringify([key, values]));
  }
});
