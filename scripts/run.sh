#!/usr/bin/env bash
# Sets up when needed, builds, and starts the tool on the simulated device. Without a display
# it runs on a virtual one for a few seconds and saves a screenshot instead.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
bash scripts/setup.sh

cmake --preset "$DEVICETEST_ARCH" >/dev/null
cmake --build --preset "$DEVICETEST_ARCH" --target DeviceTest -j "$(nproc)"
program_folder="build/$DEVICETEST_ARCH/bin"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "run: starting $program_folder/DeviceTest.exe on the simulated device"
    cd "$program_folder"
    exec wine DeviceTest.exe
fi

start_virtual_display
trap 'stop_prefix_server; stop_virtual_display' EXIT
echo "run: no display; starting the tool on a virtual one ($DISPLAY)"
(cd "$program_folder" && wine DeviceTest.exe >/dev/null 2>&1 &)
# The simulated device boots in about a second; then RESTART is enabled.
sleep "${DEVICETEST_SHOT_DELAY:-4}"
screenshot="$root/build/screenshot.png"
import -window root -crop 640x400+0+0 "$screenshot"
echo "run: screenshot saved to $screenshot"
