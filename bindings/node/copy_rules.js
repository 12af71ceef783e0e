'use strict';
// npm pack's prepack and postpack steps: the rules the package shares with
// the library's other hosts are kept once, in the source tree's rules/, and
// a packed package carries a copy in lib/.
//
//     node copy_rules.js in    copy rules/host_rules.json into lib/
//     node copy_rules.js out   remove that copy again

const fs = require('node:fs');
const path = require('node:path');

const SOURCE = path.join(__dirname, '..', '..', 'rules', 'host_rules.json');
const COPY = path.join(__dirname, 'lib', 'host_rules.json');

// Packing an unpacked package again finds no source tree: its copy stays.
if (fs.existsSync(SOURCE)) {
  if (process.argv[2] === 'in') {
    fs.copyFileSync(SOURCE, COPY);
  } else {
    fs.rmSync(COPY, { force: true });
  }
}
