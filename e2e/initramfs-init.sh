#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the end-to-end VM's initramfs (busybox, run as PID 1).
#
# Loads the kernel modules the run needs, mounts the host's root (read-only)
# and the host's output directory over 9p, gives the host root a fresh /proc,
# /sys, /dev, /tmp and /run, and runs the guest script chrooted into it, so
# the host's own binaries and libraries run unchanged.  Powers the VM off
# whatever happens; the host reads the console log.

/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# E2E_GUEST_SCRIPT, E2E_BUILD_DIR, E2E_OUT_DIR
. /e2e.env

echo "e2e-init: kernel up"

halt_vm() {
    echo "e2e-init: $1"
    sync
    poweroff -f
    # poweroff -f does not return; if it ever did, the kernel panics on
    # init's exit and QEMU (-no-reboot) stops.
    exit 1
}

while read -r module; do
    insmod "/lib/modules/$module" || { dmesg | tail -n 5; halt_vm "cannot load $module"; }
done </modules.list

mkdir -p /host /hostview
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /host ||
    halt_vm "cannot mount the host root"
# A view of the host root that the fresh /tmp and /run below do not cover.
mount -o bind /host /hostview || halt_vm "cannot bind the host root"

mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
# What udev would add: bash's process substitutions open /dev/fd/N.
ln -s /proc/self/fd /host/dev/fd
mkdir -p /host/dev/pts /host/dev/shm
mount -t devpts devpts /host/dev/pts
mount -t tmpfs tmpfs /host/dev/shm
mount -t tmpfs tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run

# The checkout and the build tree may live under /tmp or /run (a CI clone
# does): bound back over the fresh ones.
source_dir=${E2E_GUEST_SCRIPT%/e2e/*}
for dir in "$source_dir" "$E2E_BUILD_DIR"; do
    case "$dir" in
    /tmp/* | /run/*)
        mkdir -p "/host$dir"
        mount -o bind "/hostview$dir" "/host$dir" || halt_vm "cannot bind $dir"
        ;;
    esac
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 e2eout "/host$E2E_OUT_DIR" ||
    halt_vm "cannot mount the output directory"

echo "e2e-init: host root mounted"
chroot /host /bin/bash "$E2E_GUEST_SCRIPT" "$E2E_BUILD_DIR" "$E2E_OUT_DIR"
rc=$?
halt_vm "guest script exited with $rc"
