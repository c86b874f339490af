#!/usr/bin/env bash
# Sets up when needed, builds the programs (DeviceTest and the checker DeviceCheck) and the
# simulated device for both bitnesses, and packs what a Windows user downloads into build/release:
# the 32-bit programs as a zip and as an installer, the 64-bit ones as a zip, and SHA256SUMS over
# them. The version in their names is the one of project() in CMakeLists.txt.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
bash scripts/setup.sh

release=build/release
staging=build/packaging
rm -rf "$release" "$staging"
mkdir -p "$release" "$staging"

# Builds one preset's programs and runs CPack in its build folder with the given generators. CPack
# works in a folder of its own, so that build/release holds nothing but the packages.
pack() {
    local preset=$1 generators=$2 work="$root/$staging/$1"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target DeviceTest DeviceCheck -j "$(nproc)"
    if ! (cd "build/$preset" && cpack -G "$generators" -B "$work") >"$work.log" 2>&1; then
        tail -n 20 "$work.log" >&2
        echo "release: packing the $preset build failed (log: $staging/$preset.log)" >&2
        exit 1
    fi
    find "$work" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.exe' \) -exec mv -t "$release" {} +
}

pack i686 'ZIP;NSIS'
pack x86_64 ZIP
(cd "$release" && sha256sum -- *.zip *.exe >SHA256SUMS)
echo "release: $(cd "$release" && echo *) in $release"
