#!/usr/bin/env bash
# Fails when a failure phrase the library can report is missing from the
# README's list or from include/vorlo.h. The phrases are those the source
# passes to failed("..."); line breaks and comment stars in the documents
# do not count.
set -euo pipefail
root=$1
phrases=$(grep -ho 'failed("[^"]*")' "$root"/src/*.cpp | sed 's/^failed("//; s/")$//' | sort -u)
[ -n "$phrases" ] || { echo "no phrases found in $root/src"; exit 1; }
flat() { # file: one line, runs of spaces and comment stars as one space
  tr '\n' ' ' <"$1" | sed 's/ \* / /g; s/  */ /g'
}
missing=0
for doc in README.md include/vorlo.h; do
  text=$(flat "$root/$doc")
  while IFS= read -r p; do
    if ! grep -qF "\"$p\"" <<<"$text"; then
      echo "$doc does not list \"$p\""
      missing=1
    fi
  done <<<"$phrases"
done
[ $missing -eq 0 ] && echo "$(wc -l <<<"$phrases") phrases listed in README.md and include/vorlo.h"
exit $missing
