#!/usr/bin/env bash
# Runs a program of the 32-bit build in a 64-bit prefix of its own, as on 64-bit Windows; exits
# with 77 (skipped) where this machine's Wine cannot do that. Every machine that runs the 32-bit
# tests can: a native one and the emulated one both have 32-bit and 64-bit Wine.
# Usage: run-32bit-on-64bit.sh PROGRAM.exe [ARGUMENT...]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/prologue.sh"
if ! runs_32bit_linux_programs; then
    echo "skipped: this machine runs no 32-bit code"
    exit 77
fi
if [ ! -x /usr/lib/wine/wine64 ] || [ ! -x /usr/lib/wine/wine ]; then
    echo "skipped: this machine lacks 32-bit or 64-bit Wine"
    exit 77
fi
export WINEARCH=win64 WINEPREFIX="$prefixes/wineprefix-i686-on-win64"
ensure_project_prefix
# Its own server, ended with the program.
start_prefix_server
trap stop_prefix_server EXIT
wine "$@"
