# Sourced by every script, first or through prologue.sh: the project's folder (root), which
# Windows build runs where, the Wine prefix of each, and how long the scripts may wait.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Wine's 32-bit side needs a kernel that runs 32-bit Linux programs; some virtual machines
# do not. There the 64-bit build is the one that runs here, and the 32-bit one runs in an
# emulated machine.
runs_32bit_linux_programs() {
    local probe
    probe=$(mktemp)
    # A minimal 32-bit ELF program that exits with 0.
    printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x00\x00\x00\x00\xcd\x80' >"$probe"
    chmod +x "$probe"
    "$probe" 2>/dev/null
    local status=$?
    rm -f "$probe"
    return $status
}

# Where the 32-bit build's programs run: "native" where this kernel runs 32-bit code, "vm" (an
# emulated machine, scripts/i686.sh) where it does not. DEVICETEST_I686 overrides the choice.
i686_route() {
    if [ -n "${DEVICETEST_I686:-}" ]; then
        echo "$DEVICETEST_I686"
    elif runs_32bit_linux_programs; then
        echo native
    else
        echo vm
    fi
}

# A limit of SECONDS, stretched by DEVICETEST_WAIT_SCALE as every wait of the tests is (the
# emulated machine sets it).
scaled_seconds() {
    awk -v seconds="$1" -v scale="${DEVICETEST_WAIT_SCALE:-1}" 'BEGIN { printf "%d", seconds * (scale > 1 ? scale : 1) }'
}

# Where the Wine prefixes live: in build/, unless DEVICETEST_PREFIXES names another folder (the
# emulated machine keeps them in its own memory, where writing them is many times faster).
prefixes=${DEVICETEST_PREFIXES:-$root/build}

# Selects the build whose programs Wine runs next, and its prefix.
use_build() {
    export DEVICETEST_ARCH=$1
    if [ "$1" = i686 ]; then export WINEARCH=win32; else export WINEARCH=win64; fi
    export WINEPREFIX="$prefixes/wineprefix-$1"
}

# The build that the tool and the benchmark run here: the shipped 32-bit one where it can run.
if [ -z "${DEVICETEST_ARCH:-}" ]; then
    if runs_32bit_linux_programs; then DEVICETEST_ARCH=i686; else DEVICETEST_ARCH=x86_64; fi
fi
use_build "$DEVICETEST_ARCH"
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine writes file names in the locale's encoding: without a UTF-8 locale, a name beyond ASCII
# cannot be made. A fresh machine may have none set; C.UTF-8 is in every Debian.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
    *UTF-8* | *utf8*) ;;
    *) export LC_ALL=C.UTF-8 ;;
esac
