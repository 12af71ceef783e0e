#!/usr/bin/env bash
# Installs the self-contained packages as a user would, in a fresh chroot of
# each Debian release named that has neither libvorlo nor any FFmpeg
# library: the manylinux wheel into a venv of the release's python3, the two
# npm tarballs into a new npm project with the release's own Node.js and
# npm; each converts a fixture. ldd must show nothing but the C library.
#
#   bash scripts/test-bundle-install.sh <packages dir> <fixture> [release...]
#        packages dir: the wheel (bindings/python/make_wheel.py --bundle) and
#        the tarballs (bindings/node/platform/pack.sh) side by side
#        default releases: bullseye bookworm trixie sid
# Environment: VORLO_PLATFORM_CACHE, VORLO_DEBIAN_MIRROR as for
# scripts/test-platforms.sh. Needs root; npm reaches the registry for koffi.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VORLO_PLATFORM_CACHE:-/var/cache/vorlo-platforms}
mirror=${VORLO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=$(realpath "${1:?usage: test-bundle-install.sh <packages dir> <fixture> [release...]}")
fixture=$(realpath "${2:?usage: test-bundle-install.sh <packages dir> <fixture> [release...]}")
shift 2
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bullseye bookworm trixie sid)
[ "$(id -u)" -eq 0 ] || { echo "test-bundle-install: needs root" >&2; exit 2; }
# shellcheck source=scripts/chroot-lib.sh
. "$root/scripts/chroot-lib.sh"
mkdir -p "$cache/logs"
cache=$(cd "$cache" && pwd)

# What runs in the chroot: /try holds the packages and the fixture.
steps='set -e
export DEBIAN_FRONTEND=noninteractive
apt-get $VORLO_APT_OPTS update -q
apt-get $VORLO_APT_OPTS install -y -q --no-install-recommends python3 python3-venv nodejs npm \
  ca-certificates >/dev/null
if ldconfig -p | grep -E "libav(codec|format|filter|util)|libvorlo"; then
  echo "the chroot has FFmpeg or vorlo libraries of its own"; exit 1
fi
echo "=== python $(python3 --version)"
python3 -m venv /try/venv
/try/venv/bin/pip install -q --no-index /try/*manylinux*.whl
/try/venv/bin/python - <<PY
import json, vorlo
print("loaded", vorlo.library_path)
assert "/_bundle/" in vorlo.library_path, vorlo.library_path
info = vorlo.convert("/try/fixture", "/try/python.gif", start=0.0, end=1.0, width=160, fps=10)
print("python converted:", info)
PY
test -s /try/python.gif
libs=/try/venv/lib/python3*/site-packages/vorlo/_bundle/libvorlo.so.1
echo "=== node $(node --version), npm $(npm --version)"
if [ "$(node -p "process.versions.node.split(\".\")[0]")" -lt 18 ]; then
  # Debian 11 ships Node.js 12; the package and koffi need 18 or later.
  echo "=== node: skipped, Node.js $(node --version) is older than the package needs (18)"
else
mkdir /try/app && cd /try/app
echo "{\"name\":\"try\",\"version\":\"1.0.0\",\"private\":true}" >package.json
npm install --no-audit --no-fund ${NODE_EXTRA_CA_CERTS:+--cafile=$NODE_EXTRA_CA_CERTS} \
  /try/vorlo-linux-x64-*.tgz /try/vorlo-[0-9]*.tgz
node -e "
const vorlo = require(\"vorlo\");
console.log(\"loaded\", vorlo.libraryPath);
if (!vorlo.libraryPath.includes(\"@vorlo/linux-x64\")) process.exit(1);
vorlo.convert(\"/try/fixture\", \"/try/node.gif\", { start: 0, end: 1, width: 160, fps: 10 })
  .then((info) => console.log(\"node converted:\", JSON.stringify(info)))
  .catch((e) => { console.error(e); process.exit(1); });
"
test -s /try/node.gif
libs="$libs /try/app/node_modules/@vorlo/linux-x64/lib/libvorlo.so.1"
fi
echo "=== ldd"
for lib in $libs; do
  ldd "$lib"
  if ldd "$lib" | grep -vE "linux-vdso|lib(c|m|dl|pthread|rt)\.so|ld-linux-x86-64"; then
    echo "$lib needs more than the C library"; exit 1
  fi
done
echo "=== installed and converted"'

# One release, in its own process; its result line goes to <log>.result.
try_release() {  # release
  local release=$1 box=$cache/$1.bundle-install log=$cache/logs/$1.bundle-install.log
  # The body runs as a condition, where bash ignores errexit: each step
  # that may fail says so itself.
  if (
    mounted=() run_pid=
    trap 'stop_run; unmount_all' EXIT
    exec >"$log" 2>&1
    make_base "$release" || exit
    remove_tree "$box" || exit
    cp -a "$cache/$release.base" "$box" || exit
    cp -L /etc/resolv.conf "$box/etc/resolv.conf" || exit
    mkdir -p "$box/try" || exit
    cp "$packages"/*manylinux*.whl "$packages"/vorlo-*.tgz "$box/try/" || exit
    cp "$fixture" "$box/try/fixture" || exit
    ca=
    if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$NODE_EXTRA_CA_CERTS" ]; then
      cp -L "$NODE_EXTRA_CA_CERTS" "$box/try/host-ca.pem"
      ca=/try/host-ca.pem
    fi
    apt_opts=
    [ "$release" != sid ] || apt_opts="-o Acquire::Check-Valid-Until=false"
    mount_system "$box" || exit
    run_in "$box" "$steps" ${ca:+NODE_EXTRA_CA_CERTS=$ca} || exit
    unmount_all
    remove_tree "$box"
  ); then
    local note=
    grep -q '^=== node: skipped' "$log" && note=" (npm: skipped, $(sed -n 's/^=== node: skipped, //p' "$log"))"
    echo "$release: self-contained packages installed and converted$note (log: $log)" >"$log.result"
  else
    echo "$release: self-contained packages FAILED (log: $log)" >"$log.result"
    return 1
  fi
}

pids=()
for release in "${releases[@]}"; do
  try_release "$release" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for release in "${releases[@]}"; do
  cat "$cache/logs/$release.bundle-install.log.result"
done
exit $status
