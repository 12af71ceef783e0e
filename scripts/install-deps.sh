#!/usr/bin/env bash
# Installs the packages that building, running and testing vorlo need, from
# the running Debian release's own archive, the comma-decimal locale the
# locale tests use, and the Node package's dependencies (koffi, from the npm
# registry, into bindings/node/node_modules). Does nothing for what is
# already there.
#
# Package names that carry a version are looked up in the release's index
# rather than written here: the sanitizer and fuzzer runtime matching the
# release's clang, and clang-format of the style check's reference version
# where the release has it.
set -euo pipefail

# The one clang-format whose verdict the style check gives (scripts/test.sh).
style_clang_format=14

packages=(
  build-essential cmake pkg-config binutils
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev ffmpeg
  libcjson-dev libgtest-dev nlohmann-json3-dev
  clang
  python3 python3-setuptools python3-pip python3-wheel python3-venv mypy
  locales time valgrind
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Node.js and npm from Debian, each unless one is installed already (a
# Node.js from elsewhere often brings its own npm).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

# Debian's unstable (and testing) has no VERSION_ID. Its index on the
# archive may be served past its Valid-Until date; a numbered release, and
# any other distribution, keeps the check.
unstable() {
  (
    . /etc/os-release 2>/dev/null || exit 1
    [ "${ID:-}" = debian ] && [ -z "${VERSION_ID:-}" ]
  )
}
apt_options=()
if unstable; then
  apt_options+=(-o Acquire::Check-Valid-Until=false)
fi

installed() {  # package
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

updated=0
update_once() {
  if [ $updated -eq 0 ]; then
    as_root apt-get "${apt_options[@]}" update -q
    updated=1
  fi
}

# Whether the release's index offers a package. An index already there is
# good enough to ask, so that a second run needs no network.
available() {  # package
  compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null || update_once
  [ -n "$(apt-cache "${apt_options[@]}" policy "$1" 2>/dev/null | awk '/Candidate:/ && $2 != "(none)" { print $2 }')" ]
}

install_missing() {  # package...
  local missing=() p
  for p; do
    installed "$p" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    update_once
    as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y -q "${missing[@]}"
  fi
}

install_missing "${packages[@]}"

# clang's AddressSanitizer, ThreadSanitizer and libFuzzer runtimes: their
# own package from LLVM 14 on (before, libclang-common-N-dev carried them,
# and clang already pulled that in).
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
runtime=libclang-rt-$clang_major-dev
if ! installed "$runtime"; then
  if available "$runtime"; then
    install_missing "$runtime"
  fi
fi

style_package=clang-format-$style_clang_format
if ! installed "$style_package"; then
  if available "$style_package"; then
    install_missing "$style_package"
  fi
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
  # The TypeScript compiler for the declarations' test, under a directory of
  # its own so that the package's install stays koffi alone. Where the npm
  # registry cannot be reached, that test reports as skipped.
  types_dir="$node_dir/test/types"
  if [ ! -f "$types_dir/node_modules/typescript/package.json" ]; then
    echo "installing the TypeScript compiler for the Node package's type test"
    (cd "$types_dir" && npm ci --no-audit --no-fund) || echo "npm ci in $types_dir failed: node_types will be skipped"
  fi
fi
