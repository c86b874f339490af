# Sourced first by the commands and by the steps that run Windows programs, here or inside the
# emulated machine: loads the project's folder and build choice (env.sh), moves there, and loads
# the display helpers (display.sh) and the prefix helpers (prefix.sh). The commands that set up
# when needed run scripts/setup.sh next.
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
. scripts/lib/display.sh
. scripts/lib/prefix.sh
