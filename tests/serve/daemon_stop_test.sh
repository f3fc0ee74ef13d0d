#!/usr/bin/env bash
# SIGTERM to the daemon while a session is live (exported over NBD too) and
# writers are busy on the machine's file system over its disk: the daemon
# ends in bounded time with status 0 and leaves nothing of its own mounted
# or behind (FUSE mount, control socket, NBD sockets and children, backing
# files); the image holds a file system that recovers clean, with every file
# fsync'ed before the stop.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_system
need_tools mkfs.ext4:e2fsprogs e2fsck:e2fsprogs sfdisk:fdisk sqlite3:sqlite3 fio:fio nbdkit:nbdkit \
  fusermount3:fuse3
need_kov serve "snapshot start"
setup_work

img=$WORK/data.img
make_disk "$img" 128
start_daemon --nbd --disk "data=$img"
attach loop "$DIR/dev/data1" --direct-io=on
mkfs.ext4 -q -F "$loop" || die "mkfs.ext4 failed"
mnt=$WORK/mnt
mount_at "$loop" "$mnt"

start_writers "$mnt"
wait_for_lines "$WORK/files.log" 10 60
snapshot_start data1
wait_for_lines "$WORK/files.log" 20 60
ls "$DIR/backing" >"$WORK/backing.list" 2>/dev/null
nbd_pids=$(pgrep -f "nbdkit.*$DIR/nbd/" | tr '\n' ' ')

t0=$(date +%s)
stop_daemon 60
note "the daemon ended in $(($(date +%s) - t0)) s with status $DAEMON_STATUS"
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS after SIGTERM"

# What the daemon made is gone. The writers now get errors from the loop
# device (its file went with the daemon); they are stopped and the file
# system is taken down before the image is looked at.
[ -n "$(daemon_mounts)" ] && fail "the daemon left mounted: $(daemon_mounts)"
[ -e "$DIR/control" ] && fail "the control socket is left behind"
ls "$DIR/nbd/"*.sock >/dev/null 2>&1 && fail "NBD sockets are left behind: $(ls "$DIR/nbd")"
for p in $nbd_pids; do alive "$p" && fail "nbdkit (pid $p) outlived the daemon"; done
[ -n "$(ls -A "$DIR/backing" 2>/dev/null)" ] && fail "backing files are left behind: $(ls "$DIR/backing")"

touch "$WORK/stop"
stop_writers 60
durable=$(grep -vc ERROR "$WORK/files.log")
umount "$mnt" 2>/dev/null || umount -l "$mnt" || fail "cannot unmount the file system after the daemon ended"
detach "$loop"

# The origin: a partition loop over the image itself; mounting replays the
# journal as after a crash, then every fsync'ed file is there.
attach oloop "$img" -o $((2048 * 512))
e2fsck -fy "$oloop" >"$WORK/fsck.out" 2>&1
[ $? -le 1 ] || fail "e2fsck of the origin after the daemon's stop: $(tail -n 20 "$WORK/fsck.out")"
e2fsck -fn "$oloop" >"$WORK/fsck2.out" 2>&1 || fail "the origin does not check clean: $(tail -n 20 "$WORK/fsck2.out")"
omnt=$WORK/origin
mount_at "$oloop" "$omnt" -o ro
check_files "$omnt" "$WORK/files.log" "$durable"
unmount "$omnt"
finish
