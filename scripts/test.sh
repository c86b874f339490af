#!/usr/bin/env bash
# Sets up when needed, builds the 32-bit and the 64-bit program, checks what the shipped program
# imports, runs the unit and end-to-end tests of both builds under Wine, checks the release
# packages as a Windows user gets them, and fuzzes the readers of untrusted input natively for
# about a minute. The 32-bit programs run here where this machine's kernel runs 32-bit code, and
# otherwise in an emulated machine (scripts/i686.sh). Every part runs, even after one fails; the
# summary at the end says which failed and how long each took.
# Usage: bash scripts/test.sh [CTEST-ARGUMENT...]   (the arguments go to both builds' CTest)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
bash scripts/setup.sh

summary=()
failed=0
# Runs one part, NAME and then its command, and notes its outcome and time.
part() {
    local name=$1 started=$SECONDS status=0
    shift
    echo "test: $name"
    "$@" || status=$?
    local outcome=passed
    if [ "$status" -ne 0 ]; then
        outcome="FAILED (status $status)"
        failed=$((failed + 1))
    fi
    summary+=("$(printf '%-52s %-20s %4d s' "$name" "$outcome" $((SECONDS - started)))")
}

build_both() {
    local preset
    for preset in i686 x86_64; do
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$(nproc)"
    done
}

rm -f build/*/skipped-tests.txt
part "build both programs" build_both
if ((failed)); then
    echo "test: the build failed; nothing was tested" >&2
    exit 1
fi
part "the shipped programs' kind and imports" \
    bash -c 'bash scripts/steps/check-program.sh build/i686/bin/DeviceTest.exe i686 &&
             bash scripts/steps/check-program.sh build/i686/bin/DeviceCheck.exe i686 console'
part "x86_64 unit and end-to-end tests" bash scripts/run-tests.sh x86_64 "$@"
part "i686 unit and end-to-end tests" bash scripts/i686.sh bash scripts/run-tests.sh i686 "$@"
part "release packages, both builds" bash scripts/check-release.sh
part "fuzzing the readers of untrusted input" bash scripts/fuzz.sh

echo
if [ "$(i686_route)" = vm ]; then where="in the emulated machine"; else where="on this machine"; fi
echo "test: summary (x86_64 programs ran on this machine, i686 programs $where)"
printf '  %s\n' "${summary[@]}"
# CTest counts a skipped test as passed: each is named here with its reason.
for arch in x86_64 i686; do
    if [ -s "build/$arch/skipped-tests.txt" ]; then
        echo "test: skipped in the $arch build"
        sed 's/^/  /' "build/$arch/skipped-tests.txt"
    fi
done
if ((failed)); then
    echo "test: $failed part(s) failed" >&2
    exit 1
fi
echo "test: every part passed"
