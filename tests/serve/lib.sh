# Helpers for the daemon's system tests: a scratch folder, a daemon started
# and stopped with bounded waits, the machine's loop devices and mounts made
# by the test, and writers whose logs say what must be where. Everything the
# test set up is taken down in the EXIT trap, in reverse order, whatever
# failed.

KOV=${KOV:?KOV must name the kov binary}
export PATH=$PATH:/sbin:/usr/sbin
FAILS=0
WORK=
DIR=
DAEMON_PID=
DAEMON_LOG=
LOOPS=()
MOUNTS=()
FROZEN=()
BG_PIDS=()
NODES=()

fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}

# Stops the test at once (a step that the rest depends on failed).
die() {
  echo "FAIL: $*" >&2
  show_daemon_output
  exit 1
}

# The daemon's log and its own stderr (where a sanitizer reports), on a
# failure.
show_daemon_output() {
  [ -n "$WORK" ] || return 0
  [ -s "$DAEMON_LOG" ] && { echo "--- daemon log (last 40 lines)" >&2; tail -n 40 "$DAEMON_LOG" >&2; }
  [ -s "$WORK/daemon.out" ] && { echo "--- daemon stderr (last 60 lines)" >&2; tail -n 60 "$WORK/daemon.out" >&2; }
}

skip() {
  echo "SKIP: $*"
  exit 77
}

note() { echo "-- $*"; }

# alive PID: the process runs (a zombie waiting for its reaper does not).
alive() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "${st:0:1}" != Z ]
}

# need_system: root, /dev/fuse, a free loop device.
need_system() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (FUSE mounts, loop devices, mount)"
  [ -c /dev/fuse ] || skip "no /dev/fuse (the kernel's FUSE module is not loaded)"
  command -v losetup >/dev/null || skip "losetup is not installed (util-linux)"
  losetup -f >/dev/null 2>&1 || skip "no free loop device (loop module missing or all in use)"
}

# need_tools TOOL[:PACKAGE]...
need_tools() {
  local t
  for t in "$@"; do
    command -v "${t%%:*}" >/dev/null || skip "${t%%:*} is not installed (Debian: ${t#*:})"
  done
}

# need_kov SUBCOMMAND...: a piece of the command line the test drives. A
# missing one fails the test, naming it: it must not pass by being skipped.
need_kov() {
  local c
  for c in "$@"; do
    "$KOV" $c --help >/dev/null 2>&1 || die "waiting for 'kov $c' (not in this build yet)"
  done
}

setup_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/kov_serve_test.XXXXXX")
  DIR=$WORK/run
  DAEMON_LOG=$WORK/daemon.log
  trap cleanup EXIT
}

# Mount points at or under $DIR (the daemon's FUSE mount is one of them).
daemon_mounts() {
  [ -n "$DIR" ] || return 0
  awk -v d="$DIR" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo
}

# The FUSE connection of the mount at $1, to abort it when its server hangs.
fuse_abort() {
  local dev
  dev=$(mountpoint -d "$1" 2>/dev/null) || return 0
  [ -e "/sys/fs/fuse/connections/${dev#*:}/abort" ] && echo 1 >"/sys/fs/fuse/connections/${dev#*:}/abort"
}

