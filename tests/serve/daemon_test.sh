#!/usr/bin/env bash
# kov serve on an image file with an MBR and two partitions: direct I/O
# through the partitions' files lands in the image at the right place, ext4
# on a loop device over a partition's file checks clean, a second daemon on
# the same folder is refused, SIGTERM ends it with status 0 and nothing
# mounted, and a SIGKILLed daemon's leftovers (a machine file system it
# left frozen among them) are cleaned and named by the next start.
set -uo pipefail
source "$(dirname "$0")/../tools/lib.sh"
export PATH=$PATH:/sbin:/usr/sbin

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (FUSE mount, loop devices)"
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v losetup >/dev/null || skip "no losetup"
losetup -f >/dev/null 2>&1 || skip "no free loop device"
for tool in mkfs.ext4 e2fsck; do command -v "$tool" >/dev/null || skip "$tool is not installed (e2fsprogs)"; done
command -v fsfreeze >/dev/null || skip "fsfreeze is not installed (util-linux)"

RUN=$WORK/run
DAEMON=
LOOPS=()
FROZEN=
WRITER=
cleanup() {
  # A freeze left over by a failure would hold the writer and the unmount.
  [ -n "$FROZEN" ] && fsfreeze -u "$FROZEN" 2>/dev/null
  [ -n "$WRITER" ] && wait "$WRITER" 2>/dev/null
  [ -n "$DAEMON" ] && kill -KILL "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null
  umount "$WORK/mnt" 2>/dev/null
  for l in "${LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done
  umount -l "$RUN/dev" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_daemon LOG: kov serve in the background; waits (10 s at most) for
# its files.
start_daemon() {
  "$KOV" serve --disk "data=$img" --dir "$RUN" --log "$1" 2>>"$WORK/stderr" &
  DAEMON=$!
  for _ in $(seq 200); do
    [ -e "$RUN/dev/data2" ] && grep -q "kov serve: ready" "$1" 2>/dev/null && return 0
    kill -0 "$DAEMON" 2>/dev/null || break
    sleep 0.05
  done
  fail "kov serve did not come up: $(cat "$1" "$WORK/stderr" 2>/dev/null)"
  exit 1
}

# stop_daemon SIGNAL: the daemon's exit status.
stop_daemon() {
  kill "-$1" "$DAEMON"
  wait "$DAEMON"
  local st=$?
  DAEMON=
  return $st
}

# 64 MiB: partition 1 at 1 MiB (24 MiB), partition 2 after it (32 MiB).
img=$WORK/disk.img
make_image "$img" 64 2048 49152 51200 65536
fill "$img" 51200 65536
start_daemon "$WORK/serve.log"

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
grep -q "another kov serve (pid $DAEMON) is serving $RUN" "$WORK/second.out" ||
  fail "the second daemon's refusal: $(cat "$WORK/second.out")"

# ext4 on a loop device over dev/data1.
loop=$("$KOV" attach --dir "$RUN" data1) || fail "kov attach data1"
LOOPS+=("$loop")
[ "$(cat "/sys/block/${loop#/dev/}/loop/dio" 2>/dev/null)" = 1 ] || fail "$loop does not use direct I/O"
[ "$("$KOV" attach --dir "$RUN" data1)" = "$loop" ] || fail "a second kov attach did not name $loop"
mkfs.ext4 -q -F "$loop" >/dev/null 2>&1 || fail "mkfs.ext4 on $loop"
mkdir -p "$WORK/mnt"
mount "$loop" "$WORK/mnt" || fail "mount $loop"
cp "$WORK/pat" "$WORK/mnt/pat"
seq 1 200000 >"$WORK/mnt/numbers"
mkdir -p "$WORK/mnt/d/e" && echo hello >"$WORK/mnt/d/e/hello"
umount "$WORK/mnt" || fail "umount"
e2fsck -fn "$loop" >"$WORK/fsck" 2>&1 || fail "e2fsck of $loop: $(cat "$WORK/fsck")"
"$KOV" attach --dir "$RUN" --detach data1 >/dev/null || fail "kov attach --detach data1"
LOOPS=()
extract "$img" 2048 49152 "$WORK/p1.img"
e2fsck -fn "$WORK/p1.img" >"$WORK/fsck" 2>&1 || fail "e2fsck of partition 1 of the image: $(cat "$WORK/fsck")"

# SIGTERM with a loop device still over dev/data2: status 0, nothing left
# mounted, the loop device named, the driver unloaded.
held=$("$KOV" attach --dir "$RUN" data2) || fail "kov attach data2"
LOOPS+=("$held")
stop_daemon TERM
st=$?
[ "$st" -eq 0 ] || fail "kov serve exited $st on SIGTERM"
grep -q " $RUN/dev " /proc/self/mountinfo && fail "$RUN/dev is still mounted after the stop"
grep -q "kov: INFO: driver unloaded." "$WORK/serve.log" || fail "no unload line in the log"
grep -qF "kov serve: loop device $held over $RUN/dev/data2 is still attached" "$WORK/serve.log" ||
  fail "the stop did not name the loop device still attached"
losetup -d "$held"
LOOPS=()
grep -q "kov: INFO: kov driver loaded: " "$WORK/serve.log" || fail "no load line in the log"

# A block device of the machine as a disk (a loop device over an image with
# one partition): its partition's writes land in the image; a device in use
# elsewhere (the daemon holds it exclusively) is refused.
bimg=$WORK/blk.img
make_image "$bimg" 16 2048 30720
bdev=$(losetup --find --show "$bimg") || fail "losetup of the block-device image"
LOOPS+=("$bdev")
"$KOV" serve --disk "data=$img" --disk "db=$bdev" --dir "$WORK/run2" --log "$WORK/blk.log" 2>>"$WORK/stderr" &
bpid=$!
for _ in $(seq 200); do grep -q "kov serve: ready" "$WORK/blk.log" 2>/dev/null && break; sleep 0.05; done
grep -q "kov serve: disk db is host sdb: block device $bdev (direct I/O), 16 MiB, partitions db1=sdb1" "$WORK/blk.log" ||
  fail "the block device disk: $(grep 'disk db' "$WORK/blk.log")"
head -c 65536 /dev/urandom >"$WORK/p3"
dd if="$WORK/p3" of="$WORK/run2/dev/db1" bs=64k seek=2 oflag=direct conv=notrunc status=none || fail "write to dev/db1"
extract "$bimg" $((2048 + 256)) 128 "$WORK/got3"
cmp -s "$WORK/got3" "$WORK/p3" || fail "the write to dev/db1 is not in the block device's image"
"$KOV" serve --disk "x=$bdev" --dir "$WORK/run3" >"$WORK/busy.out" 2>&1 && fail "a block device served twice"
grep -q "Device or resource busy" "$WORK/busy.out" || fail "the second open of $bdev: $(cat "$WORK/busy.out")"
kill -TERM "$bpid"
wait "$bpid" || fail "the block-device daemon's exit status"
losetup -d "$bdev"
LOOPS=()

# SIGKILL with a loop device attached, and with the ext4 over data1 frozen
# as a daemon killed inside a snapshot's freeze leaves it (FIFREEZE by a
# process that is gone; a writer waits): the next start thaws the file
# system, then cleans the rest, and names each piece.
start_daemon "$WORK/serve2.log"
loop=$("$KOV" attach --dir "$RUN" data2) || fail "kov attach data2"
LOOPS+=("$loop")
floop=$("$KOV" attach --dir "$RUN" data1) || fail "kov attach data1"
LOOPS+=("$floop")
mount "$floop" "$WORK/mnt" || fail "mount $floop"
fsfreeze -f "$WORK/mnt" || fail "fsfreeze -f $WORK/mnt"
FROZEN=$WORK/mnt
(echo after >"$WORK/mnt/after") 2>/dev/null &
WRITER=$!
sleep 0.5
kill -0 "$WRITER" 2>/dev/null || fail "a write to the frozen file system went through"
: >"$RUN/backing/kov1.0"
stop_daemon KILL
grep -q " $RUN/dev " /proc/self/mountinfo || fail "a killed daemon left no mount (nothing to clean?)"
start_daemon "$WORK/serve3.log"
for _ in $(seq 200); do kill -0 "$WRITER" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$WRITER" 2>/dev/null; then
  fail "the file system at $WORK/mnt is still frozen 20 s after the next start"
  # Thawed here, or the writer and every unmount below would wait for ever.
  fsfreeze -u "$WORK/mnt"
fi
# The writer ends once thawed, with an I/O error or without one: the file
# system's device went with the killed daemon.
wait "$WRITER"
FROZEN=
WRITER=
for what in "stale freeze of the file system at $WORK/mnt (on a loop device over $RUN/dev/) ended" \
  "stale loop device $loop over $RUN/dev/data2" "stale loop device $floop over $RUN/dev/data1 (mounted at $WORK/mnt)" \
  "stale FUSE mount at $RUN/dev" "stale backing file $RUN/backing/kov1.0 removed"; do
  grep -qF "kov serve: $what" "$WORK/serve3.log" || fail "the next start did not name: $what"
done
# Its loop device's file went with the killed daemon: only the unmount is left.
umount "$WORK/mnt" 2>/dev/null || umount -l "$WORK/mnt" || fail "umount $WORK/mnt"
[ -e "$RUN/backing/kov1.0" ] && fail "the stale backing file is still there"
cmp -s "$RUN/dev/data2" "$WORK/p2.img" || fail "dev/data2 after the restart differs from the image"
stop_daemon INT
st=$?
[ "$st" -eq 0 ] || fail "kov serve exited $st on SIGINT"
grep -q " $RUN/dev " /proc/self/mountinfo && fail "$RUN/dev is still mounted after the second stop"
finish
