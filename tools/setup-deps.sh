#!/usr/bin/env bash
# Installs what the build needs (Debian packages) when it is missing. The image runner's
# processor emulator is the 32-bit library (libunicorn-dev:i386): the whole build is
# -m32, so it needs Debian's i386 architecture next to the native one.
set -euo pipefail
packages=(g++-multilib lib32asan8 lib32ubsan1 ninja-build cmake i2c-tools libunicorn-dev:i386)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
need_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  for p in "${missing[@]}"; do [[ "$p" == *:i386 ]] && need_i386=1; done
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  [ "$need_i386" -eq 1 ] && dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  [ "$need_i386" -eq 1 ] && echo "  sudo dpkg --add-architecture i386" >&2
  echo "  sudo apt-get update" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
