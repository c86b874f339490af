#!/usr/bin/env bash
# Runs the unit and end-to-end tests of one build under Wine on a virtual display, in that
# build's own prefix. It needs a machine whose Wine runs that build: scripts/i686.sh finds one
# for the 32-bit build.
# Usage: bash scripts/run-tests.sh i686|x86_64 [CTEST-ARGUMENT...]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
use_build "$1"
shift

ensure_project_prefix
start_virtual_display
# One server for the whole run, with the prefix's services already up: a server or service
# that a test started would hold CTest's output open, and CTest waits for it to close.
start_prefix_server
cleanup() {
    stop_prefix_server
    stop_virtual_display
}
trap cleanup EXIT

# Every skipped test, whole programs and single cases, with its reason: CTest counts a skip as
# a pass, so scripts/test.sh's summary lists these.
skipped=build/$DEVICETEST_ARCH/skipped-tests.txt
rm -f "$skipped"
list_skipped() {
    awk '
        /^[0-9]+\/[0-9]+ Test: / { program = $3 }
        /^skipped: / { sub(/^skipped: /, ""); print program ": " $0 }
        /: Skipped$/ { reading = 1; reason = ""; next }
        reading && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print program " " $4 ": " reason; reading = 0; next }
        reading { reason = reason (reason == "" ? "" : " ") $0 }
    ' "build/$DEVICETEST_ARCH/Testing/Temporary/LastTest.log" >"$skipped" 2>/dev/null || true
}

# No test runs unbounded; its limit stretches with the tests' own waits.
limit=$(scaled_seconds 600)
echo "test: the $DEVICETEST_ARCH build under Wine (display $DISPLAY, each test within $limit s)"
status=0
ctest --preset "$DEVICETEST_ARCH" --timeout "$limit" "$@" || status=$?
list_skipped
if [ "$status" -ne 0 ]; then
    failed=$(sed 's/^[0-9]*://' "build/$DEVICETEST_ARCH/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
    echo "test: FAILED in the $DEVICETEST_ARCH build: ${failed:-see above}" >&2
    exit 1
fi
