#!/usr/bin/env bash
# Runs a command of the project's where the shipped 32-bit build can run: on this machine when
# its kernel runs 32-bit Linux code, which 32-bit Wine needs, and otherwise inside a virtual
# machine under software emulation, whose Debian kernel does. The guest sees the project's folder
# at the same path over 9p and runs what the host built: nothing is compiled in it.
#
# The machine is a Debian 12 root made with debootstrap from this machine's apt sources, with a
# Debian kernel, 32-bit and 64-bit Wine, and a fresh Wine prefix of each kind made inside it. It
# lives in a cache outside the project (under $XDG_CACHE_HOME, else ~/.cache), keyed by its
# recipe: it is made when no complete machine of this recipe is there (needs root), and every
# clone and every run on this machine shares it. The command runs with DEVICETEST_WAIT_SCALE set,
# which stretches every wait of the tests, and under a time limit: a guest that does not boot or
# hangs is ended and reported as failed.
#
# Usage: bash scripts/i686.sh [--minutes=N] COMMAND [ARGUMENT...]   (in the project's folder)
#   DEVICETEST_I686=vm uses the machine even where 32-bit code runs here; =native never does.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"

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

. scripts/lib/packages.sh
log() { echo "i686-vm: $*"; }

# What the guest needs: a kernel that boots from a 9p root, what runs the programs and their tests
# as here, with 32-bit Wine beside 64-bit Wine (so that the 32-bit program also runs as on 64-bit
# Windows), procps, and the objdump that lists a program's imports.
packages=(linux-image-amd64 initramfs-tools kmod "${wine_run_packages[@]}" "$wine32_package" procps
          binutils-mingw-w64-i686)
modules=(9p 9pnet 9pnet_virtio virtio_pci)
# Where the guest keeps the fresh prefixes, one folder per WINEARCH, that every fresh prefix in it
# copies: making one there takes minutes.
pristine_prefixes=/var/lib/devicetest/prefixes

# The guest's first process, the same for every run: the system folders, then the run's own job,
# which comes with its exit status through a folder that each run shares on its own. The folders
# that programs write to are the run's own as well, so that runs can share one machine.
guest_init() {
    cat <<'INIT'
#!/bin/bash
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
for folder in /dev/shm /tmp /run /root /var/tmp /var/lib/xkb; do mount -t tmpfs tmpfs "$folder"; done
hostname devicetest-vm
mkdir -p /run/devicetest
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 run /run/devicetest
bash /run/devicetest/job.sh </dev/null
echo $? >/run/devicetest/status
sync
echo o >/proc/sysrq-trigger
sleep 60
INIT
}

# The machine's recipe: what makes it, and so the key of its folder in the cache. A change to
# the package list, the guest's first process or the way a fresh prefix is made makes it anew.
recipe="bookworm; packages ${packages[*]}; initrd modules ${modules[*]}; init $(guest_init | sha256sum | cut -c1-16)"
recipe+="; prefixes win32 win64 in $pristine_prefixes, made by $(declare -f new_wine_prefix stop_prefix_server | sha256sum | cut -c1-16)"
cache=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/devicetest
vm=$cache/i686-vm-$(printf '%s' "$recipe" | sha256sum | cut -c1-16)
guest=$vm/root

# Every instruction of the guest is emulated (TCG): these machines offer no hardware
# virtualisation. The guest gets qemu's default processor: "max" adds SMAP, under which this qemu
# faults every return of a 32-bit program from Wine's signal handler. Everything runs several
# times slower than natively, so every wait of the tests is stretched.
scale=${DEVICETEST_WAIT_SCALE:-12}

