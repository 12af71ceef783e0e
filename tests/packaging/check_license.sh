#!/usr/bin/env bash
# vorlo is MIT-licensed: the licence at the root is the one text, and every
# package that leaves the tree carries it or names it. The Node and Python
# packages are built from their own directories, so each holds a copy,
# which must not drift from the root's; debian/copyright repeats the
# permission notice in its own format.
#
#   check_license.sh SRC_DIR
set -euo pipefail
src=$1
status=0
fail() {
  echo "$*"
  status=1
}

head -n 1 "$src/LICENSE" | grep -qx 'MIT License' || fail "LICENSE does not open with 'MIT License'"
grep -qx 'Copyright (c) [0-9]* The vorlo developers' "$src/LICENSE" ||
  fail "LICENSE names no copyright of The vorlo developers"
for copy in bindings/node/LICENSE bindings/python/LICENSE; do
  cmp -s "$src/LICENSE" "$src/$copy" || fail "$copy differs from LICENSE"
done

license=$(sed -n 's/^  "license": "\(.*\)",$/\1/p' "$src/bindings/node/package.json")
[ "$license" = MIT ] || fail "bindings/node/package.json gives licence '$license'"
grep -q '"LICENSE"' "$src/bindings/node/package.json" ||
  fail "bindings/node/package.json leaves LICENSE out of its files"
license=$(sed -n 's/^license *= *//p' "$src/bindings/python/setup.cfg")
[ "$license" = MIT ] || fail "bindings/python/setup.cfg gives licence '$license'"

# debian/copyright: every file under MIT, and the stand-alone MIT paragraph
# is the permission notice of LICENSE (after its title and copyright
# lines), in the copyright format's continuation lines.
copyright=$src/debian/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "debian/copyright is not in the machine-readable format"
awk '/^Files: \*$/ { files = 1; next } files && /^License:/ { print; exit }' "$copyright" |
  grep -qx 'License: MIT' || fail "debian/copyright does not give Files: * the MIT licence"
notice=$(awk 'NR > 4' "$src/LICENSE" | sed -e 's/^$/./' -e 's/^/ /')
stated=$(awk '/^License: MIT$/ { n++; if (n == 2) { on = 1; next } } on && /^ / { print; next } on { exit }' \
  "$copyright")
[ "$notice" = "$stated" ] || fail "debian/copyright's MIT text differs from LICENSE:
$(diff <(echo "$notice") <(echo "$stated") || true)"

# The README says so, for a reader who never opens the packages.
grep -q 'released under the MIT licence' "$src/README.md" || fail "README.md does not name the licence"
[ "$status" -eq 0 ] && echo "MIT in LICENSE, its copies, package.json, setup.cfg and debian/copyright"
exit "$status"
