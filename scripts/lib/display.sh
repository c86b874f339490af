# Sourced through prologue.sh: gives the scripts a display, a virtual one when there is none, and
# finds the tool's window on it. Sets DISPLAY, and stop_virtual_display ends only what
# start_virtual_display started.
virtual_display_pid=""

start_virtual_display() {
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        return
    fi
    local ready
    ready=$(mktemp)
    # Xvfb itself picks a display that no other server holds, and writes its number once it
    # takes clients: guessing a free number from lock files fails where another server, in
    # another root or namespace, holds that number without a lock file here.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
    virtual_display_pid=$!
    # Ten seconds, stretched where everything runs slower.
    for _ in $(seq "$(($(scaled_seconds 10) * 10))"); do
        if [ -s "$ready" ]; then
            export DISPLAY=":$(head -n 1 "$ready")"
            rm -f "$ready"
            return
        fi
        kill -0 "$virtual_display_pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$ready"
    virtual_display_pid=""
    echo "cannot start a virtual display (Xvfb)" >&2
    return 1
}

stop_virtual_display() {
    if [ -n "$virtual_display_pid" ]; then
        kill "$virtual_display_pid" 2>/dev/null || true
        wait "$virtual_display_pid" 2>/dev/null || true
        virtual_display_pid=""
    fi
}

# The X window of the tool's form, found by its caption (in src/Test.dfm); nothing while none is
# shown.
tool_window() {
    xdotool search --name '^Form2$' 2>/dev/null | head -n 1 || true
}
