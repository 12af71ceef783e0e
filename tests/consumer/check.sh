#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and uses it as an outside
# project would: the header alone compiled as C99 and as C++17, a small
# host built once with pkg-config and once with find_package(vorlo), each
# run on a media file, and the installed vorlo-gif run from the prefix and
# from a copy of the prefix moved elsewhere.
#
#   check.sh SRC_DIR BUILD_DIR FIXTURE
#
# Exits 0 when all of it works, 77 when a tool it needs is missing, and 1
# otherwise.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 SRC_DIR BUILD_DIR FIXTURE" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fixture=$3
here=$(cd "$(dirname "$0")" && pwd)

for tool in cmake cc c++ pkg-config readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed" >&2
    exit 77
  fi
done
[ -f "$fixture" ] || { echo "no fixture at $fixture" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlo-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
strict=(-Wall -Wextra -Wpedantic -Werror)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() { echo "== $*"; }

step "install $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}
pc_file=$(find "$prefix" -name vorlo.pc -print -quit)
[ -n "$pc_file" ] || fail "no vorlo.pc installed"
libdir=$(dirname "$(dirname "$pc_file")")
[ -f "$prefix/include/vorlo.h" ] || fail "no include/vorlo.h installed"
cmp -s "$prefix/include/vorlo.h" "$src/include/vorlo.h" || fail "installed vorlo.h differs from the source"

export PKG_CONFIG_PATH=$libdir/pkgconfig
# A prefix written into vorlo.pc when the project was configured points
# away from wherever the package was actually installed.
for var in includedir libdir; do
  dir=$(pkg-config --variable=$var vorlo)
  case "$(realpath -m "$dir")/" in
    "$(realpath "$prefix")"/*) ;;
    *) fail "vorlo.pc gives $var=$dir, outside the install prefix $prefix" ;;
  esac
done
read -r -a pc_cflags <<<"$(pkg-config --cflags vorlo)"
read -r -a pc_libs <<<"$(pkg-config --libs vorlo)"
[ "$(pkg-config --modversion vorlo)" = "$(sed -n 's/^project(vorlo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "pkg-config version $(pkg-config --modversion vorlo) is not the project's"

step "the header compiles on its own as C99 and as C++17"
cat >"$work/header_only.c" <<'C'
#include <vorlo.h>
int32_t first_slot(void) { return vorlo_status(0); }
C
cc -std=c99 "${strict[@]}" "${pc_cflags[@]}" -fsyntax-only "$work/header_only.c" || fail "vorlo.h as C99"
c++ -std=c++17 "${strict[@]}" "${pc_cflags[@]}" -fsyntax-only -x c++ "$work/header_only.c" ||
  fail "vorlo.h as C++17"

# Runs a host on the fixture and checks that it wrote a GIF.
run_host() {  # name, binary, [env assignments...]
  local name=$1 binary=$2
  shift 2
  local out=$work/$name.gif
  env "$@" "$binary" "$fixture" "$out" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log" >&2
    fail "$name host did not convert $fixture"
  }
  grep -q '"ok":true' "$work/$name.log" || fail "$name host printed no done result"
  [ "$(head -c 6 "$out")" = "GIF89a" ] || fail "$name host wrote no GIF"
  cat "$work/$name.log"
}

step "host built with pkg-config"
cc -std=c99 "${strict[@]}" "$here/host.c" -o "$work/host-pkgconfig" "${pc_cflags[@]}" "${pc_libs[@]}" ||
  fail "building the host with pkg-config"
run_host pkgconfig "$work/host-pkgconfig" LD_LIBRARY_PATH="$libdir"

step "host built with find_package(vorlo)"
cmake -S "$here" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${strict[*]}" >"$work/cmake-host.log" 2>&1 || {
  cat "$work/cmake-host.log" >&2
  fail "configuring the host project"
}
grep -q "^vorlo_DIR:PATH=$prefix/" "$work/cmake-host/CMakeCache.txt" ||
  fail "find_package(vorlo) did not find the package in $prefix"
cmake --build "$work/cmake-host" >"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2
  fail "building the host project"
}
# CMake records the imported library's directory as the host's run path.
run_host cmake "$work/cmake-host/host"

step "installed vorlo-gif finds the installed library"
gif_tool=$prefix/bin/vorlo-gif
if [ -x "$gif_tool" ]; then
  readelf -d "$gif_tool" | grep -Eq 'R(UN)?PATH.*\$ORIGIN' || fail "vorlo-gif has no \$ORIGIN run path"
  loaded=$(ldd "$gif_tool" | sed -n 's/^[[:space:]]*libvorlo\.so[^ ]* => \([^ ]*\) .*/\1/p')
  [ -n "$loaded" ] && [ "$(realpath "$(dirname "$loaded")")" = "$(realpath "$libdir")" ] ||
    fail "vorlo-gif loads '${loaded:-no libvorlo}', not the library in $libdir"
  moved=$work/moved
  cp -a "$prefix" "$moved"
  rm -rf "$prefix"
  version=$(env -u LD_LIBRARY_PATH "$moved/bin/vorlo-gif" --version) || fail "moved vorlo-gif does not run"
  echo "moved vorlo-gif: $version"
  env -u LD_LIBRARY_PATH "$moved/bin/vorlo-gif" "$fixture" "$work/tool.gif" --end 1 --quiet ||
    fail "moved vorlo-gif did not convert"
else
  echo "vorlo-gif was not built; skipping its check"
fi
echo "consumer check passed"
