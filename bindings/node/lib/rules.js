'use strict';
// The rules this package shares with the library's other hosts (vorlo-gif,
// the Python module): the limits, the whole-job progress estimate's
// constants, and the texts of a refused job. They are kept once, in the
// source tree's rules/host_rules.json; a packed package carries a copy
// beside this file (see copy_rules.js), and a checkout reads the tree's.

const fs = require('node:fs');
const path = require('node:path');

const RULES_PLACES = [
  path.join(__dirname, 'host_rules.json'),
  path.join(__dirname, '..', '..', '..', 'rules', 'host_rules.json'),
];

function readRules() {
  const found = RULES_PLACES.find((place) => fs.existsSync(place));
  if (!found) {
    throw new Error(`the vorlo package has no host_rules.json; looked at ${RULES_PLACES.join(', ')}`);
  }
  return JSON.parse(fs.readFileSync(found, 'utf8'));
}

const RULES = readRules();

const LIMITS = Object.freeze({ ...RULES.limits });
const DECODE_SHARE = RULES.progress.decode_share;
const MAX_UNFINISHED = RULES.progress.max_unfinished;

/** The GIF width the library makes of a requested width. */
function settledWidth(requested) {
  if (requested <= 0) {
    return LIMITS.default_width;
  }
  return Math.max(LIMITS.min_width, Math.min(LIMITS.max_width, requested));
}

/** The GIF frame rate the library makes of a requested one. */
function settledFps(requested) {
  return requested <= 0 ? LIMITS.default_fps : Math.min(requested, LIMITS.max_fps);
}

/** The key of the text for a negative vorlo_start() result. */
function refusalKey(code) {
  return RULES.refusals.by_code[String(code)] ?? 'unknown';
}

/**
 * The refusal text `key` (a text's key or a vorlo_start() code) with each
 * `{name}` filled in from `values` or the limits; a name found in neither
 * stays as written.
 * @param {string | number} key
 * @param {Record<string, unknown>} [values]
 */
function refusalText(key, values = {}) {
  const texts = RULES.refusals.texts;
  const name = typeof key === 'number' ? refusalKey(key) : key;
  const text = Object.hasOwn(texts, name) ? texts[name] : texts.unknown;
  return text.replace(/\{([a-z_]+)\}/g, (whole, placeholder) => {
    if (Object.hasOwn(values, placeholder)) {
      return String(values[placeholder]);
    }
    return Object.hasOwn(LIMITS, placeholder) ? String(LIMITS[placeholder]) : whole;
  });
}

module.exports = {
  RULES,
  LIMITS,
  DECODE_SHARE,
  MAX_UNFINISHED,
  settledWidth,
  settledFps,
  refusalKey,
  refusalText,
};
