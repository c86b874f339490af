#!/usr/bin/env bash
# Checks that a built program is a Windows GUI executable of the expected kind that imports
# only Windows' own DLLs. Usage: check-program.sh PROGRAM.exe i686|x86_64
set -euo pipefail
program=$1 arch=$2
case "$arch" in
    i686) kind='PE32 executable (GUI) Intel 80386' ;;
    x86_64) kind='PE32+ executable (GUI) x86-64' ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

description=$(file -b "$program")
if [[ "$description" != "$kind"* ]]; then
    echo "FAIL: $program is \"$description\", not \"$kind\"" >&2
    exit 1
fi

imports=$("$arch-w64-mingw32-objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
windows_dlls='^(kernel32|user32|gdi32|msvcrt|advapi32|comctl32|shell32|ole32|winmm|ntdll|api-ms-win-.*)\.dll$'
foreign=$(grep -Ev "$windows_dlls" <<<"$imports" || true)
if [ -n "$foreign" ]; then
    echo "FAIL: $program imports DLLs that are not Windows' own: $foreign" >&2
    exit 1
fi
echo "ok: $program is $kind, imports $(tr '\n' ' ' <<<"$imports")"
