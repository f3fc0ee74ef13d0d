#!/usr/bin/env bash
# kov serve on an image file with an MBR and two partitions: direct I/O
# through the partitions' files lands in the image at the right place, ext4
# on a loop device over a partition's file checks clean, a second daemon on
# the same folder is refused, SIGTERM ends it with status 0 and nothing
# mounted, and a SIGKILLed daemon's leftovers (a machine file system it
# left frozen among them) are cleaned and named by the next start.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_system
need_tools mkfs.ext4:e2fsprogs e2fsck:e2fsprogs sfdisk:fdisk fsfreeze:util-linux
setup_work
RUN=$DIR

# 64 MiB: partition 1 at 1 MiB (24 MiB), partition 2 after it (32 MiB).
img=$WORK/disk.img
make_disk "$img" 64 2048 49152 51200 65536
dd if=/dev/urandom of="$img" bs=512 seek=51200 count=65536 conv=notrunc status=none
DAEMON_LOG=$WORK/serve.log
start_daemon --disk "data=$img"

# Direct I/O through the partitions' files, checked against the image.
head -c 1048576 /dev/urandom >"$WORK/pat"
dd if="$WORK/pat" of="$RUN/dev/data1" bs=64k seek=3 oflag=direct conv=notrunc status=none ||
  fail "direct write to dev/data1"
dd if="$RUN/dev/data1" bs=64k skip=3 count=16 iflag=direct status=none | cmp -s - "$WORK/pat" ||
  fail "dev/data1 does not read back what was written"
extract "$img" $((2048 + 3 * 128)) 2048 "$WORK/got"
cmp -s "$WORK/got" "$WORK/pat" || fail "the write to dev/data1 is not at sector 2432 of the image"
extract "$img" 51200 65536 "$WORK/p2.img"
cmp -s "$RUN/dev/data2" "$WORK/p2.img" || fail "dev/data2 differs from partition 2 of the image"
[ "$(stat -c %s "$RUN/dev/data")" -eq $((64 << 20)) ] || fail "dev/data has the wrong size"
[ "$(stat -c %s "$RUN/dev/data1")" -eq $((49152 * 512)) ] || fail "dev/data1 has the wrong size"

# A second daemon on the same folder is refused, naming the first.
"$KOV" serve --disk "data=$img" --dir "$RUN" >"$WORK/second.out" 2>&1
st=$?
[ "$st" -eq 1 ] || fail "a second kov serve on the same folder exited $st"
grep -q "another kov serve (pid $DAEMON_PID) is serving $RUN" "$WORK/second.out" ||
  fail "the second daemon's refusal: $(cat "$WORK/second.out")"

