#!/usr/bin/env bash
# Runs the quick form of scripts/test.sh (install the release's packages,
# style, the plain build with warnings as errors, the whole suite) inside a
# minimal chroot of each Debian release named, then builds everything again
# with the release's clang, warnings as errors. Then it builds the Debian
# packages (dpkg-buildpackage, lintian) in a chroot that holds only their
# build dependencies, installs them with apt-get into a fresh chroot that
# has none of those, and runs scripts/package-smoke.sh there. The releases
# run in parallel; one line per release gives its FFmpeg, compilers and the
# result.
#
#   bash scripts/test-platforms.sh [bullseye|bookworm|trixie|sid ...]
#                                   default: all four
# Environment:
#   VORLO_PLATFORM_CACHE  chroots and logs (default /var/cache/vorlo-platforms)
#   VORLO_DEBIAN_MIRROR   archive for debootstrap (default deb.debian.org)
#   VORLO_JOBS            build and test jobs per release (default: the
#                         machine's CPUs shared among the releases, at least 2)
#   VORLO_PLATFORM_FULL=1 run the full scripts/test.sh instead of its quick
#                         form (sanitizers, soak, Valgrind, fuzzing)
#   VORLO_FUZZ_SECONDS    passed on to the full scripts/test.sh
#   VORLO_PLATFORM_PACKAGES=0  leave out the packages
#   VORLO_BUNDLE_PACKAGES the self-contained wheel and npm tarballs
#                         (scripts/build-bundle.sh, then packed): installed
#                         by scripts/test-bundle-install.sh after the runs
#
# Needs root. Each release's base system is made once with debootstrap
# --variant=minbase into <cache>/<release>.base and kept untouched. The test
# chroot <cache>/<release> and the package chroot <cache>/<release>.pkg are
# copies of it, reused with their packages (and the test chroot with its
# build directory), so a later run only rebuilds what changed; delete one
# to start it afresh. The install chroot <cache>/<release>.install is a new
# copy on every run.
# The checkout's files (tracked and untracked, not ignored) are copied into
# the chroot's /root on every run. The log of each release's last run is
# <cache>/logs/<release>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VORLO_PLATFORM_CACHE:-/var/cache/vorlo-platforms}
mirror=${VORLO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
known="bullseye bookworm trixie sid"

releases=("$@")
[ ${#releases[@]} -gt 0 ] || read -r -a releases <<<"$known"
for r in "${releases[@]}"; do
  case " $known " in
    *" $r "*) ;;
    *) echo "test-platforms: unknown release '$r' (one of: $known)" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "test-platforms: needs root (debootstrap, chroot, mount)" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi
quick=1 suite=quick
if [ "${VORLO_PLATFORM_FULL:-}" = 1 ]; then
  quick= suite=full
fi
jobs=${VORLO_JOBS:-$(($(nproc) / ${#releases[@]}))}
[ "$jobs" -ge 2 ] || jobs=2
mkdir -p "$cache/logs"
cache=$(cd "$cache" && pwd)

# shellcheck source=scripts/chroot-lib.sh
. "$root/scripts/chroot-lib.sh"

# The checkout goes to /root/vorlo and its build trees to /root/vorlo-build,
# where /root is 0700 as in most containers: a test that drops root's
# privileges must copy what it needs to a place it can read, or it fails
# here as it would for a developer working in /root.
copy_checkout() {  # dir
  local home=$1/root
  local dest=$home/vorlo stage=$home/vorlo.incoming f
  mkdir -p "$home"
  chmod 0700 "$home"
  # Earlier runs kept the checkout at the chroot's top.
  if [ -d "$1/vorlo" ]; then
    remove_tree "$1/vorlo"
    remove_tree "$1/vorlo-build"
  fi
  remove_tree "$stage"
  mkdir -p "$stage" "$dest"
  list_sources | tar -C "$root" --null -T - -cf - | tar -C "$stage" -xf -
  # The build directory is kept from the last run, which may have built
  # another checkout. A file whose content changed since that copy gets the
  # time of this one, so it is rebuilt even when its time in this checkout
  # is older than that build (a merge, another worktree); an unchanged file
  # keeps its earlier time, so nothing else is.
  (cd "$stage" && find . -type f -print0) | while IFS= read -r -d '' f; do
    if [ -f "$dest/$f" ] && cmp -s "$stage/$f" "$dest/$f"; then
      touch -r "$dest/$f" "$stage/$f"
    else
      touch "$stage/$f"
    fi
  done
  # Copies made before files' times were kept this way may have left the
  # build directory older than its sources: it starts afresh once.
  if [ ! -e "$dest/.vorlo-copy" ]; then
    remove_tree "$home/vorlo-build"
  fi
  : >"$stage/.vorlo-copy"
  # The Node package's installed dependencies stay, as install-deps.sh
  # checks their version before it fetches them again.
  if [ -d "$dest/bindings/node/node_modules" ] && [ -d "$stage/bindings/node" ]; then
    mv "$dest/bindings/node/node_modules" "$stage/bindings/node/"
  fi
  remove_tree "$dest"
  mv "$stage" "$dest"
}

# The certificate authorities the host's Node.js trusts beyond its own (a
# proxy's, say) are trusted inside the chroot too, so npm reaches the
# registry from there as it does here.
share_node_ca() {  # dir
  node_ca=
  if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$NODE_EXTRA_CA_CERTS" ]; then
    cp -L "$NODE_EXTRA_CA_CERTS" "$1/etc/vorlo-host-ca.pem"
    node_ca=/etc/vorlo-host-ca.pem
  fi
}

# What runs inside a chroot: the quick suite, built with the release's gcc,
# then everything built once more with its clang, also warnings as errors.
in_chroot_steps='set -e
ls -ld /root /root/vorlo
bash /root/vorlo/scripts/test.sh
echo "=== clang build"
cmake -S /root/vorlo -B /root/vorlo-build/build-clang -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVORLO_WERROR=ON >/dev/null
cmake --build /root/vorlo-build/build-clang -j "$VORLO_JOBS"'

# What runs in the package chroot: its build dependencies from
# debian/control, dpkg-buildpackage without the tests, and lintian, which
# must report neither an error nor a warning. The source package is linted
# on unstable only, by the lintian the archive itself runs; older releases'
# lintian would judge it by older policy.
package_steps='set -e
export DEBIAN_FRONTEND=noninteractive
apt-get $VORLO_APT_OPTS update -q
apt-get $VORLO_APT_OPTS install -y -q --no-install-recommends build-essential dpkg-dev lintian
cd /build/vorlo
apt-get $VORLO_APT_OPTS build-dep -y -q --no-install-recommends -P nocheck ./
# The README'\''s build, on a system with only these build dependencies: the
# tests are left out, in one line that says so.
echo "=== packages: the README'\''s configure without the test frameworks"
if ! configured=$(cmake -S . -B /tmp/vorlo-readme-build -DCMAKE_BUILD_TYPE=Release 2>&1); then
  echo "$configured"
  exit 1
fi
rm -rf /tmp/vorlo-readme-build
echo "$configured" | grep -F "Tests skipped, not found: GoogleTest" || {
  echo "$configured"
  echo "the configure did not say that the tests are skipped"
  exit 1
}
lint=./*.changes
if [ "$VORLO_LINT_SOURCE" = 1 ]; then
  (cd /build && dpkg-source -b vorlo)
  lint="$lint ./*.dsc"
fi
echo "=== packages: dpkg-buildpackage"
DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$VORLO_JOBS" dpkg-buildpackage -us -uc -b -Pnocheck
cd /build
ls -l ./*.deb
echo "=== packages: lintian $(dpkg-query -W -f="\${Version}" lintian) on" $lint
lintian --info $lint 2>&1 | grep -v "running with root privileges" | tee lintian.txt
if grep -q "^[EW]:" lintian.txt; then
  echo "lintian reported the errors or warnings above"
  exit 1
fi'

# One release, in its own process: output to its log, one result line to
# <cache>/logs/<release>.result.
run_release() {  # release
  # Globals of this process: the exit trap reads them after the function.
  release=$1 dir=$cache/$1 log=$cache/logs/$1.log result=$cache/logs/$1.result
  mounted=() run_pid=
  exec >"$log" 2>&1 9>"$cache/$release.lock"
  rm -f "$result"
  echo "release $release, checkout $root, $(date -u +%FT%TZ)"
  # One run at a time per chroot.
  flock 9

  finish() {
    local status=$?
    stop_run
    unmount_all
    [ -e "$result" ] || echo "$release: FAILED, did not finish (log: $log)" >"$result"
    exit $status
  }
  trap finish EXIT
  trap 'exit 143' TERM INT

  # The packages downloaded for the test chroot serve the others too.
  share_downloads() {  # root
    mount --bind "$dir/var/cache/apt/archives" "$1/var/cache/apt/archives"
    mounted+=("$1/var/cache/apt/archives")
  }
  # Unstable's index may be served past its Valid-Until date.
  apt_opts=
  [ "$release" != sid ] || apt_opts="-o Acquire::Check-Valid-Until=false"

  # dpkg-buildpackage in a chroot that is kept, as the test chroot is, but
  # holds the base system and the build dependencies only, so that one
  # missing from debian/control fails the build. The test suite has just
  # run in the test chroot, so the package build skips it.
  build_packages() {
    local pkg=$cache/$release.pkg
    echo "=== packages: build in $pkg"
    make_chroot "$release" "$pkg"
    cp -L /etc/resolv.conf "$pkg/etc/resolv.conf"
    remove_tree "$pkg/build"
    mkdir -p "$pkg/build/vorlo"
    list_sources | tar -C "$root" --null -T - -cf - | tar -C "$pkg/build/vorlo" -xf -
    mount_system "$pkg"
    share_downloads "$pkg"
    local lint_source=0
    [ "$release" != sid ] || lint_source=1
    run_in "$pkg" "$package_steps" VORLO_JOBS="$jobs" VORLO_LINT_SOURCE=$lint_source || return
    unmount_all
    mount_system "$dir"
  }

  # The smoke test in a fresh copy of the release's base system, which has
  # none of the build dependencies.
  smoke_test_packages() {
    local pkg=$cache/$release.pkg box=$cache/$release.install
    echo "=== packages: install into a fresh $box"
    # A test chroot made before the base was kept aside has none yet.
    make_base "$release"
    remove_tree "$box"
    cp -a "$cache/$release.base" "$box"
    cp -L /etc/resolv.conf "$box/etc/resolv.conf"
    mkdir -p "$box/smoke/debs"
    cp "$pkg"/build/*.deb "$box/smoke/debs/"
    cp "$dir/root/vorlo-build/build-test/tests/fixtures/pattern.mp4" "$root/scripts/package-smoke.sh" \
      "$box/smoke/"
    mkdir -p "$box/smoke/src/debian/tests" "$box/smoke/src/tests/consumer"
    cp "$root/debian/tests/smoke" "$box/smoke/src/debian/tests/"
    cp "$root/tests/consumer/host.c" "$box/smoke/src/tests/consumer/"
    if [ -d "$dir/root/vorlo/bindings/node/node_modules" ]; then
      cp -a "$dir/root/vorlo/bindings/node" "$box/smoke/node"
      # Away from the source tree, as a packed package it carries its rules.
      cp "$dir/root/vorlo/rules/host_rules.json" "$box/smoke/node/lib/"
    fi
    mount_system "$box"
    share_downloads "$box"
    run_in "$box" 'bash /smoke/package-smoke.sh /smoke' || return
    unmount_all
    remove_tree "$box"
    mount_system "$dir"
  }

  make_chroot "$release" "$dir"
  copy_checkout "$dir"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
  share_node_ca "$dir"
  mount_system "$dir"

  local status=0
  run_in "$dir" "$in_chroot_steps" VORLO_TEST_QUICK="$quick" VORLO_JOBS="$jobs" \
    VORLO_BUILD_ROOT=/root/vorlo-build VORLO_FUZZ_SECONDS="${VORLO_FUZZ_SECONDS:-60}" \
    ${node_ca:+NODE_EXTRA_CA_CERTS="$node_ca"} || status=$?
  local packages=skipped
  if [ "$status" -eq 0 ] && [ "${VORLO_PLATFORM_PACKAGES:-1}" = 1 ]; then
    if build_packages && smoke_test_packages; then
      packages=passed
    else
      status=$? packages=FAILED
    fi
  fi

  # Empty for a tool that the run did not get as far as installing.
  in_chroot() { chroot "$dir" "$@" 2>/dev/null || true; }
  local ffmpeg gcc clang skipped verdict
  ffmpeg=$(in_chroot ffmpeg -version | awk 'NR == 1 { print $3 }')
  gcc=$(in_chroot gcc -dumpfullversion)
  clang=$(in_chroot clang --version | sed -n '1s/.*clang version \([0-9.]*\).*/\1/p')
  # ctest lists what did not run as "  16 - soak_cycles (Skipped)"; the
  # full suite runs some of those in a later ctest run of its own.
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | sort -u |
    while read -r t; do
      grep -Eq "Test +#[0-9]+: $t \.* +Passed" "$log" || echo "$t"
    done | paste -sd, -)
  if [ "$status" -eq 0 ]; then
    verdict="$suite suite passed, skipped: ${skipped:-none}"
    grep -q '^=== style: skipped' "$log" && verdict+=", style not checked"
    verdict+=", packages $packages"
  elif [ "$packages" = FAILED ]; then
    verdict="$suite suite passed, packages FAILED (exit $status)"
  else
    verdict="FAILED (exit $status)"
  fi
  printf '%-9s FFmpeg %-18s gcc %-7s clang %-7s %s (log: %s)\n' "$release" "${ffmpeg:-?}" \
    "${gcc:-?}" "${clang:-?}" "$verdict" "$log" >"$result"
  return "$status"
}

pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  wait
  exit 130
}
trap stop_all INT TERM

echo "test-platforms: ${releases[*]} ($jobs jobs each; logs in $cache/logs)"
for r in "${releases[@]}"; do
  run_release "$r" &
  pids+=($!)
done
status=0
for i in "${!releases[@]}"; do
  wait "${pids[i]}" || status=1
done
for r in "${releases[@]}"; do
  cat "$cache/logs/$r.result" 2>/dev/null || echo "$r: no result (log: $cache/logs/$r.log)"
done
# The self-contained packages, installed as a user would in fresh chroots
# of the same releases, converting a fixture the first release's suite made.
if [ -n "${VORLO_BUNDLE_PACKAGES:-}" ]; then
  bash "$root/scripts/test-bundle-install.sh" "$VORLO_BUNDLE_PACKAGES" \
    "$cache/${releases[0]}/root/vorlo-build/build-test/tests/fixtures/pattern.mp4" "${releases[@]}" ||
    status=1
fi
exit $status
