#!/usr/bin/env bash
# Soak run, not part of CI: DeviceTest polls the scripted device, whose status toggles every
# second, for DURATION seconds (default 600); its resource counts after a warm-up and at the end
# must not grow, and the poll must run at about 100 calls a second. Exits nonzero otherwise.
#
# Settings (environment): DURATION, WARMUP (10 s), MEMORY_SLACK (bytes of private memory growth
# tolerated as allocator granularity, 131072), POLL_RATE_MIN and POLL_RATE_MAX (90 and 110 a second).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/prologue.sh"
bash scripts/setup.sh

duration=${DURATION:-600}
warmup=${WARMUP:-10}
memory_slack=${MEMORY_SLACK:-131072}
poll_rate_min=${POLL_RATE_MIN:-90}
poll_rate_max=${POLL_RATE_MAX:-110}
build="build/$DEVICETEST_ARCH"

echo "soak: building the $DEVICETEST_ARCH program, scripted device and statistics helper"
cmake --preset "$DEVICETEST_ARCH" >/dev/null
cmake --build "$build" --target DeviceTest scripted-device ProcessStats -j "$(nproc)" >/dev/null
stats_helper="$build/bench/ProcessStats.exe"

folder=$(mktemp -d)
cp "$build/bin/DeviceTest.exe" "$build/tests/devices/scripted/qelapi2.dll" "$folder/"
echo 0 >"$folder/status.txt"
log="$folder/calls.log"

toggler="" program="" windows_program=""
cleanup() {
    if [ -n "$toggler" ]; then
        kill "$toggler" 2>/dev/null || true
        wait "$toggler" 2>/dev/null || true
    fi
    if [ -n "$program" ] && kill -0 "$program" 2>/dev/null; then
        wine "$stats_helper" --close "$windows_program" >/dev/null 2>&1 || kill "$program" 2>/dev/null || true
    fi
    stop_virtual_display
    rm -rf "$folder"
}
trap cleanup EXIT

start_virtual_display
windows_program=$(winepath -w "$folder/DeviceTest.exe" 2>/dev/null)

# The device reads status.txt whenever it changed; a rename replaces it in one step.
(
    status=0
    while :; do
        status=$((1 - status))
        echo "$status" >"$folder/status.new"
        mv -f "$folder/status.new" "$folder/status.txt"
        sleep 1
    done
) &
toggler=$!

# exec keeps the process id: it is the program's own Unix process.
(cd "$folder" && exec wine DeviceTest.exe >/dev/null 2>&1 </dev/null) &
program=$!

# A Windows console program ends its lines with CR LF.
stats() { wine "$stats_helper" "$windows_program" </dev/null | tr -d '\r'; }
# The last logged poll: its time in microseconds and how many polls came before and with it.
poll_mark() { awk '$2 == "QEL_GetStatus" { count++; time = $1 } END { printf "%.0f %d\n", time, count }' "$log"; }
alive() {
    if ! kill -0 "$program" 2>/dev/null; then
        echo "soak: FAIL: DeviceTest ended by itself" >&2
        exit 1
    fi
}

echo "soak: DeviceTest runs in $folder on display $DISPLAY; warming up for $warmup s"
sleep "$warmup"
alive
start_row=$(stats)
read -r start_time start_polls < <(poll_mark)
echo "soak: start  $start_row"

echo "soak: running for $duration s"
elapsed=0
while ((elapsed < duration)); do
    step=$((duration - elapsed < 60 ? duration - elapsed : 60))
    sleep "$step"
    elapsed=$((elapsed + step))
    alive
    ((elapsed < duration)) && echo "soak: $elapsed s: $(stats)"
done
end_row=$(stats)
read -r end_time end_polls < <(poll_mark)
echo "soak: end    $end_row"

failed=0
value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
for counter in handles gdi user windows private_bytes; do
    before=$(value "$counter" "$start_row") after=$(value "$counter" "$end_row")
    if ! [[ "$before" =~ ^[0-9]+$ && "$after" =~ ^[0-9]+$ ]]; then
        echo "soak: $counter: not available here ($before, $after)"
        continue
    fi
    slack=0
    [ "$counter" = private_bytes ] && slack=$memory_slack
    if ((after > before + slack)); then
        echo "soak: GREW: $counter $before -> $after (+$((after - before)))"
        failed=1
    else
        echo "soak: $counter: $before -> $after"
    fi
done

polls=$((end_polls - start_polls)) span=$((end_time - start_time))
seconds=$(awk -v span="$span" 'BEGIN { printf "%.1f", span / 1e6 }')
rate=$(awk -v polls="$polls" -v span="$span" 'BEGIN { printf "%.1f", (span > 0 ? polls * 1e6 / span : 0) }')
echo "soak: $polls polls in $seconds s: $rate a second"
if awk -v rate="$rate" -v low="$poll_rate_min" -v high="$poll_rate_max" 'BEGIN { exit !(rate < low || rate > high) }'
then
    echo "soak: FAIL: the poll rate is outside $poll_rate_min..$poll_rate_max a second"
    failed=1
fi

closing=$(wine "$stats_helper" --close "$windows_program" 2>&1 </dev/null | tr -d '\r') || failed=1
echo "soak: closed: $closing"
program=""

if ((failed)); then
    echo "soak: FAIL"
    exit 1
fi
echo "soak: ok: nothing that is counted here grew"
