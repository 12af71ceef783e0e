#!/bin/sh
# Links libvorlo.so.1 again from vorlo's object files (libvorlo-objects.a,
# beside this script) and a static FFmpeg of your own, such as one built
# from a modified FFmpeg source with the arguments of ffmpeg-configure.txt:
#
#   sh relink.sh <prefix of that FFmpeg> [output, default ./libvorlo.so.1]
#
# The FFmpeg must be the same major version as the one it replaces (5.1),
# built with --enable-pic --enable-static; its pkg-config files give the
# libraries it needs in turn (dav1d, libvpx, zimg, zlib). Needs g++ and
# pkg-config. Put the result where the package had its libvorlo.so.1, or
# point VORLO_LIBRARY at it.
set -eu
prefix=${1:?usage: sh relink.sh <FFmpeg prefix> [output]}
output=${2:-./libvorlo.so.1}
kit=$(cd "$(dirname "$0")" && pwd)
# zimg asks for the shared C++ runtime by name; the static one is linked in.
libs=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
  pkg-config --static --libs libavformat libavfilter libavcodec libswscale libavutil |
  sed -E 's/(^| )-lstdc\+\+( |$)/ /g')
# The objects are linked as files, not as an archive: --exclude-libs
# would hide the vorlo_ calls of an archive's members too.
objects=$(mktemp -d)
trap 'rm -rf "$objects"' EXIT
(cd "$objects" && ar x "$kit/libvorlo-objects.a")
# shellcheck disable=SC2086
g++ -shared -o "$output" -Wl,-soname,libvorlo.so.1 "$objects"/*.o \
  $libs -pthread -static-libstdc++ -static-libgcc \
  -Wl,--version-script="$kit/exports.map" -Wl,--exclude-libs,ALL -Wl,-Bsymbolic \
  -Wl,--no-undefined -Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now
echo "linked $output"
