#!/usr/bin/env bash
# Builds the self-contained libvorlo.so.1 of the npm platform package and
# the manylinux wheel: a static FFmpeg reduced to what vorlo uses
# (packaging/bundle/ffmpeg-configure.txt), linked in with dav1d, libvpx,
# zimg and zlib, all from Debian source packages
# (packaging/bundle/sources.txt), in a chroot of Debian 11 so that the
# result runs on glibc 2.31 and later.
#
#   bash scripts/build-bundle.sh [output dir, default build-bundle/out]
#
# The output holds libvorlo.so.1, notices/ (licences, configure line,
# sources) and relink/ (vorlo's object files and the script that links
# them with another FFmpeg). scripts/check-bundle.sh checks it.
# Environment: VORLO_PLATFORM_CACHE, VORLO_DEBIAN_MIRROR as for
# scripts/test-platforms.sh; VORLO_JOBS (default 4). The chroot
# <cache>/bullseye.bundle is kept with what it built, so a later run only
# rebuilds what changed; delete it to start afresh. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VORLO_PLATFORM_CACHE:-/var/cache/vorlo-platforms}
mirror=${VORLO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${VORLO_JOBS:-4}
out=$(realpath -m "${1:-$root/build-bundle/out}")
if [ "$(id -u)" -ne 0 ]; then
  echo "build-bundle: needs root (debootstrap, chroot, mount)" >&2
  exit 2
fi
# shellcheck source=scripts/chroot-lib.sh
. "$root/scripts/chroot-lib.sh"
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
dir=$cache/bullseye.bundle

mounted=() run_pid=
finish() {
  local status=$?
  stop_run
  unmount_all
  exit $status
}
trap finish EXIT
trap 'exit 143' TERM INT
exec 9>"$cache/bullseye.bundle.lock"
flock 9

make_chroot bullseye "$dir"
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
remove_tree "$dir/vorlo"
mkdir -p "$dir/vorlo"
list_sources | tar -C "$root" --null -T - -cf - | tar -C "$dir/vorlo" -xf -
mount_system "$dir"
start=$(date +%s)
run_in "$dir" 'bash /vorlo/packaging/bundle/build-in-chroot.sh' VORLO_JOBS="$jobs" \
  VORLO_BUNDLE_OUT=/bundle-out
unmount_all
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -a "$dir/bundle-out" "$out"
echo "build-bundle: $out in $(($(date +%s) - start)) s"
