#!/usr/bin/env bash
# Bad input to `kov backup`: a clear message naming the value, exit status 2
# for a bad command line and 1 for bad files, and nothing changed: the image,
# the output, the backing folder. Then the two ways a snapshot runs out of
# backing room: the quota, and (as root, on a small tmpfs) a full folder.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

# kov's scratch folders go here; none may be left.
export TMPDIR=$WORK/tmp
mkdir "$TMPDIR"

img=$WORK/disk.raw
make_image "$img" 16 2048 16384 18432 8192
fill "$img" 2048 16384
cp "$img" "$WORK/disk.orig"
ln -s disk.raw "$WORK/link.raw"
ln "$img" "$WORK/hard.raw"
mkdir "$WORK/backing" "$WORK/ro"
echo "old backup" >"$WORK/keep.img"
echo x >"$WORK/notadir"
make_image "$WORK/nombr.raw" 4
truncate -s 1000 "$WORK/odd.raw"

# args | status | message (a fixed string the error must contain)
cases=(
  "--image $WORK/none.raw --out $WORK/o.img|1|kov: --image: cannot open '$WORK/none.raw': No such file or directory"
  "--image $WORK --out $WORK/o.img|1|kov: --image: '$WORK' is not a regular file"
  "--image $WORK/odd.raw --out $WORK/o.img|1|has 1000 bytes; a disk image is a non-empty multiple of 512 bytes"
  "--image $img --partition 3 --out $WORK/o.img|1|kov: --partition: '$img' has no partition 3 (partitions: 1, 2)"
  "--image $WORK/nombr.raw --partition 1 --out $WORK/o.img|1|has no partition 1 (no MBR partition table)"
  "--image $img --partition 0 --out $WORK/o.img|2|kov: --partition: invalid value '0' (expected 1 to 8192)"
  "--image $img --out $img|1|kov: --out: '$img' is the image being backed up"
  "--image $img --out $WORK/link.raw|1|kov: --out: '$WORK/link.raw' is the image being backed up"
  "--image $img --out $WORK/hard.raw|1|kov: --out: '$WORK/hard.raw' is the image being backed up"
  "--image $img --out $img --cycles 2|1|kov: --out: '$img.1' is the image being backed up"
  "--image $img --out $WORK/backing|1|kov: --out: '$WORK/backing' is a folder"
  "--image $img --out $WORK/nodir/o.img|1|kov: --out: cannot write to folder '$WORK/nodir/'"
  "--image $img --out $WORK/o.img --backing-dir $WORK/nodir|1|kov: --backing-dir: cannot use '$WORK/nodir': No such file or directory"
  "--image $img --out $WORK/o.img --backing-dir $WORK/notadir|1|kov: --backing-dir: '$WORK/notadir' is not a folder"
  "--image $img --out $WORK/o.img --buffer 2K|2|kov: --buffer: invalid value '2K' (expected a size from 4 KiB to 1 GiB"
  "--image $img --out $WORK/o.img --buffer 4095|2|kov: --buffer: invalid value '4095'"
  "--image $img --out $WORK/o.img --threads x|2|kov: --threads: invalid value 'x' (expected 1 to 64)"
  "--image $img --out $WORK/o.img --threads 65|2|kov: --threads: invalid value '65' (expected 1 to 64)"
  "--image $img --out $WORK/o.img --workload fast|2|kov: --workload: invalid value 'fast'"
  "--image $img --out $WORK/o.img --workload-partition 2|2|kov: --workload-partition needs --workload"
  "--image $img --out $WORK/o.img --workload random4k:10 --workload-partition 2|2|would write inside the backed-up whole disk"
  "--image $img --out $WORK/o.img --incremental-from $WORK/none.img|1|kov: --incremental-from: cannot open '$WORK/none.img'"
  "--image $img --out $WORK/o.img --interval soon|2|kov: --interval: invalid value 'soon'"
  "--image $img --out $WORK/o.img --frobnicate|2|kov: unknown option --frobnicate"
  "--image $img --out $WORK/o.img stray|2|kov: unexpected argument 'stray'"
  "--image $img|2|kov: --out is required"
  "--out $WORK/o.img|2|kov: --image is required"
  "--image $img --out $WORK/o.img --threads|2|kov: --threads: missing value"
)
# With --cycles the outputs are FILE.1, FILE.2, ...: the first is the image.
ln "$img" "$img.1"

