#!/usr/bin/env bash
# Builds the tool, the baseline and the driver, measures both under Wine, and reports figures, sizes and goals.
# Usage: bash bench/run.sh [--seconds=12] [--rounds=20] [--starts=30]   (the options go to BenchDriver)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/prologue.sh"
bash scripts/setup.sh

# Both builds give sizes; only the one this machine runs gives the driver and the scripted device.
for arch in i686 x86_64; do
    targets=(DeviceTest Baseline)
    [ "$arch" = "$DEVICETEST_ARCH" ] && targets+=(BenchDriver GuardCost PlatformCosts scripted-device)
    # The build's chatter is kept out of the report and shown only when the build fails.
    if ! build_log=$(cmake --preset "$arch" 2>&1 &&
        cmake --build --preset "$arch" --target "${targets[@]}" -j "$(nproc)" 2>&1); then
        echo "$build_log" >&2
        echo "bench: building the $arch programs failed" >&2
        exit 1
    fi
done

start_virtual_display
summary=$(mktemp)
cleanup() {
    stop_prefix_server
    stop_virtual_display
    rm -f "$summary"
}
trap cleanup EXIT
# One server with the prefix's services already up, so that no run pays for starting them.
start_prefix_server

windows_path() { winepath -w "$1" 2>/dev/null; }
# Awk does the arithmetic, because the shell has integers only and bc is not always installed.
divide() { awk -v dividend="$1" -v divisor="$2" -v format="${3:-%.4f}" 'BEGIN { printf format, dividend / divisor }'; }
build="build/$DEVICETEST_ARCH"
echo "bench: $DEVICETEST_ARCH build under Wine, display $DISPLAY, prefix $WINEPREFIX"
echo
driver_status=0
wine "$build/bench/BenchDriver.exe" \
    --ours="$(windows_path "$build/bin/DeviceTest.exe")" \
    --baseline="$(windows_path "$build/bin/Baseline.exe")" \
    --device="$(windows_path "$build/tests/devices/scripted/qelapi2.dll")" \
    --summary="$(windows_path "$summary")" "$@" </dev/null || driver_status=$?

echo
wine "$build/bench/GuardCost.exe" </dev/null
wine "$build/bench/PlatformCosts.exe" </dev/null

echo
echo "Executables, stripped at link time (-s); rsrc: the resource section (ours: icon, manifest, version):"
printf '%-8s %-12s %10s %9s %11s  %s\n' arch program bytes KB "rsrc bytes" "imported DLLs"
declare -A sizes
for arch in i686 x86_64; do
    for program in DeviceTest Baseline; do
        file="build/$arch/bin/$program.exe"
        bytes=$(stat -c %s "$file")
        sizes[$arch/$program]=$bytes
        resources=$("$arch-w64-mingw32-objdump" -h "$file" | awk '$2 == ".rsrc" { print $3 }')
        resources=$((16#${resources:-0}))
        imports=$("$arch-w64-mingw32-objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
        printf '%-8s %-12s %10d %9.1f %11d  %s\n' "$arch" "$program" "$bytes" "$(divide "$bytes" 1024)" \
            "$resources" "$imports"
    done
    printf '%-8s %-12s %10.2f\n' "$arch" "ours/base" "$(divide "${sizes[$arch/DeviceTest]}" "${sizes[$arch/Baseline]}")"
done

shipped_bytes=${sizes[i686/DeviceTest]}
size_met="missed"
[ "$shipped_bytes" -le $((512 * 1024)) ] && size_met="met"
imports_met="missed"
bash scripts/steps/check-program.sh build/i686/bin/DeviceTest.exe i686 >/dev/null 2>&1 && imports_met="met"

echo
echo "Goals:"
printf '%-28s %-28s %-22s %s\n' goal figure target result
if [ -s "$summary" ]; then
    while IFS=$'\t' read -r name figure target result; do
        printf '%-28s %-28s %-22s %s\n' "$name" "$figure" "$target" "$result"
    done <"$summary"
else
    echo "(no figures from the runs: BenchDriver ended with status $driver_status)"
fi
printf '%-28s %-28s %-22s %s\n' "i686 DeviceTest.exe size" "$(divide "$shipped_bytes" 1024 %.1f) KB" "<= 512 KB" \
    "$size_met"
shipped_imports=$(i686-w64-mingw32-objdump -p build/i686/bin/DeviceTest.exe | sed -n 's/^\s*DLL Name: //p' |
    tr 'A-Z' 'a-z' | sort | paste -sd ' ')
printf '%-28s %-28s %-22s %s\n' "i686 DeviceTest.exe imports" "$shipped_imports" "only Windows' own DLLs" "$imports_met"
echo "Met: the whole 95% interval of the median meets the goal; missed: none of it does. The count of more"
echo "rounds that would likely decide the rest is an estimate: the interval narrows about as 1/sqrt(rounds)."
echo
echo "bench: $((SECONDS / 60)) min $((SECONDS % 60)) s in all"

# The figures are reported, never asserted: only a run that broke ends with a failure.
if [ "$driver_status" -ne 0 ]; then
    echo "bench: BenchDriver ended with status $driver_status" >&2
    exit 1
fi
