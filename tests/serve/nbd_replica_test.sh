#!/usr/bin/env bash
# A replica over NBD (`kov serve --nbd`): nbdinfo sees it read-only and of the
# replica's size, nbdcopy and qemu-img convert of nbd+unix:// read it equal
# to the replica file, and the stop takes its nbdkit and socket away.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_system
need_tools mkfs.ext4:e2fsprogs sfdisk:fdisk nbdkit:nbdkit nbdinfo:libnbd-bin nbdcopy:libnbd-bin \
  qemu-img:qemu-utils fusermount3:fuse3
need_kov serve "snapshot start" "snapshot stop"
setup_work

img=$WORK/data.img
make_disk "$img" 96
start_daemon --nbd --disk "data=$img"
attach loop "$DIR/dev/data1" --direct-io=on
mkfs.ext4 -q -F "$loop" || die "mkfs.ext4 failed"
mnt=$WORK/mnt
mount_at "$loop" "$mnt"
head -c 20000000 /dev/urandom >"$mnt/before.bin"
sync -f "$mnt"

snapshot_start data1
sock=$DIR/nbd/kov$SNAP_ID.sock
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || die "no NBD socket $sock for snapshot $SNAP_ID: $(ls -l "$DIR" "$DIR/nbd" 2>&1)"
uri="nbd+unix:///?socket=$sock"

# The origin changes after the start: the export must still show the point
# in time, not the origin.
head -c 20000000 /dev/urandom >"$mnt/before.bin"
head -c 5000000 /dev/urandom >"$mnt/after.bin"
sync -f "$mnt"

size=$(timeout 60 nbdinfo --size "$uri") || die "nbdinfo --size $uri failed"
[ "$size" = "$(stat -c %s "$REPLICA")" ] || fail "nbdinfo says $size bytes, the replica has $(stat -c %s "$REPLICA")"
timeout 60 nbdinfo --json "$uri" | grep -q '"is_read_only": true' || fail "the export is not read-only"

timeout 120 nbdcopy "$uri" "$WORK/nbdcopy.img" || fail "nbdcopy of $uri failed"
timeout 120 qemu-img convert -f raw -O raw "$uri" "$WORK/qemu.img" || fail "qemu-img convert of $uri failed"
cp "$REPLICA" "$WORK/replica.img" || fail "cannot read the replica file"
cmp -s "$WORK/nbdcopy.img" "$WORK/replica.img" || fail "nbdcopy's copy differs from the replica"
cmp -s "$WORK/qemu.img" "$WORK/replica.img" || fail "qemu-img's copy differs from the replica"
# The copy is the snapshot: a clean file system without the later file.
e2fsck -fn "$WORK/nbdcopy.img" >"$WORK/fsck.out" 2>&1 || fail "e2fsck -fn of the NBD copy: $(tail -n 20 "$WORK/fsck.out")"
debugfs -R "stat /after.bin" "$WORK/nbdcopy.img" 2>&1 | grep -q "not found" ||
  fail "the NBD copy holds a file written after the start"

# A write through the export is refused.
head -c 65536 /dev/urandom >"$WORK/junk"
timeout 60 nbdcopy "$WORK/junk" "$uri" >/dev/null 2>&1 && fail "a write through the NBD export succeeded"
cmp -s "$REPLICA" "$WORK/replica.img" || fail "the replica changed after a write attempt over NBD"

pid=$(pgrep -f "nbdkit.*$sock" | head -n 1)
[ -n "$pid" ] || fail "no nbdkit process serves $sock"
snapshot_stop "$SNAP_ID"
for _ in $(seq 100); do [ -e "$sock" ] || break; sleep 0.1; done
[ -e "$sock" ] && fail "the NBD socket is still there after the stop"
[ -n "$pid" ] && alive "$pid" && fail "nbdkit (pid $pid) still runs after the stop"

unmount "$mnt"
detach "$loop"
stop_daemon 60
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS after SIGTERM"
finish
