#!/usr/bin/env bash
# Makes the release (scripts/release.sh) and checks what a Windows user gets from it: each zip
# holds one folder of its own name, with exactly the two programs of its bitness (DeviceTest and the console checker DeviceCheck),
# a README.txt of this version and the simulated device in simulator/, and SHA256SUMS verifies
# them. Then each build's package is used as a Windows user would (scripts/steps/check-install.sh): the
# 64-bit one here, the 32-bit one, installer included, where 32-bit Wine runs (scripts/i686.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
bash scripts/setup.sh

bash scripts/release.sh
version=$(sed -n 's/^project(DeviceTest VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release=build/release
# Each zip is unpacked here, where the machine that runs its programs finds it.
unpacked=build/release-check
rm -rf "$unpacked"
# The scripted device logs its calls beside itself; the statistics helper closes the window.
for preset in i686 x86_64; do
    cmake --build --preset "$preset" --target scripted-device ProcessStats -j "$(nproc)" >/dev/null
done

failures=0
fail() {
    echo "check-release: FAIL: $*" >&2
    failures=$((failures + 1))
}
ok() { echo "check-release: ok: $*"; }

# One order for every list that is compared, whatever the locale.
sorted() { LC_ALL=C sort; }

# Files only: the archive also lists the folders.
zip_files() { cmake -E tar tf "$1" | grep -v '/$' | sorted; }

# Checks one zip, which holds one folder of its own name, and leaves that folder unpacked as
# $unpacked/ARCH.
check_zip() {
    local zip=$1 arch=$2 dll_kind folder="$unpacked/$2" top program subsystem report resource failed_before=$failures
    top=$(basename "$zip" .zip)
    case "$arch" in
        i686) dll_kind='PE32 executable (DLL)*Intel 80386*' ;;
        x86_64) dll_kind='PE32+ executable (DLL)*x86-64*' ;;
    esac
    if [ "$(zip_files "$zip")" != "$(printf "$top/%s\n" DeviceCheck.exe DeviceTest.exe README.txt simulator/qelapi2.dll)" ]; then
        fail "$zip holds $(zip_files "$zip" | tr '\n' ' '), not $top/ with DeviceCheck.exe, DeviceTest.exe, README.txt and simulator/qelapi2.dll"
        return
    fi
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$root/$zip")
    mv "$unpacked/$top" "$folder"
    for program in DeviceTest.exe:gui DeviceCheck.exe:console; do
        subsystem=${program#*:} program=${program%:*}
        report=$(bash scripts/steps/check-program.sh "$folder/$program" "$arch" "$subsystem" 2>&1) || fail "$zip: $report"
        resource=$("$arch-w64-mingw32-windres" -i "$folder/$program" -O rc 2>/dev/null || true)
        grep -qF "VALUE \"FileVersion\", \"$version.0\"" <<<"$resource" \
            || fail "$zip: the version resource of $program does not say $version.0"
    done
    [[ "$(file -b "$folder/simulator/qelapi2.dll")" == $dll_kind ]] \
        || fail "$zip: simulator/qelapi2.dll is $(file -b "$folder/simulator/qelapi2.dll")"
    check_readme "$zip" "$folder/README.txt"
    ((failures > failed_before)) ||
        ok "$zip: DeviceTest.exe and DeviceCheck.exe ($arch, version $version.0), README.txt, simulator/qelapi2.dll"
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

check_zip "$release/DeviceTest-$version-win32.zip" i686
check_zip "$release/DeviceTest-$version-win64.zip" x86_64
check_sums
if ((failures)); then
    echo "check-release: $failures check(s) failed" >&2
    exit 1
fi

bash scripts/steps/check-install.sh x86_64
bash scripts/i686.sh --minutes=30 bash scripts/steps/check-install.sh i686
echo "check-release: the release in $release is sound"
