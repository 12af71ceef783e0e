#!/usr/bin/env bash
# Runs inside the Debian 11 chroot of scripts/build-bundle.sh: fetches the
# source packages of sources.txt from the archive, builds zlib, dav1d,
# libvpx and zimg as static PIC archives, FFmpeg as ffmpeg-configure.txt
# says, and vorlo against them; writes the library, its notices and the
# relinking kit to $VORLO_BUNDLE_OUT.
#
# Each built dependency is kept under $work/prefix/<name>-<key>, the key a
# hash of its source version and of the steps that build it, so that a
# later run rebuilds only what changed.
set -euo pipefail
src=${VORLO_SOURCE:-/vorlo}
out=${VORLO_BUNDLE_OUT:-/bundle-out}
work=${VORLO_BUNDLE_WORK:-/var/cache/vorlo-bundle}
jobs=${VORLO_JOBS:-2}
here=$src/packaging/bundle
export DEBIAN_FRONTEND=noninteractive

log() { echo "=== bundle: $*"; }

# The configure arguments, comments and blank lines left out.
configure_args() {
  sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$here/ffmpeg-configure.txt" | grep -v '^$'
}
if configure_args | grep -Eq -- '^--enable-(gpl|version3|nonfree)$'; then
  echo "ffmpeg-configure.txt turns FFmpeg's licence away from LGPL 2.1 or later" >&2
  exit 1
fi

setup_apt() {
  # Source packages of Debian 12 beside Debian 11's, for FFmpeg 5.1; the
  # binary packages all stay Debian 11's.
  cat >/etc/apt/sources.list.d/vorlo-bundle-sources.list <<'EOF'
deb-src http://deb.debian.org/debian bullseye main
deb-src http://deb.debian.org/debian bullseye-updates main
deb-src http://security.debian.org/debian-security bullseye-security main
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://security.debian.org/debian-security bookworm-security main
EOF
  local stamp=$work/apt-installed tools="build-essential dpkg-dev pkg-config cmake nasm meson
    ninja-build autoconf automake libtool python3 xz-utils"
  apt-get update -q
  if [ "$(cat "$stamp" 2>/dev/null)" != "$tools" ]; then
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $tools
    mkdir -p "$work" && echo "$tools" >"$stamp"
  fi
}

