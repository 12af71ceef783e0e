#!/usr/bin/env bash
# The project's version is set once, in CMakeLists.txt; the files that must
# repeat it (the Debian changelog, the Python and Node package metadata,
# the Node platform package's)
# are checked against it here.
#
#   check_version.sh SRC_DIR PROJECT_VERSION
set -euo pipefail
src=$1 version=$2
status=0
check() {  # what found
  if [ "$2" != "$version" ]; then
    echo "$1 gives version '$2', the project's is $version"
    status=1
  else
    echo "$1: $2"
  fi
}
# "vorlo (1.0.0) unstable; ..." or, packaged again, "vorlo (1:1.0.0-2) ...":
# the upstream part, without epoch and Debian revision.
changelog=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
upstream=${changelog#*:}
upstream=${upstream%-*}
check debian/changelog "$upstream"
check bindings/python/setup.cfg "$(sed -n 's/^version *= *//p' "$src/bindings/python/setup.cfg")"
check bindings/node/package.json \
  "$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$src/bindings/node/package.json")"
check bindings/node/platform/linux-x64/package.json \
  "$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$src/bindings/node/platform/linux-x64/package.json")"
exit "$status"
