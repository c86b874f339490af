#!/usr/bin/env bash
# Checks that DeviceCheck's JUnit XML passes a schema check of the format as CI systems read it
# (tests/check/junit.xsd): on the scripted test library made to fail one section, warn in another
# and skip a third, so that failures, output and a skipped case all appear, and once more where the
# check cannot run, so that errors appear. Run by CTest under the build's Wine.
# Usage: check-junit.sh DeviceCheck.exe SCRIPTED-qelapi2.dll
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/env.sh"
checker=$1 library=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$library" "$folder/qelapi2.dll"
printf 'QEL_GetStatus leak-handle\nQEL_Restart access\n' >"$folder/fault.txt"
(cd "$folder" && WINEDEBUG=-all wine "$checker" qelapi2.dll --seconds 0 --junit junit.xml >/dev/null 2>&1) || true
if [ ! -s "$folder/junit.xml" ]; then
    echo "FAIL: the checker wrote no JUnit XML" >&2
    exit 1
fi
for element in '<failure ' '<system-out>' '<skipped '; do
    if ! grep -q "$element" "$folder/junit.xml"; then
        echo "FAIL: the report holds no $element, which this library must give" >&2
        exit 1
    fi
done
xmllint --noout --schema "$root/tests/check/junit.xsd" "$folder/junit.xml"
# And a check that could not run (its folder of dumps cannot be made), whose sections err.
touch "$folder/in-the-way"
(cd "$folder" && WINEDEBUG=-all wine "$checker" qelapi2.dll --seconds 0 --dump in-the-way/dumps --junit error.xml \
    >/dev/null 2>&1) || true
if ! grep -q '<error ' "$folder/error.xml"; then
    echo "FAIL: the report of a check that could not run holds no <error " >&2
    exit 1
fi
xmllint --noout --schema "$root/tests/check/junit.xsd" "$folder/error.xml"
