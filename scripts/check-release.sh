#!/usr/bin/env bash
# Makes the release (scripts/release.sh) and checks what a Windows user gets from it: each zip
# holds exactly the program of its bitness, a README.txt of this version and the simulated device
# in simulator/, and SHA256SUMS verifies them; the program from this machine's zip starts and
# binds a device library found on PATH. Where 32-bit Wine runs, the installer runs silently: the
# installed program starts the same way, the uninstall entry is complete, and uninstalling leaves
# no file, shortcut or registry key behind. Programs run in a fresh Wine prefix of their own.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"

bash scripts/release.sh
version=$(sed -n 's/^project(DeviceTest VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release=build/release
build="build/$DEVICETEST_ARCH"
# The scripted device logs its calls beside itself; the statistics helper closes the window.
cmake --build --preset "$DEVICETEST_ARCH" --target scripted-device ProcessStats -j "$(nproc)" >/dev/null

work=$(mktemp -d)
failures=0
fail() {
    echo "check-release: FAIL: $*" >&2
    failures=$((failures + 1))
}
ok() { echo "check-release: ok: $*"; }

export WINEPREFIX="$root/build/release-test-prefix"
program_pid=""
cleanup() {
    if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
    wineserver -k 2>/dev/null || true
    stop_virtual_display
    rm -rf "$work"
}
trap cleanup EXIT

# A Windows console program ends its lines with CR LF.
windows() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# One order for every list that is compared, whatever the locale.
sorted() { LC_ALL=C sort; }

# Files only: the archive also lists the folders.
zip_files() { cmake -E tar tf "$1" | grep -v '/$' | sorted; }

# Checks one zip and leaves it unpacked in $work/ARCH.
check_zip() {
    local zip=$1 arch=$2 dll_kind folder="$work/$2" report resource failed_before=$failures
    case "$arch" in
        i686) dll_kind='PE32 executable (DLL)*Intel 80386*' ;;
        x86_64) dll_kind='PE32+ executable (DLL)*x86-64*' ;;
    esac
    if [ "$(zip_files "$zip")" != $'DeviceTest.exe\nREADME.txt\nsimulator/qelapi2.dll' ]; then
        fail "$zip holds $(zip_files "$zip" | tr '\n' ' '), not DeviceTest.exe, README.txt and simulator/qelapi2.dll"
        return
    fi
    mkdir -p "$folder"
    (cd "$folder" && cmake -E tar xf "$root/$zip")
    report=$(bash scripts/check-program.sh "$folder/DeviceTest.exe" "$arch" 2>&1) || fail "$zip: $report"
    [[ "$(file -b "$folder/simulator/qelapi2.dll")" == $dll_kind ]] \
        || fail "$zip: simulator/qelapi2.dll is $(file -b "$folder/simulator/qelapi2.dll")"
    resource=$("$arch-w64-mingw32-windres" -i "$folder/DeviceTest.exe" -O rc 2>/dev/null || true)
    grep -qF "VALUE \"FileVersion\", \"$version.0\"" <<<"$resource" \
        || fail "$zip: the program's version resource does not say $version.0"
    check_readme "$zip" "$folder/README.txt"
    ((failures > failed_before)) || ok "$zip: DeviceTest.exe ($arch, version $version.0), README.txt, simulator/qelapi2.dll"
}

check_readme() {
    local zip=$1 readme=$2 package
    [ "$(head -n 1 "$readme")" = "DeviceTest $version"$'\r' ] || fail "$zip: README.txt does not start with \"DeviceTest $version\""
    if grep -qv $'\r$' "$readme"; then fail "$zip: README.txt has lines that do not end in CR LF"; fi
    if grep -q '@[A-Za-z0-9_]*@' "$readme"; then fail "$zip: README.txt has a placeholder left"; fi
    for package in "DeviceTest-$version-win32.zip" "DeviceTest-$version-win64.zip" "DeviceTest-$version-setup.exe"; do
        grep -qF "$package" "$readme" || fail "$zip: README.txt does not name $package"
    done
}

