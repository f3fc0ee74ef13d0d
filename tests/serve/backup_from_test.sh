#!/usr/bin/env bash
# Snapshots and backups of a mounted ext4 on a daemon's disk, from other
# processes through the control socket: `kov snapshot start|list|status|stop`,
# a full and an incremental `kov backup --from` with writers busy, each image
# compared byte for byte with the replica it was read from while that
# snapshot still lives (--hold-until), and an incremental after a daemon
# restart, which is made in full and says why.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_system
need_tools mkfs.ext4:e2fsprogs sfdisk:fdisk fio:fio
setup_work
RUN=$DIR
MNT=$WORK/mnt
LOOP=
WRITER=
BACKUP=

mount_data1() {
  LOOP=$("$KOV" attach --dir "$RUN" data1) || die "kov attach data1"
  LOOPS+=("$LOOP")
  mount_at "$LOOP" "$MNT"
}

unmount_data1() {
  unmount "$MNT"
  detach "$LOOP"
  LOOP=
}

start_writer() {
  fio --name=w --directory="$MNT" --filename=busy.dat --size=8M --rw=randwrite --bs=4k --direct=1 \
    --ioengine=psync --time_based --runtime=300 --rate_iops=300 >"$WORK/fio.out" 2>&1 &
  WRITER=$!
  BG_PIDS+=("$WRITER")
  sleep 1
}

stop_writer() {
  kill "$WRITER" 2>/dev/null
  wait "$WRITER" 2>/dev/null
  forget BG_PIDS "$WRITER"
  WRITER=
}

# held_backup NAME ARGS...: `kov backup --from data1` that waits, once its
# image is written, until the image has been compared with its replica.
held_backup() {
  local name=$1
  shift
  "$KOV" backup --from data1 --dir "$RUN" --out "$WORK/$name.img" --hold-until "$WORK/$name.go" --json \
    --quiet "$@" >"$WORK/$name.json" 2>"$WORK/$name.err" &
  BACKUP=$!
  BG_PIDS+=("$BACKUP")
  local id=
  for _ in $(seq 1200); do
    id=$(sed -n 's/^kov: held: snapshot \([0-9]*\),.*/\1/p' "$WORK/$name.err")
    [ -n "$id" ] && break
    kill -0 "$BACKUP" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$id" ]; then
    fail "$name: the backup did not reach its hold: $(cat "$WORK/$name.err")"
  else
    [ -e "$RUN/dev/kov$id" ] || fail "$name: no replica file $RUN/dev/kov$id"
    cmp "$WORK/$name.img.partial" "$RUN/dev/kov$id" >"$WORK/$name.cmp" 2>&1 ||
      fail "$name: the image differs from the replica it was read from: $(cat "$WORK/$name.cmp")"
    COMPARED=$((COMPARED + 1))
  fi
  touch "$WORK/$name.go"
  wait "$BACKUP"
  local st=$?
  forget BG_PIDS "$BACKUP"
  BACKUP=
  [ "$st" -eq 0 ] || fail "$name: kov backup exited $st: $(cat "$WORK/$name.err")"
  [ -e "$WORK/$name.img" ] || fail "$name: no image"
  [ -e "$WORK/$name.img.kovchain" ] || fail "$name: no chain file"
}
COMPARED=0

img=$WORK/disk.img
make_disk "$img" 96 2048 131072 133120 61440
start_daemon --disk "data=$img"
loop=$("$KOV" attach --dir "$RUN" data1) || die "kov attach data1"
LOOPS+=("$loop")
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$loop" >/dev/null 2>&1 || fail "mkfs.ext4"
detach "$loop"
mount_data1
seq 1 100000 >"$MNT/numbers" && sync

# Snapshots kept by the daemon.
id=$("$KOV" snapshot start data1 --threads 2 --dir "$RUN" 2>"$WORK/start.err") ||
  fail "kov snapshot start: $(cat "$WORK/start.err")"
[ -e "$RUN/dev/kov$id" ] || fail "kov snapshot start returned before $RUN/dev/kov$id exists"
"$KOV" snapshot list --dir "$RUN" >"$WORK/list" || fail "kov snapshot list"
grep -qE "^$id +data1 +/dev/sda1 +daemon" "$WORK/list" || fail "the list does not show snapshot $id: $(cat "$WORK/list")"
"$KOV" snapshot list --json --dir "$RUN" | grep -q "\"replica_file\": \"$RUN/dev/kov$id\"" ||
  fail "the JSON list does not name the replica"
