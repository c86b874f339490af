#!/usr/bin/env bash
# Points a 32-bit program's load configuration directory at its __load_config_used structure,
# as Microsoft's linker does and GNU ld 2.40 does not, so that Windows finds the program's table
# of exception handlers (SafeSEH). The build runs it after linking (SafeSeh.cmake).
# Usage: set-load-config.sh PROGRAM.exe PROGRAM.map
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/pe.sh"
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

# PE32: the optional header follows the 24 bytes of signature and file header; its data
# directories start at byte 96 of it, 8 bytes each, the load configuration's is the 11th.
headers=$(pe_headers "$program")
directory=$((headers + 24 + 96 + 10 * 8))
# Windows reads a 32-bit program's load configuration from a directory of 64 bytes, as
# Microsoft's linker writes it; the structure's own size field says how much more there is.
pe_write_u32 "$program" "$directory" $((config - base))
pe_write_u32 "$program" $((directory + 4)) 64

# The checksum covers the headers too.
checksum=$(pe_checksum "$program")
pe_write_u32 "$program" $((headers + 24 + 64)) "$checksum"
