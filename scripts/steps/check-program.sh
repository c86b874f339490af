#!/usr/bin/env bash
# Checks that a built program is a Windows executable of the expected kind (GUI unless told
# console) that imports only Windows' own DLLs, and that a 32-bit one lists its exception
# handlers for SafeSEH.
# Usage: check-program.sh PROGRAM.exe i686|x86_64 [gui|console]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/pe.sh"
program=$1 arch=$2 subsystem=${3:-gui}
case "$subsystem" in
    gui) subsystem=GUI ;;
    console) ;;
    *) echo "unknown subsystem $subsystem" >&2; exit 2 ;;
esac
case "$arch" in
    i686) kind="PE32 executable ($subsystem) Intel 80386" ;;
    x86_64) kind="PE32+ executable ($subsystem) x86-64" ;;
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
fail() { echo "FAIL: $program $*" >&2; exit 1; }

# The checksum must be the image's own, after everything that patched it.
[ "$(pe_u32 "$program" $(($(pe_headers "$program") + 24 + 64)))" = "$(pe_checksum "$program")" ] ||
    fail "has a checksum that does not match its content"

# The 32-bit program lists its exception handlers (SafeSEH): where Windows enforces that, it calls
# no other handler of the program. Its load configuration must hold the table, and every handler
# in it must lie in the program's code.
safe_seh=''
if [ "$arch" = i686 ]; then
    u32() { pe_u32 "$program" "$1"; }
    headers=$(pe_headers "$program")
    image_base=$(u32 $((headers + 24 + 28)))
    config=$(u32 $((headers + 24 + 96 + 10 * 8)))
    [ "$config" -ne 0 ] || fail "has no load configuration, so no table of exception handlers"
    characteristics=$(od -An -tu2 -j $((headers + 24 + 70)) -N2 "$program" | tr -d ' ')
    ((characteristics & 0x400)) && fail "says that it uses no exception handlers (NO_SEH)"
    # Each section as "address size file-offset code?", for finding where an address lies.
    sections=$("$arch-w64-mingw32-objdump" -h "$program" |
        awk '/^ *[0-9]+ / { line = $4 " " $3 " " $6; getline; print line, ($0 ~ /CODE/) }')
    # The file offset of a virtual address, and whether it lies in code.
    locate() {
        local address=$1 start size offset code
        while read -r start size offset code; do
            start=$((16#$start)) size=$((16#$size)) offset=$((16#$offset))
            if ((address >= start && address < start + size)); then
                echo "$((offset + address - start)) $code"
                return
            fi
        done <<<"$sections"
        fail "has the address $address in no section"
    }
    location=$(locate $((image_base + config)))
    read -r config_offset _ <<<"$location"
    [ "$(u32 "$config_offset")" -ge 72 ] || fail "has a load configuration too short for a handler table"
    table=$(u32 $((config_offset + 64))) count=$(u32 $((config_offset + 68)))
    [ "$table" -ne 0 ] && [ "$count" -ge 1 ] || fail "lists no exception handler in its load configuration"
    location=$(locate "$table")
    read -r table_offset _ <<<"$location"
    for ((index = 0; index < count; index++)); do
        handler=$(u32 $((table_offset + 4 * index)))
        location=$(locate $((image_base + handler)))
        read -r _ code <<<"$location"
        [ "$code" = 1 ] || fail "lists an exception handler outside its code"
    done
    safe_seh=", lists $count exception handler(s) for SafeSEH"
fi
echo "ok: $program is $kind, imports $(tr '\n' ' ' <<<"$imports")$safe_seh"
