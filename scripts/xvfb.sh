# Sourced by the scripts: gives the commands a display, a virtual one when there is none.
# Sets DISPLAY, and stop_virtual_display ends only what start_virtual_display started.
virtual_display_pid=""

start_virtual_display() {
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        return
    fi
    local number
    for number in $(seq 90 140); do
        [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
        Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
        virtual_display_pid=$!
        export DISPLAY=":$number"
        for _ in $(seq 50); do
            xdpyinfo >/dev/null 2>&1 && return
            kill -0 "$virtual_display_pid" 2>/dev/null || break
            sleep 0.1
        done
    done
    echo "cannot start a virtual display (Xvfb)" >&2
    return 1
}

stop_virtual_display() {
    if [ -n "$virtual_display_pid" ]; then
        kill "$virtual_display_pid" 2>/dev/null
        wait "$virtual_display_pid" 2>/dev/null
        virtual_display_pid=""
    fi
}
