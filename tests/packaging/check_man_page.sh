#!/usr/bin/env bash
# The man page documents every option and exit status that vorlo-gif's
# --help text gives, and renders without a warning where groff is present.
#
#   check_man_page.sh VORLO_GIF MAN_PAGE
set -euo pipefail
tool=$1 page=$2
status=0
help=$("$tool" --help)
# Options as the help text writes them: "-y, --overwrite", "--start TIME".
help_options=$(echo "$help" | grep -oE '(^|[ ,(])--?[a-z][a-z-]*' | sed 's/^[ ,(]*//' | sort -u)
# And as mdoc does: ".Fl y" is -y, ".Fl \-start" is --start.
page_options=$(grep -oE 'Fl (\\-)?[a-z][a-z-]*' "$page" | sed -E 's/^Fl \\-/--/; s/^Fl /-/' | sort -u)
missing=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
if [ -n "$missing" ]; then
  echo "options in --help that the man page lacks:" $missing
  status=1
fi
# Exit statuses: the numbers of the help's "Exit status:" block, and the
# items of the page's EXIT STATUS section.
help_codes=$(echo "$help" | sed -n '/^Exit status:/,/^$/p' | grep -oE '\b[0-9]{1,3}\b' | sort -un)
page_codes=$(sed -n '/^\.Sh EXIT STATUS/,/^\.Sh /p' "$page" | sed -n 's/^\.It \([0-9]*\)$/\1/p' | sort -un)
if [ "$help_codes" != "$page_codes" ]; then
  echo "exit statuses differ: --help gives" $help_codes "and the man page" $page_codes
  status=1
fi
if command -v groff >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 groff -mandoc -ww -z -Tutf8 "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "groff warns about the man page:"
    echo "$warnings"
    status=1
  fi
else
  echo "groff is not installed: the page's rendering was not checked"
fi
[ "$status" -ne 0 ] || echo "man page covers the" $(echo "$help_options" | wc -l) "options and" \
  $(echo "$help_codes" | wc -l) "exit statuses of --help"
exit "$status"
