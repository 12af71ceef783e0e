#!/usr/bin/env bash
# Runs a long test only when its environment variable is 1; otherwise
# reports it as skipped (exit 77) rather than passed.
#
#   gated.sh VARIABLE command [args...]
set -euo pipefail
gate=$1
shift
if [ "${!gate:-}" != 1 ]; then
  echo "skipped: set $gate=1 to run $(basename "$1") $*"
  exit 77
fi
exec "$@"
