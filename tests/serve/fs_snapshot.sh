#!/usr/bin/env bash
# A real file system (ext4 or xfs, made and mounted by the machine's kernel on
# a loop device over a daemon disk) snapshotted while three writers are busy:
# files written and fsync'ed, SQLite transactions, fio random writes that
# check themselves. The replica must check clean and hold everything made
# durable before the start, nothing begun after it, and stay the same while
# the origin goes on changing; after the stop the origin holds everything
# the writers wrote.
#
# Usage: fs_snapshot.sh ext4|xfs (ext4_snapshot_test.sh, xfs_snapshot_test.sh)
#   ext4: the loop device is over the partition's file (dev/data1).
#   xfs:  the loop device is over the whole disk's file (dev/data) with its
#         partitions (losetup -P), the file system on its first partition.
set -uo pipefail
FS=${1:?usage: fs_snapshot.sh ext4|xfs}
source "$(dirname "$0")/lib.sh"

need_system
case $FS in
  ext4) need_tools mkfs.ext4:e2fsprogs e2fsck:e2fsprogs ;;
  xfs) need_tools mkfs.xfs:xfsprogs xfs_repair:xfsprogs ;;
  *) die "unknown file system $FS" ;;
esac
need_tools sfdisk:fdisk sqlite3:sqlite3 fio:fio sha256sum:coreutils fusermount3:fuse3
need_kov serve "snapshot start" "snapshot stop"
setup_work

img=$WORK/data.img
make_disk "$img" 400
start_daemon --disk "data=$img"
[ -e "$DIR/dev/data" ] && [ -e "$DIR/dev/data1" ] || die "the daemon shows no dev/data and dev/data1: $(ls -l "$DIR/dev")"

if [ "$FS" = ext4 ]; then
  attach loop "$DIR/dev/data1" --direct-io=on
  fsdev=$loop
  mkfs.ext4 -q -F "$fsdev" || die "mkfs.ext4 failed"
