#!/usr/bin/env bash
# What `kov backup` does to its output files: one run at a time per output, a
# failed check never replaces an earlier FILE, leftovers of killed runs are
# removed by the next run, the output is made durable, a changed origin is
# caught, and every outcome reaches stdout (or fails when it cannot).
set -uo pipefail
source "$(dirname "$0")/lib.sh"

export TMPDIR=$WORK/tmp
mkdir "$TMPDIR"

# wait_for TEST...: waits up to 10 s for a condition.
wait_for() {
  local i
  for i in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A large sparse partition makes a backup long enough to act during it.
big=$WORK/big.raw
make_image "$big" 1100 2048 2097152 2099200 8192
small=$WORK/small.raw
make_image "$small" 16 2048 16384
fill "$small" 2048 16384

# --- Two runs on one output: the second fails at once and changes nothing.
echo "old backup" >"$WORK/keep.img"
"$KOV" backup --image "$big" --partition 1 --out "$WORK/keep.img" --quiet 2>"$WORK/a.err" &
a=$!
wait_for test -e "$WORK/keep.img.partial" || fail "the first run made no partial file"
ino=$(stat -c %i "$WORK/keep.img.partial" 2>/dev/null)
"$KOV" backup --image "$small" --partition 1 --out "$WORK/keep.img" --quiet >"$WORK/out" 2>"$WORK/err"
status=$?
[ "$status" -eq 1 ] || fail "second run on one output: exit status $status, want 1: $(cat "$WORK/err")"
grep -qF "kov: --out: '$WORK/keep.img' is being written by another run of kov right now" "$WORK/err" ||
  fail "second run: message: $(cat "$WORK/err")"
[ "$(stat -c %i "$WORK/keep.img.partial" 2>/dev/null)" = "$ino" ] || fail "the second run touched the first's partial file"
[ "$(cat "$WORK/keep.img")" = "old backup" ] || fail "the second run changed the output"
kill -INT "$a"
wait "$a"
[ $? -eq 130 ] || fail "the first run should end interrupted: $(cat "$WORK/a.err")"

# --- SIGKILL leaves the partial file and the scratch folder; the next run
# writing that output removes them and says so in one line.
"$KOV" backup --image "$big" --partition 1 --out "$WORK/keep.img" --workload random4k:1000 --quiet 2>/dev/null &
a=$!
wait_for test -e "$WORK/keep.img.partial" || fail "no partial file to leave"
wait_for compgen -G "$TMPDIR/kov.*/kov_backing.*" >/dev/null || fail "no backing files to leave"
kill -KILL "$a"
wait "$a" 2>/dev/null
left=$(ls -d "$TMPDIR"/kov.* 2>/dev/null)
[ -n "$left" ] && [ -e "$WORK/keep.img.partial" ] || fail "SIGKILL should leave the partial file and the scratch folder"
"$KOV" backup --image "$small" --partition 1 --out "$WORK/keep.img" --quiet >"$WORK/out" 2>"$WORK/err"
status=$?
[ "$status" -eq 0 ] || fail "run after a killed one: exit status $status: $(cat "$WORK/err")"
[ "$(grep -c 'removed what runs that are gone left behind' "$WORK/err")" -eq 1 ] ||
  fail "the leftovers should be named in one line: $(cat "$WORK/err")"
grep -qF "$WORK/keep.img.partial" "$WORK/err" && grep -qF "$left (pid $a)" "$WORK/err" ||
  fail "the line should name the partial file and the folder with its pid: $(cat "$WORK/err")"
[ -z "$(ls -A "$TMPDIR")" ] || fail "leftovers still there: $(ls "$TMPDIR")"
extract "$small" 2048 16384 "$WORK/want"
cmp -s "$WORK/want" "$WORK/keep.img" || fail "the run after a killed one wrote a wrong backup"

# A live run's scratch folder is never taken for a leftover.
"$KOV" backup --image "$big" --partition 1 --out "$WORK/live.img" --quiet 2>/dev/null &
a=$!
wait_for test -e "$WORK/live.img.partial" || fail "no live run"
"$KOV" backup --image "$small" --partition 1 --out "$WORK/other.img" --quiet 2>"$WORK/err" || fail "beside a live run: $(cat "$WORK/err")"
grep -q 'removed' "$WORK/err" && fail "a live run's folder was taken for a leftover: $(cat "$WORK/err")"
kill -0 "$a" 2>/dev/null && [ -n "$(ls -A "$TMPDIR")" ] || fail "the live run lost its scratch folder"
kill -INT "$a"
wait "$a"

# --- Another program writes to the image during the backup. Without a
# workload the image is attached read-only, so the change is seen and the
# run fails; with a workload on another partition, the writes make the
# verification fail. Either way FILE stays as it was.
scribble() {  # scribble IMAGE: rewrites its sector 2048 until killed
  while :; do
    dd if=/dev/urandom of="$1" bs=512 seek=2048 count=1 conv=notrunc status=none
    sleep 0.02
  done
}
# name | options | message
cases=(
  "read-only||was changed by another program during the backup (it was written to): the backup may mix old and new data and was not kept"
  "verify|--workload random4k:100 --workload-partition 2 --verify|bytes differ, the first at offset"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name opts want <<<"$c"
  echo "old backup" >"$WORK/keep.img"
  scribble "$big" &
  w=$!
  # shellcheck disable=SC2086
  "$KOV" backup --image "$big" --partition 1 --out "$WORK/keep.img" $opts --quiet >"$WORK/out" 2>"$WORK/err"
  status=$?
  kill "$w"
  wait "$w" 2>/dev/null
  [ "$status" -eq 1 ] || fail "$name: a changed image: exit status $status, want 1: $(cat "$WORK/err")"
  grep -qF -- "$want" "$WORK/err" || fail "$name: message: $(cat "$WORK/err"), want: $want"
  # Data another program wrote is no pattern of the workload's.
  grep -q 'pattern' "$WORK/err" && fail "$name: the message names patterns: $(cat "$WORK/err")"
  [ "$(cat "$WORK/keep.img")" = "old backup" ] || fail "$name: a failed backup replaced FILE"
  [ ! -e "$WORK/keep.img.partial" ] || fail "$name: partial file left"
done

# --- With a workload, --verify copies the device first; a signal during the
# copy is acted on at once, and the copy is shown when progress is asked for.
make_image "$WORK/huge.raw" 4200 2048 8388608
"$KOV" backup --image "$WORK/huge.raw" --partition 1 --out "$WORK/h.img" --workload random4k:100 --verify -p \
  >/dev/null 2>"$WORK/err" &
a=$!
wait_for compgen -G "$TMPDIR/kov.*/device.before" >/dev/null || fail "no copy for --verify was made"
sleep 0.3
kill -INT "$a"
t0=$(date +%s%N)
for i in $(seq 50); do kill -0 "$a" 2>/dev/null || break; sleep 0.1; done
kill -0 "$a" 2>/dev/null && { fail "SIGINT during the copy for --verify not acted on within 5 s"; kill -KILL "$a"; }
wait "$a"
status=$?
took=$((($(date +%s%N) - t0) / 1000000))
[ "$status" -eq 130 ] || fail "interrupted copy: exit status $status, want 130: $(cat "$WORK/err")"
[ "$took" -lt 1500 ] || fail "interrupted copy: took $took ms to stop"
grep -q '^kov: copying the device (4 GiB) into .* for --verify' "$WORK/err" || fail "the copy for --verify showed no progress: $(cat "$WORK/err")"
[ -z "$(ls -A "$TMPDIR")" ] || fail "interrupted copy: scratch left: $(ls "$TMPDIR")"
rm -f "$WORK/huge.raw"

# --- The output and its folder are made durable before success is told:
# an fsync of the file before the rename and of the folder after it.
if command -v strace >/dev/null; then
  mkdir "$WORK/d"
  # (LeakSanitizer cannot run under ptrace: a sanitizer build checks leaks
  # in every other test.)
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
    strace -f -y -qq -o "$WORK/trace" -e trace=fsync,fdatasync,rename,renameat,renameat2 \
    "$KOV" backup --image "$small" --partition 1 --out "$WORK/d/s.img" --quiet || fail "traced backup failed"
  order=$(grep -oE "fsync\([0-9]+<$WORK/d/s.img(.partial)?>|rename[a-z0-9]*\(.*s.img.partial|fsync\([0-9]+<$WORK/d>" "$WORK/trace" |
    sed -E "s/fsync\([0-9]+<$(sed 's/[\/&]/\\&/g' <<<"$WORK")\/d>/dir/; s/fsync.*/file/; s/rename.*/rename/" | uniq | tr '\n' ' ')
  [[ "$order" == *"file rename "*"dir"* ]] || fail "fsync of the file, rename, fsync of the folder expected; saw: $order"
else
  echo "note: strace is missing: the fsync order is not checked"
fi

# --- stdout that cannot be written is a failure with a message.
for args in "help" "backup --image $small --partition 1 --out $WORK/full.img --json --quiet"; do
  # shellcheck disable=SC2086
  "$KOV" $args >/dev/full 2>"$WORK/err"
  status=$?
  [ "$status" -eq 1 ] || fail "[$args] >/dev/full: exit status $status, want 1"
  grep -qF "kov: cannot write to standard output: No space left on device" "$WORK/err" ||
    fail "[$args] >/dev/full: $(cat "$WORK/err")"
done

# --- With --json every outcome is one document on stdout.
# args | exit status | error code | message
cases=(
  "--image $small --out $WORK/j.img --threads x --json|2|usage|--threads: invalid value 'x' (expected 1 to 64)"
  "--image $WORK/none.raw --out $WORK/j.img --json|1|input|--image: cannot open '$WORK/none.raw'"
  "--image $small --partition 1 --out $WORK/j.img --json --quiet|0||"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_status code msg <<<"$c"
  # shellcheck disable=SC2086
  "$KOV" backup $args >"$WORK/out" 2>"$WORK/err"
  status=$?
  [ "$status" -eq "$want_status" ] || fail "[$args] exit status $status, want $want_status"
  python3 - "$WORK/out" "$want_status" "$code" "$msg" <<'PY' || fail "[$args] JSON: $(cat "$WORK/out")"
import json, sys
doc = json.load(open(sys.argv[1]))
status, code, msg = int(sys.argv[2]), sys.argv[3], sys.argv[4]
assert doc["schema_version"] == 1, doc
assert doc["command"] == "backup", doc
assert doc["ok"] == (status == 0), doc
assert doc["exit_status"] == status, doc
if status:
    assert doc["error_code"] == code, doc
    assert msg in doc["error"], doc
else:
    assert doc["error_code"] is None and doc["workload"]["running"] is False, doc
PY
done
[ -z "$(ls -A "$TMPDIR")" ] || fail "scratch folders left: $(ls "$TMPDIR")"
finish