# Downloads and unpacks a source package (patches applied); prints the
# directory. sources.txt gives the version or "current" for the suite's.
fetch_source() {  # package
  local pkg=$1 version suite wanted dsc dir
  read -r version suite < <(awk -v p="$pkg" '$1 == p { print $2, $3 }' "$here/sources.txt")
  [ -n "$suite" ] || { echo "sources.txt names no $pkg" >&2; return 1; }
  if [ "$version" = current ]; then wanted=$pkg/$suite; else wanted=$pkg=$version; fi
  mkdir -p "$work/sources/$pkg"
  (cd "$work/sources/$pkg" && apt-get source -q --download-only "$wanted" >&2) || {
    echo "cannot fetch the source of $wanted from the archive; if it has moved on," \
      "update packaging/bundle/sources.txt" >&2
    return 1
  }
  # The newest .dsc fetched for this package: the one apt-get just named.
  dsc=$(cd "$work/sources/$pkg" && ls -t ./*.dsc | head -n 1)
  dir=$work/sources/$pkg/$(basename "$dsc" .dsc)
  if [ ! -d "$dir" ]; then
    (cd "$work/sources/$pkg" && dpkg-source -q -x "$dsc" "$dir" >&2)
  fi
  echo "$dir"
}

version_of() {  # source dir
  sed -n 's/^Version: //p' "$1/../$(basename "$1").dsc"
}

# The prefix a dependency is installed in, named by what it is built from.
prefix_for() {  # name source-dir steps-text
  local key
  key=$(printf '%s\n%s\n' "$(version_of "$2")" "$3" | sha256sum | cut -c1-16)
  echo "$work/prefix/$1-$key"
}

deps=$work/deps
# Every dependency goes into one prefix that FFmpeg and vorlo are given;
# each is built in its own and copied in.
build_dep() {  # name steps
  local name=$1 steps=$2 dir prefix
  dir=$(fetch_source "$name")
  prefix=$(prefix_for "$name" "$dir" "$steps")
  if [ ! -e "$prefix/.done" ]; then
    log "build $name $(version_of "$dir")"
    rm -rf "$prefix" "$dir.build"
    cp -a "$dir" "$dir.build"
    (cd "$dir.build" && PREFIX=$prefix DEPS=$deps JOBS=$jobs bash -euo pipefail -c "$steps")
    rm -rf "$dir.build"
    touch "$prefix/.done"
  fi
  cp -a "$prefix/." "$deps/"
  echo "$name $(version_of "$dir")" >>"$out/notices/SOURCES.txt.new"
  notices_of "$name" "$dir"
}

# The licence texts each package asks to be carried with its binaries.
notices_of() {  # name source-dir
  local d=$out/notices/$1
  mkdir -p "$d"
  case $1 in
    zlib) sed -n '/Copyright (C)/,/madler@alumni.caltech.edu/p' "$2/zlib.h" >"$d/LICENSE" ;;
    dav1d) cp "$2/COPYING" "$d/COPYING" ;;
    libvpx) cp "$2/LICENSE" "$2/PATENTS" "$d/" ;;
    zimg) cp "$2/COPYING" "$d/COPYING" ;;
    ffmpeg) cp "$2/COPYING.LGPLv2.1" "$2/LICENSE.md" "$2/CREDITS" "$d/" ;;
  esac
  [ -n "$(ls -A "$d")" ] || { echo "no licence text found for $1" >&2; return 1; }
}

zlib_steps='CFLAGS="-O2 -fPIC" ./configure --static --prefix="$PREFIX"
make -j"$JOBS" libz.a
make install'

dav1d_steps='meson setup build --prefix="$PREFIX" --libdir=lib --buildtype=release \
  --default-library=static -Db_staticpic=true -Denable_tools=false -Denable_tests=false
ninja -C build -j"$JOBS" install'

libvpx_steps='./configure --prefix="$PREFIX" --enable-pic --enable-static --disable-shared \
  --disable-examples --disable-tools --disable-docs --disable-unit-tests \
  --disable-vp8-encoder --disable-vp9-encoder --enable-vp9-highbitdepth
make -j"$JOBS"
make install'

zimg_steps='[ -x configure ] || ./autogen.sh
./configure --prefix="$PREFIX" --libdir="$PREFIX/lib" --enable-static --disable-shared --with-pic
make -j"$JOBS"
make install'

ffmpeg_steps="PKG_CONFIG_LIBDIR=\$DEPS/lib/pkgconfig ./configure --prefix=\"\$PREFIX\" \
  --pkg-config-flags=--static --extra-cflags=-I\$DEPS/include --extra-ldflags=-L\$DEPS/lib \
  --extra-libs=\"-lstdc++ -lm\" $(configure_args | tr '\n' ' ')
make -j\"\$JOBS\"
make install"

setup_apt
rm -rf "$out" "$deps"
mkdir -p "$out/notices" "$deps"
: >"$out/notices/SOURCES.txt.new"
build_dep zlib "$zlib_steps"
build_dep dav1d "$dav1d_steps"
build_dep libvpx "$libvpx_steps"
build_dep zimg "$zimg_steps"
# FFmpeg's configure checks look at the headers of the others: a change in
# one rebuilds it.
build_dep ffmpeg "$ffmpeg_steps
# with: $(tr '\n' ' ' <"$out/notices/SOURCES.txt.new")"
ffmpeg_prefix=$deps

log "build vorlo"
rm -rf "$work/vorlo-build"
cmake -S "$src" -B "$work/vorlo-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLO_BUNDLE_FFMPEG="$ffmpeg_prefix" -DVORLO_WERROR=ON >/dev/null
cmake --build "$work/vorlo-build" -j "$jobs"
lib=$(readlink -f "$work/vorlo-build/src/libvorlo.so.1")
strip --strip-unneeded -o "$out/libvorlo.so.1" "$lib"

# What the LGPL asks for a statically linked FFmpeg: vorlo's own object
# files and the step that links them with an FFmpeg of the user's own.
log "relinking kit"
mkdir -p "$out/relink"
find "$work/vorlo-build/src/CMakeFiles/vorlo_objects.dir" -name '*.o' -print0 | sort -z |
  xargs -0 ar rcs "$out/relink/libvorlo-objects.a"
cp "$src/src/exports.map" "$here/relink.sh" "$out/relink/"
# The kit must link: once here, with the FFmpeg just built.
sh "$out/relink/relink.sh" "$ffmpeg_prefix" "$work/relinked.so.1" >/dev/null
bash "$src/tests/check_exports.sh" "$work/relinked.so.1"

{
  echo "The FFmpeg inside libvorlo.so.1 was configured with (its own record,"
  echo "avutil_configuration(); the arguments after the paths are those of"
  echo "ffmpeg-configure.txt):"
  echo
  echo "  ./configure $(strings "$ffmpeg_prefix/lib/libavutil.a" | grep -m1 -e '--disable-everything')"
  echo
  echo "built from these Debian source packages (package version):"
  echo
  sed 's/^/  /' "$out/notices/SOURCES.txt.new"
  echo
  echo "Each can be fetched from the Debian archive with"
  echo "  apt-get source <package>=<version>"
  echo "or from https://snapshot.debian.org/package/<package>/<version>/ ."
} >"$out/notices/SOURCES.txt"
rm "$out/notices/SOURCES.txt.new"
cp "$here/ffmpeg-configure.txt" "$here/NOTICE.md" "$out/notices/"
if [ -f "$src/LICENSE" ]; then
  cp "$src/LICENSE" "$out/notices/vorlo-LICENSE"
else
  echo "warning: the checkout has no LICENSE; the packages carry none of vorlo's" >&2
fi
log "done: $(du -h "$out/libvorlo.so.1" | cut -f1) $out/libvorlo.so.1"
