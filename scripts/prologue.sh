# Sourced first by the scripts that run Windows programs, here or inside the emulated machine:
# moves to the project's folder and loads the build choice (env.sh), the display helpers
# (xvfb.sh) and the prefix helpers (wineprefix.sh). Sets root.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/env.sh
. scripts/xvfb.sh
. scripts/wineprefix.sh
