#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing vorlo
# need, the comma-decimal locale the locale tests use, and the Node
# package's dependencies (koffi, from the npm registry, into
# bindings/node/node_modules). Does nothing for what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev ffmpeg
  libgtest-dev nlohmann-json3-dev
  clang clang-format libclang-rt-14-dev
  python3 python3-setuptools python3-pip python3-wheel python3-venv
  locales time valgrind
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Node.js and npm from Debian, each unless one is installed already (a
# Node.js from elsewhere often brings its own npm).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The Node package's dependencies, as its lock file pins them. Node older
# than 18 cannot run the package; its tests then report as skipped.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/bindings/node"
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -ge 18 ]; then
  wanted=$(cd "$node_dir" && node -p 'require("./package-lock.json").packages["node_modules/koffi"].version')
  have=$(cd "$node_dir" && node -p 'try { require("./node_modules/koffi/package.json").version } catch { "" }')
  if [ "$wanted" != "$have" ]; then
    echo "installing the Node package's dependencies (koffi $wanted)"
    (cd "$node_dir" && npm ci --no-audit --no-fund)
  fi
fi