else
  attach loop "$DIR/dev/data" --direct-io=on -P
  fsdev=${loop}p1
  # Without udev the partition's node is made from what sysfs says.
  part=/sys/block/${loop#/dev/}/${loop#/dev/}p1
  for _ in $(seq 20); do [ -b "$fsdev" ] || [ -e "$part/dev" ] && break; sleep 0.1; done
  # Some kernels scan the table only when asked again.
  [ -e "$part/dev" ] || partx -a "$loop" 2>/dev/null
  if [ ! -b "$fsdev" ] && [ -e "$part/dev" ]; then
    IFS=: read -r pmaj pmin <"$part/dev"
    mknod "$fsdev" b "$pmaj" "$pmin" && NODES+=("$fsdev")
  fi
  [ -b "$fsdev" ] || die "no partition device $fsdev on the loop over the whole disk"
  mkfs.xfs -q -f "$fsdev" || die "mkfs.xfs failed"
fi
mnt=$WORK/mnt
mount_at "$fsdev" "$mnt"

# A fixed set of files made before the writers start: a tree, odd sizes,
# an empty file.
mkdir -p "$mnt/tree/deep/er"
head -c 3000000 /dev/urandom >"$mnt/tree/random.bin"
head -c 70001 /dev/urandom >"$mnt/tree/deep/er/odd.bin"
seq 1 20000 >"$mnt/tree/numbers.txt"
: >"$mnt/tree/empty"
sync -f "$mnt"
(cd "$mnt/tree" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$WORK/tree.sums"

start_writers "$mnt"
wait_for_lines "$WORK/files.log" 20 60
wait_for_lines "$WORK/sqlite.log" 20 60

# What was durable before the start: the logged lines counted just before.
files_before=$(wc -l <"$WORK/files.log")
sqlite_before=$(wc -l <"$WORK/sqlite.log")
t0=$(date +%s.%N)
snapshot_start data1
t1=$(date +%s.%N)
note "snapshot $SNAP_ID started in $(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }") s with writers busy; replica $REPLICA"
# What began only after the start returned must not be in the replica.
files_after=$(wc -l <"$WORK/files.log")
wait_for_lines "$WORK/files.log" $((files_after + 5)) 60
wait_for_lines "$WORK/sqlite.log" $((sqlite_before + 20)) 60

# The replica as a file: the file system's checker (read-only).
sum1=$(sha256sum <"$REPLICA" | cut -d' ' -f1)
if [ "$FS" = ext4 ]; then
  e2fsck -fn "$REPLICA" >"$WORK/fsck.out" 2>&1 || fail "e2fsck -fn of the replica: $(tail -n 20 "$WORK/fsck.out")"
  ro_opts=ro,noload
else
  # A frozen xfs has its metadata in place but its log is not marked
  # clean (only an unmount does that), and xfs_repair -n refuses a log it
  # would have to replay. So the check runs on a copy whose log was
  # replayed by a mount, as after a crash.
  cp --sparse=always "$REPLICA" "$WORK/replica.xfs" || die "cannot copy the replica"
  attach cloop "$WORK/replica.xfs"
  mount_at "$cloop" "$WORK/replay" -o nouuid
  unmount "$WORK/replay"
  xfs_repair -n "$cloop" >"$WORK/fsck.out" 2>&1 || fail "xfs_repair -n of the replica (status $?): $(head -n 30 "$WORK/fsck.out")"
  detach "$cloop"
  rm -f "$WORK/replica.xfs"
  attach rloop "$REPLICA" -r
  ro_opts=ro,norecovery,nouuid
fi

# The replica mounted read-only through a read-only loop device.
[ "$FS" = ext4 ] && attach rloop "$REPLICA" -r
rmnt=$WORK/replica
mount_at "$rloop" "$rmnt" -o "$ro_opts"
(cd "$rmnt/tree" && sha256sum -c --quiet "$WORK/tree.sums") >"$WORK/tree.check" 2>&1 ||
  fail "the files made before the writers differ in the replica: $(head -n 5 "$WORK/tree.check")"
check_files "$rmnt" "$WORK/files.log" "$files_before"
# Files whose write began after the start returned are not in the replica.
late=0
while read -r name _; do
  [ -e "$rmnt/files/$name" ] && late=$((late + 1))
done < <(tail -n +"$((files_after + 2))" "$WORK/files.log")
[ $late -eq 0 ] || fail "$late files written after the start returned are in the replica"
check_sqlite "$rmnt/db.sqlite" "$WORK/sqlite.log" "$sqlite_before"
unmount "$rmnt"
detach "$rloop"

# The replica did not change while the origin went on being written.
sum2=$(sha256sum <"$REPLICA" | cut -d' ' -f1)
[ "$sum1" = "$sum2" ] || fail "the replica changed while the origin was written"

stop_writers
snapshot_stop "$SNAP_ID"
[ -e "$REPLICA" ] && fail "the replica file is still there after the stop"

# The origin: everything the writers logged, fio's own checks of every round.
check_files "$mnt" "$WORK/files.log"
check_sqlite "$mnt/db.sqlite" "$WORK/sqlite.log"
rounds=$(grep -c '^ok' "$WORK/fio.log")
grep -q FAIL "$WORK/fio.log" && fail "fio found wrong data on the origin: $(grep FAIL "$WORK/fio.log" | head -n 3)"
[ "$rounds" -gt 0 ] || fail "no fio round completed"
note "fio: $rounds rounds written and verified"
(cd "$mnt/tree" && sha256sum -c --quiet "$WORK/tree.sums") >/dev/null 2>&1 || fail "the fixed files changed on the origin"

unmount "$mnt"
if [ "$FS" = ext4 ]; then
  e2fsck -fn "$fsdev" >"$WORK/fsck.out" 2>&1 || fail "e2fsck -fn of the origin after the stop: $(tail -n 20 "$WORK/fsck.out")"
else
  xfs_repair -n "$fsdev" >"$WORK/fsck.out" 2>&1 || fail "xfs_repair -n of the origin after the stop: $(tail -n 20 "$WORK/fsck.out")"
fi
detach "$loop"
stop_daemon 60
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS after SIGTERM"
finish
