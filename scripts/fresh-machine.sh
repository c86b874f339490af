#!/usr/bin/env bash
# Runs the README's commands on a truly fresh Debian 12: a minimal root made with debootstrap
# (--variant=minbase), from the mirror that this machine's own apt sources name. It ends with the
# tool started on the simulated device (the screenshot taken) and every test passed, or fails.
# Takes many minutes and downloads packages, so it is not part of CI. Needs root.
# Usage: bash scripts/fresh-machine.sh [FOLDER]   (the root goes to FOLDER, build/fresh-debian by default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
target=$(realpath -m "${1:-build/fresh-debian}")

if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# This machine's Debian archive: the first source of its active lists, in either of apt's two
# formats, whose address ends in /debian.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -E '^\s*(deb\s|URIs:)' | grep -oE 'https?://[^ ]+' | grep -E '/debian/?$' | head -n 1 || true)
if [ -z "$mirror" ]; then
    echo "fresh-machine: no Debian mirror in this machine's apt sources" >&2
    exit 1
fi

mounted=()
cleanup() {
    local point
    for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
        point=${mounted[index]}
        umount -l "$point" 2>/dev/null || true
    done
}
trap cleanup EXIT

if [ ! -x "$target/bin/bash" ]; then
    echo "fresh-machine: making a minimal Debian 12 root in $target"
    rm -rf "$target"
    debootstrap --variant=minbase bookworm "$target" "$mirror" >"$root/build/fresh-debootstrap.log" 2>&1 || {
        tail -n 20 "$root/build/fresh-debootstrap.log" >&2
        exit 1
    }
fi
for point in proc sys dev dev/pts dev/shm; do
    mount --bind "/$point" "$target/$point"
    mounted+=("$target/$point")
done
cp /etc/resolv.conf "$target/etc/resolv.conf"

# The project as committed, without anything built: what a newcomer clones.
rm -rf "$target/root/project"
mkdir -p "$target/root/project"
git archive HEAD | tar -x -C "$target/root/project"

echo "fresh-machine: running the README's commands inside it"
chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true bash -lc '
    set -euo pipefail
    cd /root/project
    bash scripts/run.sh
    test -s build/screenshot.png
    bash scripts/test.sh
'
cp "$target/root/project/build/screenshot.png" "$root/build/fresh-machine-screenshot.png"
echo "fresh-machine: both commands passed on a fresh Debian 12; its screenshot is build/fresh-machine-screenshot.png"
