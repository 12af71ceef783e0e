#!/usr/bin/env bash
# Packs the two npm tarballs of the self-contained install: the platform
# package @vorlo/linux-x64 with the library of scripts/build-bundle.sh, its
# notices and relinking kit, and the vorlo package naming it in its
# optionalDependencies. The tree's package.json leaves that out, so that
# installing the package's own dependencies for its tests never asks the
# registry for a platform package of this checkout's version.
#
#   bash bindings/node/platform/pack.sh <bundle dir> [out dir]
#                                       out dir default: build-bundle/npm
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node_dir=$(dirname "$here")
bundle=$(realpath "${1:?usage: pack.sh <bundle dir> [out dir]}")
out=$(realpath -m "${2:-$node_dir/../../build-bundle/npm}")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"

version=$(node -p "require('$node_dir/package.json').version")
platform_version=$(node -p "require('$here/linux-x64/package.json').version")
if [ "$version" != "$platform_version" ]; then
  echo "pack.sh: vorlo is $version but @vorlo/linux-x64 is $platform_version" >&2
  exit 1
fi

mkdir -p "$stage/platform/lib" "$stage/main"
cp "$here/linux-x64/package.json" "$here/linux-x64/README.md" "$stage/platform/"
cp "$bundle/libvorlo.so.1" "$stage/platform/lib/"
cp -a "$bundle/notices" "$bundle/relink" "$stage/platform/"

cp -a "$node_dir/index.js" "$node_dir/index.d.ts" "$node_dir/lib" "$node_dir/README.md" \
  "$node_dir/LICENSE" "$node_dir/package.json" "$stage/main/"
# The staged copy carries the shared rules itself, as packing the tree's
# package would put them in (its prepack step, which needs the tree).
cp "$node_dir/../../rules/host_rules.json" "$stage/main/lib/"
node -e '
const fs = require("fs");
const file = process.argv[1];
const meta = JSON.parse(fs.readFileSync(file, "utf8"));
meta.optionalDependencies = { "@vorlo/linux-x64": meta.version };
if (meta.scripts) {
  delete meta.scripts.prepack;
  delete meta.scripts.postpack;
}
fs.writeFileSync(file, JSON.stringify(meta, null, 2) + "\n");
' "$stage/main/package.json"

(cd "$stage/platform" && npm pack --silent --pack-destination "$out")
(cd "$stage/main" && npm pack --silent --pack-destination "$out")