# Boots the machine and runs the shell text JOB inside it, in the project's folder, within
# LIMIT minutes; its output comes here as it is written. Returns the job's exit status, 124 when
# the machine had to be ended, or 125 when it stopped before the job ended.
boot() {
    local job=$1 limit=$2 kernel initrd status run
    kernel=$(ls "$guest"/boot/vmlinuz-* | tail -n 1)
    initrd=$(ls "$guest"/boot/initrd.img-* | tail -n 1)
    run=$(mktemp -d "${TMPDIR:-/tmp}/devicetest-i686-run.XXXXXX")
    # The project at its host path, then the job. Both 9p mounts of the project and the root keep
    # a page cache (cache=loose): without one, Wine's mapping of a program from its file read
    # zeros where code should be, and every test program crashed at start. Nothing on the host
    # changes those files while the guest runs, and the job syncs at its end.
    cat >"$run/job.sh" <<JOB
mkdir -p $(printf %q "$root")
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose project $(printf %q "$root")
echo "i686-vm: booted in \$(cut -d' ' -f1 /proc/uptime) s"
cd $(printf %q "$root")
export HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8
export DEVICETEST_WAIT_SCALE=$scale DEVICETEST_I686=native
bash -c $(printf %q "$job")
JOB
    log "booting ($(nproc) processors, 8 GB, emulated; at most $limit minutes)"
    status=0
    timeout --kill-after=10 "$((limit * 60))" qemu-system-x86_64 -accel tcg,thread=multi -smp "$(nproc)" -m 8192 \
        -kernel "$kernel" -initrd "$initrd" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1 root=rootfs rootfstype=9p rootflags=trans=virtio,version=9p2000.L,msize=262144,cache=loose rw init=/devicetest-init" \
        -virtfs "local,path=$guest,mount_tag=rootfs,security_model=none,multidevs=remap" \
        -virtfs "local,path=$root,mount_tag=project,security_model=none,multidevs=remap" \
        -virtfs "local,path=$run,mount_tag=run,security_model=none,multidevs=remap" \
        -nic none -display none -monitor none -serial stdio -no-reboot </dev/null || status=$?
    local job_status
    job_status=$(cat "$run/status" 2>/dev/null || true)
    rm -rf "$run"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        log "FAIL: the machine was still running after $limit minutes and was ended"
        return 124
    fi
    if [ -z "$job_status" ]; then
        log "FAIL: the machine stopped (qemu's status $status) before the job finished"
        return 125
    fi
    return "$job_status"
}

# Whether $vm holds a whole machine: its last step writes the recipe, and nothing it boots from
# or copies may be missing since.
machine_is_whole() {
    [ -f "$vm/recipe" ] && [ -x "$guest/devicetest-init" ] &&
        compgen -G "$guest/boot/vmlinuz-*" >/dev/null && compgen -G "$guest/boot/initrd.img-*" >/dev/null &&
        [ -f "$guest$pristine_prefixes/win32/system.reg" ] && [ -f "$guest$pristine_prefixes/win64/system.reg" ]
}

# Makes the machine in $vm: Debian 12 with a kernel that boots from 9p, what the guest needs, and
# a fresh prefix of each kind.
make_machine() {
    . scripts/lib/debian-root.sh
    if [ "$(id -u)" -ne 0 ]; then
        echo "i686-vm: making the machine needs root" >&2
        exit 1
    fi
    local started=$SECONDS
    log "making a Debian 12 root with a kernel and Wine in $guest"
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
    guest_init >"$guest/devicetest-init"
    chmod +x "$guest/devicetest-init"

    log "making a fresh 32-bit and 64-bit Wine prefix inside it (minutes under emulation)"
    boot "unset DEVICETEST_PRISTINE_PREFIXES; . scripts/lib/prefix.sh
          for arch in win32 win64; do
              export WINEARCH=\$arch WINEPREFIX=$pristine_prefixes/\$arch.new WINEDEBUG=-all
              new_wine_prefix && mv \"\$WINEPREFIX\" $pristine_prefixes/\$arch || exit 1
          done" 40 || {
        echo "i686-vm: making the Wine prefixes in the machine failed" >&2
        exit 1
    }
    echo "$recipe" >"$vm/recipe"
    log "made in $((SECONDS - started)) s"
}

# Runs that start at once share the machine: each holds the cache's lock shared while its machine
# runs, and takes it alone only to make a machine, when it also clears out every other one (of
# another recipe, or left half-made or broken).
mkdir -p "$cache"
exec 9>>"$cache/i686-vm.lock"
for _ in 1 2 3; do
    if ! machine_is_whole; then
        if ! flock -n -x 9; then
            log "waiting for another run that uses or makes the machine"
            flock -x 9
        fi
        if ! machine_is_whole; then
            rm -rf "$cache"/i686-vm-*/
            make_machine
        fi
    fi
    # Converting the lock lets go of it for a moment: the machine is looked for again under it.
    flock -s 9
    machine_is_whole && break
done
if ! machine_is_whole; then
    echo "i686-vm: other runs kept replacing the machine in $cache; try again" >&2
    exit 1
fi

# The command runs as i686 tests expect. A fresh prefix is a copy of the machine's own, and the
# prefixes live in the guest's memory (/tmp): written over 9p, a copy of the 64-bit one took 97 s,
# and 15 s there.
job="export DEVICETEST_PRISTINE_PREFIXES=$pristine_prefixes DEVICETEST_PREFIXES=/tmp; . scripts/lib/env.sh; use_build i686
     $(printf '%q ' "$@")"
log "running $* (waits stretched $scale times)"
boot "$job" "$minutes"
