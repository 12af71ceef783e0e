#!/usr/bin/env bash
# Every measured figure in the README and in docs/ either links to
# bench/README.md, where figures stand with their date, commit, machine and
# command, or carries its own date and commit, so that a reader can tell
# how old it is.
#
# A figure is a number with a unit of time (ms, s, min...), of size (KB,
# MiB, bytes...), a percentage, a decibel value, or a ratio (0.67x, ×0.86).
# It is judged with its paragraph: the paragraph (for a table, the table or
# the paragraph just above it) must name bench/README.md, or hold a date
# (2026-12-24) and a commit (7 to 40 hex digits). Code blocks and inline
# code are commands and examples, not figures. A figure that
# include/vorlo.h states word for word (a limit such as 60 s or 512 MiB) is
# the contract, not a measurement.
#
#   bash tests/check_figures.sh REPO_ROOT [FILE...]
# With no FILE, checks REPO_ROOT/README.md and REPO_ROOT/docs/*.md.
set -euo pipefail
root=$1
shift
if [ $# -gt 0 ]; then
    files=("$@")
else
    files=("$root/README.md")
    for f in "$root"/docs/*.md; do
        [ -e "$f" ] && files+=("$f")
    done
fi
# The header's words, flat, to tell its stated limits from measurements.
header=$(tr '\n' ' ' <"$root/include/vorlo.h" | sed 's|[(),;:]| |g; s|\. | |g; s| \* | |g; s|  *| |g')

# Prints "LINE<TAB>FIGURE<TAB>STAMPED" for each figure of a markdown file.
figures_of() {
    awk '
    function flush(   text, stamped, rest, fig, post) {
        if (block == "") return
        text = block
        stamped = (text ~ /bench\/README\.md/) ||
                  (text ~ /(^|[^0-9])20[0-9][0-9]-[01][0-9]-[0-3][0-9]([^0-9]|$)/ && has_commit(text))
        if (is_table && caption_stamped) stamped = 1
        gsub(/`[^`]*`/, " ", text)
        gsub(/\]\([^)]*\)/, "]", text)
        rest = text
        while (match(rest, /×[0-9]+(\.[0-9]+)?|[0-9][0-9,]*(\.[0-9]+)?( ?(ns|µs|us|ms|s|sec|seconds|min|minutes|h|hours|B|bytes|KB|kB|KiB|MB|MiB|GB|GiB|TB|%|dB)|x|×)/)) {
            fig = substr(rest, RSTART, RLENGTH)
            post = substr(rest, RSTART + RLENGTH, 1)
            rest = substr(rest, RSTART + RLENGTH)
            # Part of a word or a size (4 streams, 1920x1080) is no figure,
            # and a ratio has decimals (a 4x4 block is a count).
            if (post ~ /[0-9A-Za-z]/) continue
            if ((fig ~ /x$/ || fig ~ /×$/) && fig !~ /\./) continue
            printf "%d\t%s\t%d\n", start_line, fig, stamped
        }
        if (!is_table) caption_stamped = stamped
        block = ""
    }
    # A commit: a word of 7 to 40 hex digits, with digits and letters both.
    function has_commit(text,   rest, word, pre, post) {
        rest = text
        while (match(rest, /[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+/)) {
            word = substr(rest, RSTART, RLENGTH)
            pre = RSTART > 1 ? substr(rest, RSTART - 1, 1) : " "
            post = substr(rest, RSTART + RLENGTH, 1)
            rest = substr(rest, RSTART + RLENGTH)
            if (length(word) <= 40 && word ~ /[0-9]/ && word ~ /[a-f]/ &&
                pre !~ /[0-9A-Za-z_-]/ && post !~ /[0-9A-Za-z_-]/)
                return 1
        }
        return 0
    }
    /^```/ { flush(); in_code = !in_code; next }
    in_code { next }
    /^[ \t]*$/ { flush(); is_table = 0; next }
    {
        row = ($0 ~ /^\|/)
        if (block != "" && row != is_table) flush()
        if (block == "") { start_line = NR; is_table = row }
        block = block " " $0
    }
    END { flush() }
    ' "$1"
}

failed=0
count=0
for file in "${files[@]}"; do
    while IFS=$'\t' read -r line figure stamped; do
        count=$((count + 1))
        [ "$stamped" = 1 ] && continue
        if grep -qF -- " $figure " <<<" $header "; then
            continue
        fi
        echo "check_figures: ${file#"$root"/}:$line: \"$figure\" neither links to bench/README.md nor carries its date and commit" >&2
        failed=1
    done < <(figures_of "$file")
done
if [ "$failed" -eq 0 ]; then
    echo "check_figures: all $count figures in ${#files[@]} files dated or linked"
fi
exit "$failed"
