# Sourced first by every command: moves to the project's folder, sets up when needed, and loads
# the build choice (env.sh) and the display helpers (xvfb.sh). Sets root.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
. scripts/env.sh
. scripts/xvfb.sh
