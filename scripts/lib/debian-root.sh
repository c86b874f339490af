# Sourced by the scripts that make a Debian 12 root of their own with debootstrap: the mirror to
# take it from, making it, and the system folders that programs inside it need.

# This machine's Debian archive: the first source of its active lists, in either of apt's two
# formats, whose address ends in /debian.
debian_mirror() {
    local mirror
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -E '^\s*(deb\s|URIs:)' | grep -oE 'https?://[^ ]+' | grep -E '/debian/?$' | head -n 1 || true)
    if [ -z "$mirror" ]; then
        echo "no Debian mirror in this machine's apt sources" >&2
        return 1
    fi
    echo "$mirror"
}

# Makes a minimal Debian 12 root in TARGET, logging to LOG; says why when it fails.
make_debian_root() {
    local target=$1 log=$2 mirror
    mirror=$(debian_mirror)
    if ! command -v debootstrap >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
    fi
    rm -rf "$target"
    debootstrap --variant=minbase bookworm "$target" "$mirror" >"$log" 2>&1 || {
        tail -n 20 "$log" >&2
        return 1
    }
}

# Binds /proc, /sys and /dev into the root TARGET, and the host's name servers; unbind_system_folders
# undoes it. Both are safe to call more than once.
debian_root_mounts=()
bind_system_folders() {
    local target=$1 point
    for point in proc sys dev dev/pts dev/shm; do
        mount --bind "/$point" "$target/$point"
        debian_root_mounts+=("$target/$point")
    done
    cp /etc/resolv.conf "$target/etc/resolv.conf"
}

unbind_system_folders() {
    local index
    for ((index = ${#debian_root_mounts[@]} - 1; index >= 0; index--)); do
        umount -l "${debian_root_mounts[index]}" 2>/dev/null || true
    done
    debian_root_mounts=()
}
