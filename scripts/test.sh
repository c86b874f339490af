#!/usr/bin/env bash
# Sets up when needed, builds the 32-bit and the 64-bit program, checks what the shipped
# program imports, runs every test under Wine on this machine's build, checks the release
# packages as a Windows user gets them, and fuzzes the readers of untrusted input natively for
# about a minute.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"

for preset in i686 x86_64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
done

# The shipped program is the 32-bit one, whichever build runs here.
bash scripts/check-program.sh build/i686/bin/DeviceTest.exe i686

start_virtual_display
# One server for the whole run, with the prefix's services already up: a server or service
# that a test started would hold CTest's output open, and CTest waits for it to close.
wineserver -p
wine cmd /c exit >/dev/null 2>&1 </dev/null
cleanup() {
    wineserver -k 2>/dev/null || true
    stop_virtual_display
}
trap cleanup EXIT

echo "test: running the $DEVICETEST_ARCH build under Wine (display $DISPLAY)"
ctest --preset "$DEVICETEST_ARCH" "$@"
bash scripts/check-release.sh
bash scripts/fuzz.sh