"$KOV" snapshot status "$id" --dir "$RUN" >"$WORK/status" || fail "kov snapshot status"
grep -q "data1 (/dev/sda1)" "$WORK/status" || fail "status: $(cat "$WORK/status")"
ls "$RUN/backing/" | grep -q "kov_backing.$id" || fail "no backing file of snapshot $id in $RUN/backing"
"$KOV" snapshot stop "$id" --dir "$RUN" || fail "kov snapshot stop"
[ -e "$RUN/dev/kov$id" ] && fail "the replica file is still there after the stop"
[ -z "$(ls "$RUN/backing/")" ] || fail "backing files left: $(ls "$RUN/backing/")"
"$KOV" snapshot start data2 --dir "$RUN" >/dev/null 2>"$WORK/unmounted" && fail "a snapshot of unmounted data2 was taken"
grep -q "has no mounted file system" "$WORK/unmounted" || fail "unmounted data2: $(cat "$WORK/unmounted")"
"$KOV" snapshot list --dir "$WORK/none" 2>"$WORK/nodaemon" && fail "kov snapshot list without a daemon succeeded"
grep -q "no kov daemon at $WORK/none/control" "$WORK/nodaemon" || fail "no daemon: $(cat "$WORK/nodaemon")"

# --backing-dir: a folder of another file system is taken; one on the file
# system over the daemon's own data1 is refused (its backing writes would
# pass through the snapshot they keep), and nothing is started or left.
mkdir -p "$WORK/bk" "$MNT/bk"
id=$("$KOV" snapshot start data1 --backing-dir "$WORK/bk" --dir "$RUN" 2>"$WORK/bk.err") ||
  fail "kov snapshot start --backing-dir $WORK/bk: $(cat "$WORK/bk.err")"
ls "$WORK/bk" | grep -q "kov_backing.$id" || fail "no backing file of snapshot $id in $WORK/bk"
"$KOV" snapshot stop "$id" --dir "$RUN" || fail "kov snapshot stop $id"
"$KOV" snapshot start data1 --backing-dir "$MNT/bk" --dir "$RUN" >"$WORK/served.out" 2>"$WORK/served.err"
st=$?
[ "$st" -eq 1 ] || fail "a backing folder on the daemon's own disk: exit $st, not 1 ($(cat "$WORK/served.out"))"
grep -qF "backing folder '$MNT/bk' is on a file system of the daemon's own disks (a loop device over $RUN/dev/)" \
  "$WORK/served.err" || fail "the refusal of $MNT/bk: $(cat "$WORK/served.err")"
[ -z "$(ls -A "$MNT/bk")" ] || fail "backing files made in $MNT/bk: $(ls "$MNT/bk")"
"$KOV" snapshot list --json --dir "$RUN" | grep -q '"id"' && fail "a snapshot runs after the refusal"

# Full and incremental backups while fio writes.
start_writer
held_backup full
grep -q '"incremental": false' "$WORK/full.json" || fail "full: $(cat "$WORK/full.json")"
sleep 1
held_backup incr --incremental-from "$WORK/full.img"
grep -q '"incremental": true' "$WORK/incr.json" || fail "incr was not incremental: $(cat "$WORK/incr.json")"
stop_writer
grep -q "err= 0" "$WORK/fio.out" || fail "fio reported errors: $(cat "$WORK/fio.out")"

# After a restart the daemon has no change records of incr.img.
unmount_data1
stop_daemon 60
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS on SIGTERM"
start_daemon --disk "data=$img"
mount_data1
held_backup after --incremental-from "$WORK/incr.img"
grep -q '"incremental": false' "$WORK/after.json" || fail "after the restart: $(cat "$WORK/after.json")"
grep -q "the daemon has restarted since" "$WORK/after.json" || fail "no reason given: $(cat "$WORK/after.json")"
unmount_data1
stop_daemon 60
[ "$DAEMON_STATUS" -eq 0 ] || fail "kov serve exited $DAEMON_STATUS on SIGTERM"
[ "$COMPARED" -eq 3 ] || fail "$COMPARED of 3 images compared with their replicas"
finish
