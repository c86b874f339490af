#!/usr/bin/env bash
# Points a 32-bit program's load configuration directory at its __load_config_used structure,
# as Microsoft's linker does and GNU ld 2.40 does not, so that Windows finds the program's table
# of exception handlers (SafeSEH). Usage: set-load-config.sh PROGRAM.exe PROGRAM.map
set -euo pipefail
program=$1 map=$2

# A symbol's address from the linker's map, which names C symbols without their underscore.
address() {
    awk -v name="$1" '$2 == name { print $1; exit }' "$map"
}
config=$(address _load_config_used)
base=$(address __image_base__)
if [ -z "$config" ] || [ -z "$base" ]; then
    echo "set-load-config: $map names no load configuration" >&2
    exit 1
fi

u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
# Writes a 32-bit little-endian value into the file at an offset.
write_u32() {
    local value=$3 bytes=''
    for _ in 1 2 3 4; do
        bytes+=$(printf '\\x%02x' $((value & 0xFF)))
        value=$((value >> 8))
    done
    printf "$bytes" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# PE32: the optional header follows the 24 bytes of signature and file header; its data
# directories start at byte 96 of it, 8 bytes each, the load configuration's is the 11th.
headers=$(u32 "$program" 60)
directory=$((headers + 24 + 96 + 10 * 8))
# Windows reads a 32-bit program's load configuration from a directory of 64 bytes, as
# Microsoft's linker writes it; the structure's own size field says how much more there is.
write_u32 "$program" "$directory" $((config - base))
write_u32 "$program" $((directory + 4)) 64