# ext4 on a loop device over dev/data1.
loop=$("$KOV" attach --dir "$RUN" data1) || die "kov attach data1"
LOOPS+=("$loop")
[ "$(cat "/sys/block/${loop#/dev/}/loop/dio" 2>/dev/null)" = 1 ] || fail "$loop does not use direct I/O"
[ "$("$KOV" attach --dir "$RUN" data1)" = "$loop" ] || fail "a second kov attach did not name $loop"
mkfs.ext4 -q -F "$loop" >/dev/null 2>&1 || fail "mkfs.ext4 on $loop"
mount_at "$loop" "$WORK/mnt"
cp "$WORK/pat" "$WORK/mnt/pat"
seq 1 200000 >"$WORK/mnt/numbers"
mkdir -p "$WORK/mnt/d/e" && echo hello >"$WORK/mnt/d/e/hello"
unmount "$WORK/mnt"
e2fsck -fn "$loop" >"$WORK/fsck" 2>&1 || fail "e2fsck of $loop: $(cat "$WORK/fsck")"
"$KOV" attach --dir "$RUN" --detach data1 >/dev/null || fail "kov attach --detach data1"
LOOPS=()
extract "$img" 2048 49152 "$WORK/p1.img"
e2fsck -fn "$WORK/p1.img" >"$WORK/fsck" 2>&1 || fail "e2fsck of partition 1 of the image: $(cat "$WORK/fsck")"

# SIGTERM with a loop device still over dev/data2: status 0, nothing left
# mounted, the loop device named, the driver unloaded.
held=$("$KOV" attach --dir "$RUN" data2) || die "kov attach data2"
LOOPS+=("$held")
stop_daemon 60 TERM
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS on SIGTERM"
[ -n "$(daemon_mounts)" ] && fail "$RUN/dev is still mounted after the stop"
grep -q "kov: INFO: driver unloaded." "$WORK/serve.log" || fail "no unload line in the log"
grep -qF "kov serve: loop device $held over $RUN/dev/data2 is still attached" "$WORK/serve.log" ||
  fail "the stop did not name the loop device still attached"
detach "$held"
grep -q "kov: INFO: kov driver loaded: " "$WORK/serve.log" || fail "no load line in the log"

# A block device of the machine as a disk (a loop device over an image with
# one partition): its partition's writes land in the image; a device in use
# elsewhere (the daemon holds it exclusively) is refused.
bimg=$WORK/blk.img
make_disk "$bimg" 16 2048 30720
attach bdev "$bimg"
DIR=$WORK/run2 DAEMON_LOG=$WORK/blk.log
start_daemon --disk "data=$img" --disk "db=$bdev"
grep -q "kov serve: disk db is host sdb: block device $bdev (direct I/O), 16 MiB, partitions db1=sdb1" "$WORK/blk.log" ||
  fail "the block device disk: $(grep 'disk db' "$WORK/blk.log")"
head -c 65536 /dev/urandom >"$WORK/p3"
dd if="$WORK/p3" of="$WORK/run2/dev/db1" bs=64k seek=2 oflag=direct conv=notrunc status=none || fail "write to dev/db1"
extract "$bimg" $((2048 + 256)) 128 "$WORK/got3"
cmp -s "$WORK/got3" "$WORK/p3" || fail "the write to dev/db1 is not in the block device's image"
"$KOV" serve --disk "x=$bdev" --dir "$WORK/run3" >"$WORK/busy.out" 2>&1 && fail "a block device served twice"
grep -q "Device or resource busy" "$WORK/busy.out" || fail "the second open of $bdev: $(cat "$WORK/busy.out")"
stop_daemon 60 TERM
[ "$DAEMON_STATUS" -eq 0 ] || fail "the block-device daemon exited $DAEMON_STATUS on SIGTERM"
detach "$bdev"
DIR=$RUN

# SIGKILL with a loop device attached, and with the ext4 over data1 frozen
# as a daemon killed inside a snapshot's freeze leaves it (FIFREEZE by a
# process that is gone; a writer waits): the next start thaws the file
# system, then cleans the rest, and names each piece.
DAEMON_LOG=$WORK/serve2.log
start_daemon --disk "data=$img"
loop=$("$KOV" attach --dir "$RUN" data2) || die "kov attach data2"
LOOPS+=("$loop")
floop=$("$KOV" attach --dir "$RUN" data1) || die "kov attach data1"
LOOPS+=("$floop")
mount_at "$floop" "$WORK/mnt"
fsfreeze -f "$WORK/mnt" || die "fsfreeze -f $WORK/mnt"
FROZEN+=("$WORK/mnt")
(echo after >"$WORK/mnt/after") 2>/dev/null &
WRITER=$!
sleep 0.5
kill -0 "$WRITER" 2>/dev/null || fail "a write to the frozen file system went through"
: >"$RUN/backing/kov1.0"
stop_daemon 60 KILL
[ -n "$(daemon_mounts)" ] || fail "a killed daemon left no mount (nothing to clean?)"
DAEMON_LOG=$WORK/serve3.log
start_daemon --disk "data=$img"
for _ in $(seq 200); do kill -0 "$WRITER" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$WRITER" 2>/dev/null; then
  fail "the file system at $WORK/mnt is still frozen 20 s after the next start"
  # Thawed here, or the writer and every unmount below would wait for ever.
  fsfreeze -u "$WORK/mnt"
fi
# The writer ends once thawed, with an I/O error or without one: the file
# system's device went with the killed daemon.
wait "$WRITER"
FROZEN=()
for what in "stale freeze of the file system at $WORK/mnt (on a loop device over $RUN/dev/) ended" \
  "stale loop device $loop over $RUN/dev/data2" "stale loop device $floop over $RUN/dev/data1 (mounted at $WORK/mnt)" \
  "stale FUSE mount at $RUN/dev" "stale backing file $RUN/backing/kov1.0 removed"; do
  grep -qF "kov serve: $what" "$WORK/serve3.log" || fail "the next start did not name: $what"
done
# Its loop device's file went with the killed daemon: only the unmount is left.
umount "$WORK/mnt" 2>/dev/null || umount -l "$WORK/mnt" || fail "umount $WORK/mnt"
LOOPS=()
[ -e "$RUN/backing/kov1.0" ] && fail "the stale backing file is still there"
cmp -s "$RUN/dev/data2" "$WORK/p2.img" || fail "dev/data2 after the restart differs from the image"
stop_daemon 60 INT
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS on SIGINT"
[ -n "$(daemon_mounts)" ] && fail "$RUN/dev is still mounted after the second stop"
finish
