#!/usr/bin/env bash
# Every failure phrase the library can report is listed in the header and
# in the hosts' page (docs/hosts.md): the job phrases (failed("...") and
# failed_at(code, "...") in src/) and the probe's
# own (failure_text(text, "...") and resource_failure()).
#
#   bash tests/check_phrases.sh REPO_ROOT
set -euo pipefail
root=$1
# Comment and paragraph lines joined, so a phrase broken across lines reads
# whole.
flat() { tr '\n' ' ' <"$1" | sed 's| \* | |g; s|  *| |g'; }
header=$(flat "$root/include/vorlo.h")
hosts=$(flat "$root/docs/hosts.md")
phrases=$(cat "$root"/src/*.cpp | tr '\n' ' ' | sed 's|  *| |g' |
    grep -oE '(failed|failure_text\(text,) ?\("?[a-z][a-z ]*"|failed_at\([a-z_]+, "[a-z][a-z ]*"' |
    grep -oE '"[a-z][a-z ]*"' | sort -u)
phrases+=$'\n'$(sed -n '/^const char\* resource_failure/,/^}/p' "$root"/src/*.cpp |
    grep -oE '"[a-z][a-z ]*"')
missing=0
count=0
while read -r phrase; do
    [ -n "$phrase" ] || continue
    count=$((count + 1))
    for doc in header hosts; do
        if ! grep -qF -- "$phrase" <<<"${!doc}"; then
            echo "check_phrases: $phrase is not in the $doc's list" >&2
            missing=1
        fi
    done
done < <(sort -u <<<"$phrases")
[ "$count" -ge 20 ] || { echo "check_phrases: found only $count phrases in src/" >&2; exit 1; }
[ $missing -eq 0 ] && echo "check_phrases: all $count phrases listed"