for c in "${cases[@]}"; do
  IFS='|' read -r args want_status want_msg _ <<<"$c"
  # shellcheck disable=SC2086
  "$KOV" backup $args >"$WORK/out" 2>"$WORK/err"
  status=$?
  [ "$status" -eq "$want_status" ] || fail "[$args] exit status $status, want $want_status: $(cat "$WORK/err")"
  grep -qF -- "$want_msg" "$WORK/err" || fail "[$args] message: $(cat "$WORK/err"), want: $want_msg"
  [ -s "$WORK/out" ] && fail "[$args] printed on stdout: $(cat "$WORK/out")"
  [ ! -e "$WORK/o.img" ] && [ ! -e "$WORK/o.img.partial" ] || fail "[$args] created an output"
  cmp -s "$img" "$WORK/disk.orig" || fail "[$args] changed the image"
  rm -f "$WORK/o.img" "$WORK/o.img.partial"
done
[ -z "$(ls -A "$WORK/backing")" ] || fail "backing folder not empty: $(ls "$WORK/backing")"

"$KOV" frob >/dev/null 2>"$WORK/err"
[ $? -eq 2 ] && grep -qF "kov: unknown command 'frob'" "$WORK/err" || fail "unknown command: $(cat "$WORK/err")"
"$KOV" >/dev/null 2>&1
[ $? -eq 2 ] || fail "no command should exit 2"

# --- Backing room. A snapshot that runs out of it fails the backup with the
# driver's reason; the previous output stays, nothing is left behind. The
# quota is checked while an I/O thread has a long copy backlog: a burst of
# writes to distinct chunks right after the snapshot, before the agent has
# lent its threads, makes one.
big=$WORK/big.raw
make_image "$big" 40 2048 65536
out_of_room() {  # name, extra options, driver text
  local name=$1 opts=$2 text=$3
  echo "old backup" >"$WORK/keep.img"
  # shellcheck disable=SC2086
  "$KOV" backup --image "$big" --partition 1 --out "$WORK/keep.img" --workload burst4k:3000 $opts \
    >"$WORK/out" 2>"$WORK/err"
  status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status, want 1: $(cat "$WORK/err")"
  grep -qF "$text" "$WORK/err" || fail "$name: the error should name $text: $(cat "$WORK/err")"
  grep -qF "backing files removed" "$WORK/err" || fail "$name: the error should say what was cleaned up: $(cat "$WORK/err")"
  [ "$(cat "$WORK/keep.img")" = "old backup" ] || fail "$name: the earlier output was changed"
  [ ! -e "$WORK/keep.img.partial" ] || fail "$name: partial output left"
}
out_of_room quota "--backing-dir $WORK/backing --quota-blocks 1000000000000000" "USER QUOTA REACHED"
grep -qF -- "fewer free blocks than --quota-blocks" "$WORK/err" || fail "quota: no advice: $(cat "$WORK/err")"
[ -z "$(ls -A "$WORK/backing")" ] || fail "quota: backing files left: $(ls "$WORK/backing")"

mkdir "$WORK/small"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=2M kov_test "$WORK/small" 2>/dev/null; then
  out_of_room "full folder" "--backing-dir $WORK/small" "FILE IO ERROR"
  [ -z "$(ls -A "$WORK/small")" ] || fail "full folder: backing files left: $(ls "$WORK/small")"
  umount "$WORK/small"
else
  echo "note: not root or no tmpfs mount: the full-folder case is not run"
fi

# --- Interrupted: SIGINT during a long backup ends it as cleanly as a
# failure, with the conventional status 130.
make_image "$WORK/huge.raw" 2100 2048 4194304
echo "old backup" >"$WORK/keep.img"
"$KOV" backup --image "$WORK/huge.raw" --partition 1 --out "$WORK/keep.img" --workload random4k:2000 \
  --backing-dir "$WORK/backing" >"$WORK/out" 2>"$WORK/err" &
pid=$!
sleep 0.5
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 130 ] || fail "interrupted: exit status $status, want 130: $(cat "$WORK/err")"
grep -qF "kov: interrupted by SIGINT" "$WORK/err" || fail "interrupted: $(cat "$WORK/err")"
[ "$(cat "$WORK/keep.img")" = "old backup" ] || fail "interrupted: the earlier output was changed"
[ ! -e "$WORK/keep.img.partial" ] || fail "interrupted: partial output left"
[ -z "$(ls -A "$WORK/backing")" ] || fail "interrupted: backing files left: $(ls "$WORK/backing")"

[ -z "$(ls -A "$TMPDIR")" ] || fail "scratch folders left: $(ls "$TMPDIR")"
finish
