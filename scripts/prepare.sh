# Sourced first by every command: sets up when needed, then loads the prologue (prologue.sh).
bash "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
. "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
