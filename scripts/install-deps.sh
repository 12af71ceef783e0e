#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing vorlo
# need, and the comma-decimal locale the locale tests use. Does nothing for
# what is already there.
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
