#!/usr/bin/env bash
# Builds the native fuzz targets of the library's pure readers (clang's libFuzzer under the address
# and undefined-behaviour sanitizers) into build/fuzz, seeds their corpora from tests/fuzz, the
# DLLs of our builds and a few of Wine's, and the form descriptions, then runs each target for
# FUZZ_SECONDS (30 by default). Exits nonzero, naming the saved input, when a target crashes,
# leaks, runs out of memory or hangs. Needs clang++ and libFuzzer (Debian's clang, libclang-rt-14-dev).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
mkdir -p "$build"

if ! cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >"$build/build.log" 2>&1 \
    || ! cmake --build "$build" -j "$(nproc)" >>"$build/build.log" 2>&1; then
    tail -n 20 "$build/build.log" >&2
    echo "fuzz: building the fuzz targets failed (log: $build/build.log)" >&2
    exit 1
fi

# Copies each existing file into a corpus under its content's hash, as libFuzzer names its own
# finds, so that seeding again adds nothing twice. DLLs go in stripped: their debug sections only
# make inputs long.
seed() {
    local corpus=$1 file copy
    shift
    mkdir -p "$corpus"
    for file in "$@"; do
        [ -f "$file" ] || continue
        copy=$(mktemp)
        case "$file" in
            *.dll) x86_64-w64-mingw32-strip -s -o "$copy" "$file" 2>/dev/null || cp "$file" "$copy" ;;
            *) cp "$file" "$copy" ;;
        esac
        mv "$copy" "$corpus/$(sha1sum <"$copy" | cut -c1-40)"
    done
}

# The working corpora keep what earlier runs found, but mutated DLLs are large: past 256 MB a
# corpus starts again from its seeds.
for corpus in "$build"/corpus-*; do
    if [ -d "$corpus" ] && [ "$(du -sm "$corpus" | cut -f1)" -gt 256 ]; then rm -rf "$corpus"; fi
done

shopt -s nullglob
wine_dlls=()
for folder in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows; do
    wine_dlls+=("$folder"/{kernel32,version,msvcrt}.dll)
done
seed "$build/corpus-pe" tests/fuzz/seeds/pe/* tests/fuzz/regressions/pe/* \
    build/*/bin/qelapi2.dll build/*/tests/devices/*/qelapi2.dll "${wine_dlls[@]}"
seed "$build/corpus-dfm" tests/fuzz/seeds/dfm/* src/*.dfm

# Runs one target; libFuzzer's log goes to a file, and only its verdict reaches the terminal.
run() {
    local target=$1 corpus=$2 max_len=$3 log="$build/$1.log" artifacts="$build/findings-$1/"
    mkdir -p "$artifacts"
    if ! UBSAN_OPTIONS=print_stacktrace=1 "$build/$target" "$corpus" -dict="tests/fuzz/$target.dict" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
        -artifact_prefix="$artifacts" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        local saved
        saved=$(sed -n 's/.*Test unit written to \(.*\)/\1/p' "$log" | tail -n 1)
        echo "fuzz: $target FAILED; input saved to ${saved:-(none; see $log)}" >&2
        return 1
    fi
    local runs
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
    echo "fuzz: $target ok, ${runs:-?} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs"
}

status=0
run PEImageFuzzer "$build/corpus-pe" 1048576 || status=1
run FormReaderFuzzer "$build/corpus-dfm" 65536 || status=1
exit $status