cleanup() {
  local status=$? p m l
  # A freeze left by a failure would hold its writers and unmounts for ever.
  for m in "${FROZEN[@]}"; do fsfreeze -u "$m" 2>/dev/null; done
  for p in "${BG_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${BG_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    m=${MOUNTS[i]}
    mountpoint -q "$m" && { timeout 20 umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; }
  done
  for ((i = ${#LOOPS[@]} - 1; i >= 0; i--)); do
    l=${LOOPS[i]}
    losetup "$l" >/dev/null 2>&1 && losetup -d "$l" 2>/dev/null
  done
  for l in "${NODES[@]}"; do rm -f "$l"; done
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$DAEMON_PID" 2>/dev/null; then
      for m in $(daemon_mounts); do fuse_abort "$m"; done
      kill -KILL "$DAEMON_PID" 2>/dev/null
    fi
    wait "$DAEMON_PID" 2>/dev/null
  fi
  for m in $(daemon_mounts | sort -r); do
    fuse_abort "$m"
    fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$status"
}

# make_disk FILE SIZE_MIB [START_SECTOR SECTORS]...: a sparse image with an
# MBR naming the given partitions; one from sector 2048 to the end when none
# is given.
make_disk() {
  local file=$1 size=$2 table=
  shift 2
  [ $# -ge 2 ] || table='start=2048, type=83'
  while [ $# -ge 2 ]; do
    table+="start=$1, size=$2, type=83"$'\n'
    shift 2
  done
  rm -f "$file"
  truncate -s "${size}M" "$file"
  printf '%s\n' "$table" | sfdisk -q "$file" >/dev/null || die "sfdisk could not partition $file"
}

# extract IMAGE START_SECTOR SECTORS OUT: a range of an image as a file.
extract() {
  dd if="$1" of="$4" bs=512 skip="$2" count="$3" status=none
}

# start_daemon ARGS...: `kov serve --dir $DIR ARGS`, its log appended to
# $DAEMON_LOG; waits (bounded) until this start has said it is ready, with
# its files and control socket in place (a killed daemon's may be there
# before it).
start_daemon() {
  mkdir -p "$DIR"
  local from _
  from=$(($(stat -c %s "$DAEMON_LOG" 2>/dev/null || echo 0) + 1))
  "$KOV" serve --dir "$DIR" --log "$DAEMON_LOG" "$@" >>"$WORK/daemon.out" 2>&1 &
  DAEMON_PID=$!
  for _ in $(seq 300); do
    tail -c "+$from" "$DAEMON_LOG" 2>/dev/null | grep -q "^kov serve: ready$" && [ -S "$DIR/control" ] &&
      [ -n "$(daemon_mounts)" ] && return 0
    kill -0 "$DAEMON_PID" 2>/dev/null || die "kov serve exited at start: $(cat "$WORK/daemon.out")"
    sleep 0.1
  done
  die "kov serve did not come up within 30 s: $(cat "$WORK/daemon.out")"
}

# stop_daemon [SECONDS [SIGNAL]]: SIGTERM (or SIGNAL) and a bounded wait;
# sets DAEMON_STATUS. A daemon that does not end in time is a failure (then
# killed by cleanup).
stop_daemon() {
  local limit=${1:-60} sig=${2:-TERM} _
  kill "-$sig" "$DAEMON_PID" || die "no daemon to stop"
  for _ in $(seq $((limit * 10))); do
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$DAEMON_PID" 2>/dev/null; then
    die "kov serve did not end within ${limit} s of SIG$sig (hang)"
  fi
  wait "$DAEMON_PID"
  DAEMON_STATUS=$?
  DAEMON_PID=
}

# attach VAR FILE [losetup options]: a loop device over FILE, its name in VAR.
attach() {
  local var=$1 file=$2 l
  shift 2
  l=$(losetup -f --show "$@" "$file") || die "losetup $* $file failed"
  LOOPS+=("$l")
  printf -v "$var" %s "$l"
}

# mount_at DEV DIR [mount options]
mount_at() {
  local dev=$1 at=$2
  shift 2
  mkdir -p "$at"
  timeout 60 mount "$@" "$dev" "$at" || die "mount $* $dev $at failed"
  MOUNTS+=("$at")
}

unmount() {
  timeout 60 umount "$1" || fail "umount $1 failed"
}

# detach LOOP: a loop device that was just unmounted may still be open for
# a moment (a closing reader), so a busy one is retried, bounded.
detach() {
  local _ gone=
  for _ in $(seq 50); do
    losetup -d "$1" 2>/dev/null && { gone=1; break; }
    sleep 0.1
  done
  [ -n "$gone" ] || losetup -d "$1" || { fail "losetup -d $1 failed"; return; }
  forget LOOPS "$1"
}

# forget ARRAY VALUE: VALUE (a loop device detached, a background process
# waited for) is no longer the cleanup's to undo: its name or pid may be
# another's by then.
forget() {
  local -n list=$1
  local i
  for i in "${!list[@]}"; do [ "${list[i]}" = "$2" ] && unset 'list[i]'; done
  list=("${list[@]}")
}

# snapshot_start DISK: `kov snapshot start`, bounded; sets SNAP_ID and
# REPLICA (the replica's file under $DIR/dev).
snapshot_start() {
  local out
  out=$(timeout 120 "$KOV" snapshot start "$1" --dir "$DIR" 2>"$WORK/snapshot.err") ||
    die "kov snapshot start $1 failed: $out $(cat "$WORK/snapshot.err")"
  # The id alone on stdout.
  SNAP_ID=$(grep -o '^[0-9]\+$' <<<"$out" | head -n 1)
  [ -n "$SNAP_ID" ] || die "kov snapshot start printed no id: $out $(cat "$WORK/snapshot.err")"
  REPLICA=$DIR/dev/kov$SNAP_ID
  [ -e "$REPLICA" ] || die "no replica file $REPLICA after the start: $(cat "$WORK/snapshot.err")"
}

snapshot_stop() {
  local out
  out=$(timeout 120 "$KOV" snapshot stop "$1" --dir "$DIR" 2>&1) || fail "kov snapshot stop $1 failed: $out"
}

# --- Writers. Each runs until $WORK/stop exists and logs what it made
# durable only after the fsync or commit returned.

# file_writer FOLDER LOG: files of random sizes, each written and fsync'ed,
# then "name sha256" appended to LOG.
file_writer() {
  local dir=$1 log=$2 i=0 size tmp=$WORK/writer.tmp.$BASHPID
  mkdir -p "$dir"
  while [ ! -e "$WORK/stop" ]; do
    size=$(((RANDOM % 48 + 1) * 4096 + RANDOM % 4096))
    head -c "$size" /dev/urandom >"$tmp"
    dd if="$tmp" of="$dir/f$i" bs=64k conv=fsync status=none 2>/dev/null || { echo "ERROR f$i" >>"$log"; return 1; }
    echo "f$i $(sha256sum <"$tmp" | cut -d' ' -f1)" >>"$log"
    i=$((i + 1))
  done
}

# sqlite_writer DB LOG: transactions of three rows each (txn, row); the
# transaction's number appended to LOG after its commit returned.
sqlite_writer() {
  local db=$1 log=$2 n=0
  sqlite3 "$db" "PRAGMA journal_mode=DELETE; CREATE TABLE IF NOT EXISTS t(txn INTEGER, row INTEGER, payload BLOB, PRIMARY KEY(txn, row));" >/dev/null ||
    { echo "ERROR create" >>"$log"; return 1; }
  while [ ! -e "$WORK/stop" ]; do
    n=$((n + 1))
    sqlite3 "$db" "PRAGMA synchronous=FULL; BEGIN; INSERT INTO t VALUES($n, 0, randomblob(2000)); INSERT INTO t VALUES($n, 1, randomblob(5000)); INSERT INTO t VALUES($n, 2, randomblob(300)); COMMIT;" \
      >/dev/null 2>&1 || { echo "ERROR txn $n" >>"$log"; return 1; }
    echo "$n" >>"$log"
  done
}

# fio_writer FILE LOG: rounds of 4 KiB random direct writes over a 16 MiB
# file, each round read back and checked by fio itself (crc32c in every
# block); "ok N" or "FAIL N" per round.
fio_writer() {
  local file=$1 log=$2 r=0
  while [ ! -e "$WORK/stop" ]; do
    r=$((r + 1))
    if fio --name=busy --filename="$file" --size=16M --rw=randwrite --bs=4k --direct=1 --ioengine=psync \
      --randrepeat=0 --verify=crc32c --do_verify=1 --verify_state_save=0 --fsync=64 --output="$WORK/fio.$r.out" \
      >/dev/null 2>&1; then
      echo "ok $r" >>"$log"
    else
      echo "FAIL $r" >>"$log"
    fi
  done
}

# start_writers ROOT: the three writers on a mounted file system.
start_writers() {
  : >"$WORK/files.log"
  : >"$WORK/sqlite.log"
  : >"$WORK/fio.log"
  rm -f "$WORK/stop"
  file_writer "$1/files" "$WORK/files.log" &
  BG_PIDS+=($!)
  sqlite_writer "$1/db.sqlite" "$WORK/sqlite.log" &
  BG_PIDS+=($!)
  fio_writer "$1/fio.dat" "$WORK/fio.log" &
  BG_PIDS+=($!)
}

# stop_writers [SECONDS]: asks them to end and waits, bounded; a writer that
# does not end is a failure (a hang below it).
stop_writers() {
  local limit=${1:-120} p _
  touch "$WORK/stop"
  for p in "${BG_PIDS[@]}"; do
    for _ in $(seq $((limit * 10))); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$p" 2>/dev/null && fail "a writer (pid $p) did not end within ${limit} s"
    wait "$p" 2>/dev/null
  done
  BG_PIDS=()
}

# wait_for_lines LOG N SECONDS: until LOG has N lines (writers making progress).
wait_for_lines() {
  local _
  for _ in $(seq $(($3 * 10))); do
    [ "$(grep -vc ERROR "$1")" -ge "$2" ] && return 0
    grep -q ERROR "$1" && die "writer error: $(grep ERROR "$1")"
    sleep 0.1
  done
  die "$1 has fewer than $2 entries after $3 s"
}

# check_files ROOT LOG [LINES]: every file of the first LINES lines of LOG
# (all when omitted) is under ROOT/files with its logged contents.
check_files() {
  local root=$1 log=$2 lines=${3:-} name sum got bad=0 count=0
  while read -r name sum; do
    [ "$name" = ERROR ] && continue
    count=$((count + 1))
    if [ ! -f "$root/files/$name" ]; then
      bad=$((bad + 1))
      [ $bad -le 5 ] && fail "$root/files/$name is missing"
      continue
    fi
    got=$(sha256sum <"$root/files/$name" | cut -d' ' -f1)
    if [ "$got" != "$sum" ]; then
      bad=$((bad + 1))
      [ $bad -le 5 ] && fail "$root/files/$name differs from what was written"
    fi
  done < <(if [ -n "$lines" ]; then head -n "$lines" "$log"; else cat "$log"; fi)
  [ $bad -eq 0 ] || fail "$bad of $count logged files missing or wrong under $root"
  [ $count -gt 0 ] || fail "no logged file was checked under $root"
  note "$count files checked under $root"
}

# check_sqlite DB LOG [LINES]: the database (copied with its journal, so a
# hot journal is rolled back as after a crash) passes integrity_check, has
# every transaction of the first LINES lines of LOG, and no torn one.
check_sqlite() {
  local db=$1 log=$2 lines=${3:-} copy=$WORK/sqlite.check.$RANDOM want got
  mkdir -p "$copy"
  cp "$db" "$copy/db.sqlite" || { fail "cannot copy $db"; return; }
  [ -f "$db-journal" ] && cp "$db-journal" "$copy/db.sqlite-journal"
  got=$(sqlite3 "$copy/db.sqlite" "PRAGMA integrity_check;" 2>&1)
  [ "$got" = ok ] || fail "integrity_check of $db: $got"
  got=$(sqlite3 "$copy/db.sqlite" "SELECT count(*) FROM (SELECT txn FROM t GROUP BY txn HAVING count(*) != 3);" 2>&1)
  [ "$got" = 0 ] || fail "$db has $got torn transactions"
  want=$(if [ -n "$lines" ]; then head -n "$lines" "$log"; else cat "$log"; fi | grep -v ERROR | tail -n 1)
  [ -n "$want" ] || { fail "no committed transaction logged for $db"; return; }
  got=$(sqlite3 "$copy/db.sqlite" "SELECT count(DISTINCT txn) FROM t WHERE txn <= $want;" 2>&1)
  [ "$got" = "$want" ] || fail "$db holds $got of the $want transactions committed before (expected all)"
  note "sqlite $db: integrity ok, transactions 1..$want present"
}

finish() {
  if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed" >&2
    show_daemon_output
    exit 1
  fi
  echo "all checks passed"
}
