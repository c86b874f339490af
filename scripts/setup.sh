#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 and creates the Wine prefix of
# the build that runs here. Does nothing when everything is already there.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
. scripts/lib/packages.sh

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Both builds are tested: the 64-bit one under 64-bit Wine, the 32-bit one under 32-bit Wine
# where this kernel runs 32-bit code, and otherwise in an emulated machine (scripts/i686.sh).
packages=("${wine_run_packages[@]}" make googletest g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          imagemagick clang libclang-rt-14-dev nsis libxml2-utils)
if runs_32bit_linux_programs; then packages+=("$wine32_package"); fi
if [ "$(i686_route)" = vm ]; then packages+=(qemu-system-x86 debootstrap); fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    if [[ " ${missing[*]} " == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

ensure_project_prefix
