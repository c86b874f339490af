#!/usr/bin/env bash
# Runs the README's commands on a truly fresh Debian 12: a minimal root made with debootstrap
# (--variant=minbase), from the mirror that this machine's own apt sources name. It ends with the
# tool started on the simulated device (the screenshot taken) and every test passed, or fails.
# Takes many minutes and downloads packages, so it is not part of CI. Needs root.
# Usage: bash scripts/fresh-machine.sh [FOLDER]   (the root goes to FOLDER, build/fresh-debian by default)
#   DEVICETEST_I686=vm runs the 32-bit tests in the emulated machine even where this kernel runs
#   32-bit code, as on a machine whose kernel does not.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
target=$(realpath -m "${1:-build/fresh-debian}")

. scripts/lib/debian-root.sh
trap unbind_system_folders EXIT

if [ ! -x "$target/bin/bash" ]; then
    echo "fresh-machine: making a minimal Debian 12 root in $target"
    mkdir -p build
    make_debian_root "$target" "$root/build/fresh-debootstrap.log"
fi
bind_system_folders "$target"

# The project as committed, without anything built: what a newcomer clones.
rm -rf "$target/root/project"
mkdir -p "$target/root/project"
git archive HEAD | tar -x -C "$target/root/project"

echo "fresh-machine: running the README's commands inside it"
chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true DEVICETEST_I686="${DEVICETEST_I686:-}" bash -lc '
    set -euo pipefail
    cd /root/project
    bash scripts/run.sh
    test -s build/screenshot.png
    bash scripts/test.sh
'
cp "$target/root/project/build/screenshot.png" "$root/build/fresh-machine-screenshot.png"
echo "fresh-machine: both commands passed on a fresh Debian 12; its screenshot is build/fresh-machine-screenshot.png"
