#!/usr/bin/env bash
# The figure check against pages made for it: each case is a page and
# whether check_figures.sh must accept it.
#
#   bash tests/check_figures_cases.sh REPO_ROOT
set -euo pipefail
root=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# name | expected | page text (\n for a new line)
cases=(
    "undated time|reject|The job took 1.4 s on 8 cores."
    "undated size|reject|It peaked at 234 MiB."
    "undated percentage|reject|A second lane saved 5 % of the time."
    "undated ratio|reject|The library ran at 0.67x the tool's time."
    "undated prefixed ratio|reject|Decoder threads gave ×0.49 on 1080p."
    "undated table under an undated caption|reject|Measured:\n\n| a | b |\n|---|---|\n| 1.02 s | 1.52 s |"
    "a date without a commit|reject|On 2026-12-24 the job took 1.4 s."
    "linked to the benchmark|accept|The job took [1.4 s](../bench/README.md#hdr)."
    "dated and committed|accept|The job took 1.4 s (commit ba509c3, 2026-12-24)."
    "table under a dated caption|accept|Written in commit 94881af (2026-12-24):\n\n| a | b |\n|---|---|\n| 1.02 s | 1.52 s |"
    "a figure in a code block|accept|\`\`\`sh\nvorlo-gif in.mp4 out.gif -t 4.5s\n\`\`\`"
    "a figure in inline code|accept|Give \`--duration 4.5s\` to the tool."
    "a limit the header states|accept|A segment is at most 60 s."
    "counts and sizes in pixels|accept|A 1920x1080 clip of 4 streams at 30 fps, 16384 pixels a thread."
    "a count with x|accept|A 4x4 block."
)
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name expected _ <<<"$c"
    text=${c#*|*|} # the page may hold | itself
    page="$dir/page.md"
    printf '%b\n' "$text" >"$page"
    if bash "$root/tests/check_figures.sh" "$root" "$page" >/dev/null 2>&1; then got=accept; else got=reject; fi
    if [ "$got" != "$expected" ]; then
        echo "check_figures_cases: $name: expected $expected, got $got" >&2
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "check_figures_cases: all ${#cases[@]} cases as expected"
exit "$failed"
