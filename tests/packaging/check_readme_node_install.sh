#!/usr/bin/env bash
# The README's Node install commands, exactly as written (the block marked
# test:node-install), in a fresh
# directory with this checkout for /path/to/vorlo; then the project they
# made loads the package and converts a fixture. npm takes koffi from its
# cache where an earlier install left it, else from the registry; where the
# registry cannot be reached either, the test reports as skipped.
#
#   check_readme_node_install.sh SRC_DIR NODE VIDEO     (VORLO_LIBRARY set)
set -uo pipefail
src=$1 node=$2 video=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "${VORLO_LIBRARY:-}" ]; then
  echo "VORLO_LIBRARY must name the built library (CTest sets it)"
  exit 1
fi
export PATH="$(dirname "$node"):$PATH"
if ! command -v npm >/dev/null; then
  echo "no npm beside $node or on PATH"
  exit 77
fi
export npm_config_prefer_offline=true npm_config_audit=false npm_config_fund=false \
  npm_config_update_notifier=false
scratch=$(mktemp -d /tmp/vorlo-readme-node-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# What the installs may not touch: the package's own directory.
package_files() {
  (cd "$src/bindings/node" && find . -path ./node_modules -prune -o -type f -print | sort)
}
before=$(package_files)

# Run in the new project: the package as the README installed it loads
# the library and converts.
CONVERT='
const vorlo = require("vorlo");
const fs = require("node:fs");
const [input, output] = process.argv.slice(1);
vorlo.convert(input, output, { end: 0.5, width: 64 }).then((gif) => {
  const head = fs.readFileSync(output).subarray(0, 6).toString("latin1");
  console.log(JSON.stringify({ width: gif.width, frames: gif.frames, head }));
});'

status=0
for block in node-install; do
  commands=$(bash "$here/readme_block.sh" "$src/README.md" "$block") || exit 1
  if [[ $commands != */path/to/vorlo* ]]; then
    echo "FAIL $block: its commands never name /path/to/vorlo, the checkout"
    status=1
    continue
  fi
  commands=${commands//\/path\/to\/vorlo/$src}
  dir=$scratch/$block
  mkdir -p "$dir"
  echo "=== $block, in $dir:"
  echo "$commands"
  if ! output=$(cd "$dir" && bash -euo pipefail -c "$commands" 2>&1); then
    echo "$output"
    if grep -Eq 'E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH)' <<<"$output"; then
      echo "the npm registry cannot be reached and koffi is not in npm's cache"
      exit 77
    fi
    echo "FAIL $block: the README's commands failed"
    status=1
    continue
  fi
  echo "$output" | tail -n 3
  project=$dir/my-app
  problem=
  if [ ! -f "$project/package.json" ]; then
    problem="no project my-app was made"
  elif [ -L "$project/node_modules/vorlo" ] || [ ! -f "$project/node_modules/vorlo/index.js" ]; then
    problem="node_modules/vorlo is not a copy of the package"
  elif [[ $output != *"1.0.0 (libavfilter "* ]]; then
    problem="the README's check printed no version"
  else
    made=$(cd "$project" && "$node" -e "$CONVERT" "$video" "$dir/out.gif" 2>&1)
    [[ $made == '{"width":64,"frames":'*',"head":"GIF89a"}' ]] || problem="the conversion gave: $made"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $block: $problem"
    status=1
  else
    echo "ok   $block: $made"
  fi
done
after=$(package_files)
if [ "$before" != "$after" ]; then
  echo "FAIL: the installs changed bindings/node:"
  diff <(echo "$before") <(echo "$after")
  status=1
fi
exit "$status"
