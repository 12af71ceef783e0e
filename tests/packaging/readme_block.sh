#!/usr/bin/env bash
# Prints the commands of one marked block of the README: the fenced block
# between <!-- test:NAME --> and <!-- /test:NAME -->, without its fences, so
# that a test runs what the README says wherever the section moves.
#
#   readme_block.sh README NAME
set -euo pipefail
readme=$1 name=$2
awk -v start="<!-- test:$name -->" -v stop="<!-- /test:$name -->" '
  $0 == start { inside = 1; found = 1; next }
  $0 == stop { inside = 0; next }
  inside && /^```/ { fenced = !fenced; next }
  inside && fenced { print }
  END { if (!found) exit 3 }' "$readme" || {
  echo "readme_block.sh: $readme has no block marked test:$name" >&2
  exit 1
}
