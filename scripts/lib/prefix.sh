# Sourced through prologue.sh, and by the emulated machine's making: new_wine_prefix makes
# WINEPREFIX as a fresh Windows installation is, ensure_project_prefix gives it what the tool and
# the tests expect, and start_prefix_server and stop_prefix_server run and end its server.

# Makes WINEPREFIX anew, without Wine's crash dialog, which would wait for someone to close it.
# Where DEVICETEST_PRISTINE_PREFIXES names a folder that holds a prefix of this WINEARCH made so
# before (win32/, win64/), it is copied instead: on the emulated machine making one takes minutes.
new_wine_prefix() {
    # A server left over from an interrupted run would keep the old prefix alive.
    stop_prefix_server
    rm -rf "$WINEPREFIX"
    if [ -n "${DEVICETEST_PRISTINE_PREFIXES:-}" ] && [ -d "$DEVICETEST_PRISTINE_PREFIXES/$WINEARCH" ]; then
        cp -a "$DEVICETEST_PRISTINE_PREFIXES/$WINEARCH" "$WINEPREFIX"
        return
    fi
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Wine made no prefix in $WINEPREFIX" >&2
        return 1
    fi
}

# Makes the project's prefix when it is missing, or was left half made by a run that was
# interrupted: every program of it runs inside one virtual desktop, which draws frames and
# captions, and where closing a window does not stall the way it does on a bare X server. A prefix
# without that desktop still runs every program, but the end-to-end tests fail there: the marker,
# written last, says that the prefix is whole.
ensure_project_prefix() {
    local made="$WINEPREFIX/.devicetest-prefix"
    if [ ! -f "$made" ]; then
        echo "setup: creating the Wine prefix $WINEPREFIX ($WINEARCH)"
        new_wine_prefix
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
        wineserver -w
        if ! grep -qF 'Explorer\\Desktops' "$WINEPREFIX/user.reg"; then
            echo "setup: Wine did not keep the virtual desktop's settings in $WINEPREFIX" >&2
            return 1
        fi
        touch "$made"
    fi
    # Wine's own Tahoma and Marlett, which this Wine does not find where Debian installs them:
    # without them "Tahoma" is drawn as DejaVu Sans, with other metrics, and the caption buttons
    # as letters. The prefix's font folder is where every Wine looks.
    local fonts="$WINEPREFIX/drive_c/windows/Fonts" font
    for font in tahoma.ttf tahomabd.ttf marlett.ttf; do
        [ -f "$fonts/$font" ] || cp "/usr/share/wine/fonts/$font" "$fonts/"
    done
}

# Starts WINEPREFIX's server to stay up, with the prefix's services running, apart from the
# caller's output: a server or service that a program started would hold that output open, and
# CTest waits for every holder of a test's output. stop_prefix_server ends it.
start_prefix_server() {
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
}

# Ends WINEPREFIX's server, and with it every program still running in that prefix, if one runs.
stop_prefix_server() {
    wineserver -k 2>/dev/null || true
}
