#!/usr/bin/env bash
# Runs a command of the project's where the shipped 32-bit build can run: on this machine when
# its kernel runs 32-bit Linux code, which 32-bit Wine needs, and otherwise inside a virtual
# machine under software emulation, whose Debian kernel does. The guest sees the project's folder
# at the same path over 9p and runs what the host built: nothing is compiled in it.
#
# The machine lives in build/i686-vm: a Debian 12 root made with debootstrap from this machine's
# apt sources, with a Debian kernel and 32-bit Wine, and a fresh 32-bit Wine prefix made inside
# it. It is made when missing and again when its package list changes (needs root). The
# command runs with DEVICETEST_WAIT_SCALE set, which stretches every wait of the tests, and
# under a time limit: a guest that does not boot or hangs is ended and reported as failed.
#
# Usage: bash scripts/i686.sh [--minutes=N] COMMAND [ARGUMENT...]   (in the project's folder)
#   DEVICETEST_I686=vm uses the machine even where 32-bit code runs here; =native never does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/env.sh

minutes=60
if [[ "${1:-}" == --minutes=* ]]; then
    minutes=${1#--minutes=}
    shift
fi
if [ $# -eq 0 ]; then
    echo "usage: bash scripts/i686.sh [--minutes=N] COMMAND [ARGUMENT...]" >&2
    exit 2
fi

if [ "$(i686_route)" = native ]; then
    use_build i686
    status=0
    timeout --kill-after=30 "$((minutes * 60))" "$@" || status=$?
    if [ "$status" -eq 124 ]; then
        echo "i686: FAIL: $* was still running after $minutes minutes and was ended" >&2
    fi
    exit "$status"
fi

vm=$root/build/i686-vm
guest=$vm/root
# What the guest needs: a kernel that boots from a 9p root, 32-bit Wine on a virtual display,
# xdotool for the release check, CTest, and what checks a program's kind and imports. Changing
# this list makes the machine anew.
packages=(linux-image-amd64 initramfs-tools kmod wine wine32:i386 fonts-wine xvfb x11-utils xdotool cmake procps
          file binutils-mingw-w64-i686)
modules=(9p 9pnet 9pnet_virtio virtio_pci)
recipe="bookworm; packages ${packages[*]}; initrd modules ${modules[*]}"

log() { echo "i686-vm: $*"; }

# Every instruction of the guest is emulated (TCG): these machines offer no hardware
# virtualisation. The guest gets qemu's default processor: "max" adds SMAP, under which this qemu
# faults every return of a 32-bit program from Wine's signal handler. Everything runs several
# times slower than natively, so every wait of the tests is stretched.
scale=${DEVICETEST_WAIT_SCALE:-12}

# Boots the machine and runs the shell text JOB inside it, in the project's folder, within
# LIMIT minutes; its output comes here as it is written. Returns the job's exit status, 124 when
# the machine had to be ended, or 125 when it stopped before the job ended.
boot() {
    local job=$1 limit=$2 kernel initrd status
    kernel=$(ls "$guest"/boot/vmlinuz-* | tail -n 1)
    initrd=$(ls "$guest"/boot/initrd.img-* | tail -n 1)
    rm -f "$vm/job.status"
    # The guest's first process: the system folders, the project at its host path, then the job.
    # Both 9p mounts keep a page cache (cache=loose): without one, Wine's mapping of a program
    # from its file read zeros where code should be, and every test program crashed at start.
    # Nothing on the host changes the files while the guest runs, and the job syncs at its end.
    cat >"$guest/devicetest-init" <<INIT
#!/bin/bash
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
hostname devicetest-vm
mkdir -p $(printf %q "$root")
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose project $(printf %q "$root")
echo "i686-vm: booted in \$(cut -d' ' -f1 /proc/uptime) s"
cd $(printf %q "$root")
export HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8
export DEVICETEST_WAIT_SCALE=$scale DEVICETEST_I686=native
bash -c $(printf %q "$job") </dev/null
echo \$? >$(printf %q "$vm/job.status")
sync
echo o >/proc/sysrq-trigger
sleep 60
INIT
    chmod +x "$guest/devicetest-init"
    log "booting ($(nproc) processors, 4 GB, emulated; at most $limit minutes)"
    status=0
    timeout --kill-after=10 "$((limit * 60))" qemu-system-x86_64 -accel tcg,thread=multi -smp "$(nproc)" -m 4096 \
        -kernel "$kernel" -initrd "$initrd" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1 root=rootfs rootfstype=9p rootflags=trans=virtio,version=9p2000.L,msize=262144,cache=loose rw init=/devicetest-init" \
        -virtfs "local,path=$guest,mount_tag=rootfs,security_model=none,multidevs=remap" \
        -virtfs "local,path=$root,mount_tag=project,security_model=none,multidevs=remap" \
        -nic none -display none -monitor none -serial stdio -no-reboot </dev/null || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        log "FAIL: the machine was still running after $limit minutes and was ended"
        return 124
    fi
    if [ ! -s "$vm/job.status" ]; then
        log "FAIL: the machine stopped (qemu's status $status) before the job finished"
        return 125
    fi
    return "$(cat "$vm/job.status")"
}

# The root: Debian 12 with a kernel that boots from 9p, and what the guest needs.
make_root() {
    . scripts/debian-root.sh
    if [ "$(id -u)" -ne 0 ]; then
        echo "i686-vm: making the machine needs root" >&2
        exit 1
    fi
    log "making a Debian 12 root with a kernel and 32-bit Wine in $guest"
    rm -rf "$vm"
    mkdir -p "$vm"
    make_debian_root "$guest" "$vm/debootstrap.log"
    trap unbind_system_folders EXIT
    bind_system_folders "$guest"
    # The kernel's first stage must mount a 9p root, so the modules for it go into the initrd.
    if ! chroot "$guest" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive bash -c "
        set -e
        dpkg --add-architecture i386
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends ${packages[*]}
        apt-get clean
        printf '%s\\n' ${modules[*]} >>/etc/initramfs-tools/modules
        update-initramfs -u -k all" >"$vm/packages.log" 2>&1; then
        tail -n 20 "$vm/packages.log" >&2
        echo "i686-vm: installing the guest's packages failed (log: $vm/packages.log)" >&2
        exit 1
    fi
    unbind_system_folders
    trap - EXIT
    echo "$recipe" >"$vm/recipe"
}

# A fresh 32-bit prefix, made once: every later fresh prefix in the guest is a copy of it.
make_prefix() {
    log "making a fresh 32-bit Wine prefix inside it (minutes under emulation)"
    rm -rf "$vm/wineprefix"
    boot "export WINEARCH=win32 WINEPREFIX=$(printf %q "$vm/wineprefix.new") WINEDEBUG=-all; . scripts/wineprefix.sh; new_wine_prefix" 30 || {
        echo "i686-vm: making the Wine prefix in the machine failed" >&2
        exit 1
    }
    mv "$vm/wineprefix.new" "$vm/wineprefix"
}

if [ ! -f "$vm/recipe" ] || [ "$(cat "$vm/recipe")" != "$recipe" ]; then
    make_root
fi
if [ ! -f "$vm/wineprefix/system.reg" ]; then
    make_prefix
fi

# The command runs as i686 tests expect: a fresh prefix is a copy of the machine's own.
job="export DEVICETEST_PRISTINE_PREFIX=$(printf %q "$vm/wineprefix"); . scripts/env.sh; use_build i686; $(printf '%q ' "$@")"
log "running $* (waits stretched $scale times)"
boot "$job" "$minutes"
