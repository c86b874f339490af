#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 and creates the project's Wine
# prefix. Does nothing when everything is already there.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(cmake make googletest g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          xvfb xdotool x11-utils fonts-wine imagemagick wine file
          clang libclang-rt-14-dev nsis)
if [ "$DEVICETEST_ARCH" = i686 ]; then packages+=(wine32:i386); else packages+=(wine64); fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    if [ "$DEVICETEST_ARCH" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "setup: creating the Wine prefix $WINEPREFIX ($WINEARCH)"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    # Every program of this prefix runs inside one virtual desktop: it draws frames and
    # captions, and closing a window does not stall the way it does on a bare X server.
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
    # A crashing program ends without Wine's crash dialog, which would wait for someone to close it.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
fi

# Wine's own Tahoma and Marlett, which this Wine does not find where Debian installs them:
# without them "Tahoma" is drawn as DejaVu Sans, with other metrics, and the caption buttons
# as letters. The prefix's font folder is where every Wine looks.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
for font in tahoma.ttf tahomabd.ttf marlett.ttf; do
    [ -f "$fonts/$font" ] || cp "/usr/share/wine/fonts/$font" "$fonts/"
done
