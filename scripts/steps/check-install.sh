#!/usr/bin/env bash
# Checks what a Windows user does with the release package of one build, in a fresh Wine prefix
# of its own (release-test-prefix-ARCH, in build/ or the emulated machine's memory): the program
# from the zip starts from an empty working folder and binds a device library found on PATH, and
# closes with exit code 0, and the checker from the zip passes the simulated device; the 32-bit
# build's installer runs silently, the installed program and checker do the same, the uninstall
# entry is complete, and uninstalling leaves no file, shortcut or registry key behind.
# scripts/check-release.sh makes the release, unpacks the zips into build/release-check and runs
# this for each build where its Wine runs.
# Usage: bash scripts/steps/check-install.sh i686|x86_64
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/prologue.sh"
use_build "$1"

version=$(sed -n 's/^project(DeviceTest VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release=build/release
build="build/$DEVICETEST_ARCH"
unpacked="build/release-check/$DEVICETEST_ARCH"
work=$(mktemp -d)
start_limit=$(scaled_seconds 30)
failures=0
fail() {
    echo "check-release: FAIL: $*" >&2
    failures=$((failures + 1))
}
ok() { echo "check-release: ok: $*"; }

export WINEPREFIX="$prefixes/release-test-prefix-$DEVICETEST_ARCH"
program_pid=""
cleanup() {
    if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
    stop_prefix_server
    stop_virtual_display
    rm -rf "$work"
}
trap cleanup EXIT

# A Windows console program ends its lines with CR LF.
windows() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# One order for every list that is compared, whatever the locale.
sorted() { LC_ALL=C sort; }

# Starts PROGRAM (a Windows path) from an empty working folder, with a scripted device in a folder
# on PATH only; the device must log QEL_Init(0) and the program's window must open. Then closes
# the window: the program must end with exit code 0.
check_start() {
    local program=$1 device="$work/device-$RANDOM" empty="$work/empty"
    mkdir -p "$device" "$empty"
    cp "$build/tests/devices/scripted/qelapi2.dll" "$device/"
    (cd "$empty" && WINEPATH=$(winepath -w "$device") exec wine "$program" >/dev/null 2>&1 </dev/null) &
    program_pid=$!
    local deadline=$((SECONDS + start_limit))
    while ((SECONDS < deadline)); do
        grep -qs ' QEL_Init(0)$' "$device/calls.log" && [ -n "$(tool_window)" ] && break
        sleep 0.2
    done
    if ! grep -qs ' QEL_Init(0)$' "$device/calls.log"; then
        fail "$program: the device library on PATH logged no QEL_Init(0) within $start_limit s"
    elif [ -z "$(tool_window)" ]; then
        fail "$program: bound the device library but showed no window within $start_limit s"
    elif ! windows "$build/bench/ProcessStats.exe" --close="$(scaled_seconds 10)" "$program" >/dev/null; then
        fail "$program: did not end with exit code 0 when its window was closed"
    else
        ok "$program started, bound the device library on PATH, showed its window and closed"
    fi
    # A closed program has ended already; one that failed is ended here.
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
}

# Runs DeviceCheck.exe in FOLDER (a Unix path) on the simulated device there, as a user would at
# a command prompt in that folder: it must end with exit code 0 and a report whose verdict is PASS.
check_checker() {
    local folder=$1 program report status=0
    program=$(winepath -w "$folder/DeviceCheck.exe")
    report=$(cd "$folder" && windows DeviceCheck.exe 'simulator\qelapi2.dll' --calls 1000 --seconds 0 --json) \
        || status=$?
    # The report's own verdict, not a section's: those are indented further.
    if [ "$status" -ne 0 ] || ! grep -qx '  "verdict": "PASS",' <<<"$report"; then
        fail "$program on simulator\qelapi2.dll ended with exit code $status and this report:"
        sed 's/^/    /' <<<"$report" >&2
    else
        ok "$program passed the simulated device with exit code 0"
    fi
}

# What the prefix holds: its files (without the uninstaller's copy of itself, which the system
# deletes at the next start) and its registry keys. Wine writes the registry out when its server
# ends.
snapshot() {
    wineserver -w
    (cd "$WINEPREFIX/drive_c" && find . | grep -Eiv '/temp/~nsu[^/]*\.tmp(/|$)' | sorted) >"$1.files"
    sed -n 's/^\[\(.*\)\] [0-9]*$/\1/p' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | sorted >"$1.keys"
}

# The files and keys of snapshot AFTER that snapshot BEFORE lacks.
added() { (LC_ALL=C comm -13 "$1.files" "$2.files"; LC_ALL=C comm -13 "$1.keys" "$2.keys") | sorted; }

registry_value() { sed -n "s/^    $2    REG_[A-Z_]*    //p" <<<"$1"; }

check_installer() {
    local installer=$1 name="DeviceTest $version"
    local folder="C:\\Program Files\\$name" key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$name"
    snapshot "$work/before"
    windows "$root/$installer" /S >/dev/null || fail "$installer /S failed"
    snapshot "$work/installed"

    local expected menu="ProgramData/Microsoft/Windows/Start Menu/Programs/$name"
    # No shortcut for DeviceCheck: it is run from a command prompt.
    expected=$(printf './%s\n' "Program Files/$name" "Program Files/$name/DeviceCheck.exe" \
        "Program Files/$name/DeviceTest.exe" "Program Files/$name/README.txt" "Program Files/$name/Uninstall.exe" \
        "Program Files/$name/simulator" "Program Files/$name/simulator/qelapi2.dll" \
        "$menu" "$menu/DeviceTest.lnk" "$menu/Uninstall.lnk"
        printf '%s\n' "Software\\\\DeviceTest developers\\\\$name" \
        "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\$name")
    expected=$(sorted <<<"$expected")
    [ "$(added "$work/before" "$work/installed")" = "$expected" ] \
        || fail "the installer added $(added "$work/before" "$work/installed" | tr '\n' ';'), expected $(tr '\n' ';' <<<"$expected")"

    local entry size bytes
    entry=$(windows reg query "$key")
    [ "$(registry_value "$entry" DisplayName)" = "$name" ] || fail "uninstall entry: DisplayName is not \"$name\""
    [ "$(registry_value "$entry" DisplayVersion)" = "$version" ] || fail "uninstall entry: DisplayVersion is not $version"
    [ "$(registry_value "$entry" Publisher)" = "DeviceTest developers" ] || fail "uninstall entry: Publisher is not \"DeviceTest developers\""
    [ "$(registry_value "$entry" UninstallString)" = "\"$folder\\Uninstall.exe\"" ] || fail "uninstall entry: UninstallString is wrong"
    # EstimatedSize is in KB: within a tenth of what the folder holds.
    size=$(($(registry_value "$entry" EstimatedSize)))
    bytes=$(find "$WINEPREFIX/drive_c/Program Files/$name" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }')
    ((size * 1024 * 10 > bytes * 9 && size * 1024 * 10 < bytes * 11)) \
        || fail "uninstall entry: EstimatedSize $size KB, but the folder holds $bytes bytes"
    ok "installed in $folder with a Start-menu shortcut and the uninstall entry $key"

    check_start "$folder\\DeviceTest.exe"
    check_checker "$WINEPREFIX/drive_c/Program Files/$name"

    windows "$folder\\Uninstall.exe" /S >/dev/null || fail "Uninstall.exe /S failed"
    snapshot "$work/uninstalled"
    if [ -n "$(added "$work/before" "$work/uninstalled")" ]; then
        fail "uninstalling left $(added "$work/before" "$work/uninstalled" | tr '\n' ';')"
    else
        ok "uninstalling removed every file, folder, shortcut and registry key"
    fi
}

start_virtual_display
echo "check-release: the $DEVICETEST_ARCH package in a fresh Wine prefix ($WINEARCH) in $WINEPREFIX"
new_wine_prefix
check_start "$(winepath -w "$unpacked/DeviceTest.exe")"
check_checker "$unpacked"
if [ "$DEVICETEST_ARCH" = i686 ]; then
    check_installer "$release/DeviceTest-$version-setup.exe"
fi

if ((failures)); then
    echo "check-release: $failures check(s) of the $DEVICETEST_ARCH package failed" >&2
    exit 1
fi
echo "check-release: the $DEVICETEST_ARCH package works as a Windows user gets it"