check_sums() {
    local expected
    expected=$(printf '%s\n' "DeviceTest-$version-setup.exe" "DeviceTest-$version-win32.zip" "DeviceTest-$version-win64.zip")
    [ "$(ls "$release" | sorted)" = "$expected"$'\nSHA256SUMS' ] || fail "$release holds $(ls "$release" | tr '\n' ' ')"
    [ "$(awk '{ print $2 }' "$release/SHA256SUMS" | sorted)" = "$expected" ] || fail "SHA256SUMS does not list the three packages"
    if (cd "$release" && sha256sum -c --quiet SHA256SUMS); then ok "SHA256SUMS verifies"; else fail "SHA256SUMS does not verify"; fi
}

new_prefix() {
    # A server left over from an interrupted run would keep the old prefix alive.
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    # A crashing program ends without Wine's crash dialog, which would wait for someone to close it.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
}

# Starts PROGRAM (a Windows path) from an empty working folder, with a scripted device in a folder
# on PATH only; the device must log QEL_Init(0) and the program's window must open. Then closes
# the window: the program must end with exit code 0.
check_start() {
    local program=$1 device="$work/device-$RANDOM" empty="$work/empty"
    mkdir -p "$device" "$empty"
    cp "$build/tests/devices/scripted/qelapi2.dll" "$device/"
    (cd "$empty" && WINEPATH=$(winepath -w "$device") exec wine "$program" >/dev/null 2>&1 </dev/null) &
    program_pid=$!
    for _ in $(seq 150); do
        grep -qs ' QEL_Init(0)$' "$device/calls.log" && xdotool search --name '^Form2$' >/dev/null && break
        sleep 0.2
    done
    if ! grep -qs ' QEL_Init(0)$' "$device/calls.log"; then
        fail "$program: the device library on PATH logged no QEL_Init(0) within 30 s"
    elif ! xdotool search --name '^Form2$' >/dev/null; then
        fail "$program: bound the device library but showed no window within 30 s"
    elif ! windows "$build/bench/ProcessStats.exe" --close "$program" >/dev/null; then
        fail "$program: did not end with exit code 0 when its window was closed"
    else
        ok "$program started, bound the device library on PATH, showed its window and closed"
    fi
    # A closed program has ended already; one that failed is ended here.
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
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
    expected=$(printf './%s\n' "Program Files/$name" "Program Files/$name/DeviceTest.exe" "Program Files/$name/README.txt" \
        "Program Files/$name/Uninstall.exe" "Program Files/$name/simulator" "Program Files/$name/simulator/qelapi2.dll" \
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

    windows "$folder\\Uninstall.exe" /S >/dev/null || fail "Uninstall.exe /S failed"
    snapshot "$work/uninstalled"
    if [ -n "$(added "$work/before" "$work/uninstalled")" ]; then
        fail "uninstalling left $(added "$work/before" "$work/uninstalled" | tr '\n' ';')"
    else
        ok "uninstalling removed every file, folder, shortcut and registry key"
    fi
}

start_virtual_display
check_zip "$release/DeviceTest-$version-win32.zip" i686
check_zip "$release/DeviceTest-$version-win64.zip" x86_64
check_sums

echo "check-release: a fresh Wine prefix ($WINEARCH) in $WINEPREFIX"
new_prefix
if [ -f "$work/$DEVICETEST_ARCH/DeviceTest.exe" ]; then
    check_start "$(winepath -w "$work/$DEVICETEST_ARCH/DeviceTest.exe")"
fi
if [ "$DEVICETEST_ARCH" = i686 ]; then
    check_installer "$release/DeviceTest-$version-setup.exe"
else
    echo "check-release: installer tests skipped: the installer is a 32-bit program, and this machine runs no 32-bit Wine (DEVICETEST_ARCH=$DEVICETEST_ARCH)"
fi

if ((failures)); then
    echo "check-release: $failures check(s) failed" >&2
    exit 1
fi
echo "check-release: the release in $release is sound"
