# Shared by the scripts that work in Debian chroots (test-platforms.sh,
# build-bundle.sh). The caller sets:
#   root    the checkout
#   cache   where the chroots live
#   mirror  the archive debootstrap fetches from

# Mount points below a directory, deepest first.
mounts_under() {  # dir
  awk -v d="$1/" 'substr($2, 1, length(d)) == d { print $2 }' /proc/self/mounts | sort -r
}

# Removes a directory tree that must not have anything mounted in it: a
# bind-mounted /dev would otherwise be emptied on the host.
remove_tree() {  # dir
  if [ -n "$(mounts_under "$1")" ]; then
    echo "$(basename "$0"): $1 still has mounts; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# The release as debootstrap made it, kept aside untouched: each run's
# install test starts from a fresh copy of it.
make_base() {  # release
  local release=$1 base=$cache/$1.base
  [ -e "$base/.vorlo-base" ] && return 0
  echo "=== debootstrap $release"
  remove_tree "$base.new"
  # Made aside and moved in whole, so an interrupted run leaves no half
  # chroot to reuse.
  debootstrap --variant=minbase "$release" "$base.new" "$mirror"
  # No package's service starts inside the chroot.
  printf '#!/bin/sh\nexit 101\n' >"$base.new/usr/sbin/policy-rc.d"
  chmod +x "$base.new/usr/sbin/policy-rc.d"
  touch "$base.new/.vorlo-base"
  mv "$base.new" "$base"
}

# A copy of the release's base, or the one made earlier and kept with its
# packages and build directory.
make_chroot() {  # release dir
  local release=$1 dir=$2
  [ -e "$dir/.vorlo-base" ] && return 0
  make_base "$release"
  remove_tree "$dir.new"
  cp -a "$cache/$release.base" "$dir.new"
  [ ! -e "$dir" ] || remove_tree "$dir"
  mv "$dir.new" "$dir"
}

# The checkout's files: what git knows of and does not ignore, or without
# git everything but build directories.
list_sources() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        [ -e "$root/$f" ] && printf '%s\0' "$f"
      done
  else
    (cd "$root" && find . \( -path './build*' -o -path ./out -o -path ./.git \) -prune \
      -o -type f -print0)
  fi
}

# The mounts a chroot needs, recorded in the caller's array `mounted` so
# that unmount_all undoes them on every path out (an exit trap).
mount_system() {  # root
  local m
  for m in proc sys dev dev/pts; do
    case $m in
      proc) mount -t proc proc "$1/proc" ;;
      sys) mount -t sysfs sysfs "$1/sys" ;;
      *) mount --bind "/$m" "$1/$m" ;;
    esac
    mounted+=("$1/$m")
  done
}
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  mounted=()
}

# Runs a script in a chroot with a clean environment plus the
# assignments given, in its own process group, so that stopping it stops
# everything inside.
run_in() {  # root script [NAME=value...]
  local chroot_dir=$1 script=$2 status=0
  shift 2
  setsid chroot "$chroot_dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    VORLO_APT_OPTS="${apt_opts:-}" "$@" bash -c "$script" &
  run_pid=$!
  wait "$run_pid" || status=$?
  run_pid=
  return "$status"
}

# Stops what run_in started, whole process group, if it still runs.
stop_run() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM -- "-$run_pid" 2>/dev/null || true
    sleep 2
    kill -KILL -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
}
