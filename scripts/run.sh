#!/usr/bin/env bash
# Sets up when needed, builds, and starts the tool on the simulated device. Without a display it
# runs on a virtual one until its window is drawn, saves a screenshot and ends it; it fails, with
# no screenshot, when the window is not drawn within a limit.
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

# Whether the window WINDOW shows drawn on the screen: most of its area light, as the form's face
# colour is, and not the black of a screen where nothing is drawn yet.
is_drawn() {
    local geometry X Y WIDTH HEIGHT light
    geometry=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 1
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9-]+$' <<<"$geometry")"
    light=$(import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" png:- 2>/dev/null |
        convert - -format '%[fx:mean > 0.5]' info: 2>/dev/null) || return 1
    [ "$light" = 1 ]
}

screenshot="$root/build/screenshot.png"
rm -f "$screenshot"
start_virtual_display
trap 'stop_prefix_server; stop_virtual_display' EXIT
echo "run: no display; starting the tool on a virtual one ($DISPLAY)"
(cd "$program_folder" && wine DeviceTest.exe >/dev/null 2>&1 &)
# A first start after making the prefix, on a busy machine, takes many seconds to draw.
limit=$(scaled_seconds 60)
started=$SECONDS deadline=$((SECONDS + limit))
until window=$(tool_window) && [ -n "$window" ] && is_drawn "$window"; do
    if ((SECONDS >= deadline)); then
        echo "run: FAIL: the tool's window was not drawn within $limit s; no screenshot taken" >&2
        exit 1
    fi
    sleep 0.5
done
# The simulated device boots in about a second after the window shows; then RESTART is enabled.
sleep "$(scaled_seconds 2)"
import -window root -crop 640x400+0+0 "$screenshot"
echo "run: the window was drawn after $((SECONDS - started)) s; screenshot saved to $screenshot"
