#!/usr/bin/env bash
# Runs as root inside a fresh minimal chroot of a Debian release, which has
# none of vorlo's build dependencies: installs the packages built from this
# tree with apt-get, uses each as its users would, then purges them and
# checks that nothing they installed is left.
#
#   package-smoke.sh DIR
#
# DIR holds the .deb files in debs/, a video fixture (pattern.mp4), the
# package's own test with the C host it builds (src/debian/tests/smoke,
# src/tests/consumer/host.c) and, where the Node package's dependencies
# were installed, a copy of bindings/node with node_modules in node/. VORLO_APT_OPTS gives apt-get's options for the release.
set -euo pipefail
work=$1
fixture=$work/pattern.mp4
apt_opts=()
read -r -a apt_opts <<<"${VORLO_APT_OPTS:-}"
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "smoke: FAIL: $*" >&2
  exit 1
}
step() { echo "=== smoke: $*"; }
installed() {  # package
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
is_gif() {  # file
  [ "$(head -c 6 "$1" 2>/dev/null)" = GIF89a ]
}
apt_install() {  # apt-get install arguments...
  apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "$@"
}

cd "$work/debs"
packages=()
for deb in ./*.deb; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
step "apt-get install ./*.deb (${packages[*]})"
apt-get "${apt_opts[@]}" update -q
apt-get "${apt_opts[@]}" install -y -q ./*.deb
# A host of the library needs only its header: the development package
# brings no FFmpeg development package, nor a compiler.
for p in libavcodec-dev libavformat-dev libavutil-dev gcc cmake; do
  ! installed "$p" || fail "installing the packages also installed $p"
done
dpkg -L "${packages[@]}" | grep -v '^/\.$' | sort -u >"$work/owned"
echo "the packages own $(wc -l <"$work/owned") paths"

cd "$work"
man -w vorlo-gif >/dev/null 2>&1 || [ -f /usr/share/man/man1/vorlo-gif.1.gz ] ||
  fail "no man page for vorlo-gif"
# The package's own test (debian/tests/smoke, as autopkgtest runs it), on
# the fixture given, so that it needs no ffmpeg here. Its C host needs a
# compiler; vorlo.pc still needs no FFmpeg development package.
step "debian/tests/smoke: vorlo-gif, python3 and a C host built with pkg-config vorlo"
apt_install gcc libc6-dev pkgconf >/dev/null
VORLO_SMOKE_FIXTURE=$fixture AUTOPKGTEST_TMP=$work bash "$work/src/debian/tests/smoke"

# The Node package comes from npm; it must find the packaged library with
# no help. Node.js older than 18 (Debian 11's) cannot run it.
node_candidate=$(apt-cache "${apt_opts[@]}" policy nodejs | awk '/Candidate:/ { print $2 }')
node_major=$(echo "$node_candidate" | sed -n 's/^\([0-9]*:\)\{0,1\}\([0-9]*\)\..*/\2/p')
if [ -f "$work/node/node_modules/koffi/package.json" ] && [ "${node_major:-0}" -ge 18 ]; then
  step "the Node package (from its source, as npm installs it) finds the library"
  apt_install nodejs >/dev/null
  env -u VORLO_LIBRARY node -e '
const vorlo = require(process.argv[1]);
vorlo.convert(process.argv[2], process.argv[3], { end: 1, width: 160 }).then((result) => {
  console.log(`node loaded ${vorlo.libraryPath} and wrote ${result.frames} frames`);
}, (error) => { console.error(error); process.exit(1); });
' "$work/node" "$fixture" "$work/node.gif"
  is_gif "$work/node.gif" || fail "the Node package wrote no GIF"
else
  echo "=== smoke: Node package not tried (Node.js ${node_candidate:-none}, or no koffi copied)"
fi

step "apt-get purge leaves nothing behind"
apt-get "${apt_opts[@]}" purge -y -q "${packages[@]}"
left=()
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    # Directories such as /usr/lib belong to other packages as well.
    dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
  fi
done <"$work/owned"
if [ ${#left[@]} -gt 0 ]; then
  printf '  left: %s\n' "${left[@]}" >&2
  fail "${#left[@]} paths of the packages are still there after the purge"
fi
echo "smoke test passed"
