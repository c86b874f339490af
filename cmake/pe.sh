# Sourced by the scripts that read or patch a Windows image's headers: set-load-config.sh, which
# the build runs after linking, and scripts/steps/check-program.sh, which checks its work.

# The unsigned 32-bit little-endian value at OFFSET of FILE.
pe_u32() {
    od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '
}

# Writes a 32-bit little-endian VALUE at OFFSET of FILE.
pe_write_u32() {
    local value=$3 bytes=''
    for _ in 1 2 3 4; do
        bytes+=$(printf '\\x%02x' $((value & 0xFF)))
        value=$((value >> 8))
    done
    printf "$bytes" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Where the PE signature starts; the file header follows it, then the optional header at +24.
pe_headers() {
    pe_u32 "$1" 60
}

# The image's checksum as the system computes it: the sum of its 16-bit words, the stored
# checksum taken as zero, folded to 16 bits, plus the file's length.
pe_checksum() {
    local field=$(($(pe_headers "$1") + 24 + 64))
    od -An -v -tu2 "$1" | awk -v stored="$(pe_u32 "$1" "$field")" -v size="$(stat -c %s "$1")" '
        { for (i = 1; i <= NF; i++) sum += $i }
        END {
            sum -= stored % 65536 + int(stored / 65536)
            while (sum > 65535) sum = sum % 65536 + int(sum / 65536)
            printf "%d", sum + size
        }'
}
