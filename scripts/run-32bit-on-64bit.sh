#!/usr/bin/env bash
# Runs a program of the 32-bit build in the 64-bit build's prefix, as on 64-bit Windows; exits
# with 77 (skipped) where this machine runs no 32-bit code or that build has not been made.
# Usage: run-32bit-on-64bit.sh PROGRAM.exe [ARGUMENT...]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
if ! runs_32bit_linux_programs; then
    echo "skipped: this machine runs no 32-bit code"
    exit 77
fi
if [ ! -f "$1" ]; then
    echo "skipped: $1 is not built"
    exit 77
fi
use_build x86_64
exec wine "$@"
