#!/usr/bin/env bash
# `kov backup` of image files: without a workload the image stays as it was
# and the backup equals it; with a workload each backup equals the device at
# its freeze; cycles make a full and then incremental backups.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

img=$WORK/disk.raw
# 64 MiB: partition 1 at 1 MiB (32 MiB), partition 2 after it (24 MiB).
make_image "$img" 64 2048 65536 67584 49152
fill "$img" 2048 65536
fill "$img" 67584 49152
cp "$img" "$WORK/disk.orig"
small=$WORK/small.raw
make_image "$small" 8 2048 8192

# jsonnum KEY FILE: the values of a numeric key, one per line.
jsonnum() { grep -o "\"$1\": [0-9]*" "$2" | grep -o '[0-9]*$'; }

# --- No workload: partition and whole disk, the image left as it was.
for target in "--partition 1:2048:65536" "--partition 2:67584:49152" ":0:131072"; do
  opt=${target%%:*}
  rest=${target#*:}
  start=${rest%%:*}
  count=${rest#*:}
  rm -f "$WORK/b.img"
  "$KOV" backup --image "$img" $opt --out "$WORK/b.img" --verify --quiet || fail "backup $opt exited $?"
  extract "$WORK/disk.orig" "$start" "$count" "$WORK/want"
  cmp -s "$WORK/want" "$WORK/b.img" || fail "backup $opt differs from the device"
  cmp -s "$img" "$WORK/disk.orig" || fail "backup $opt changed the image"
  [ ! -e "$WORK/b.img.partial" ] || fail "backup $opt left its partial file"
done

# --- A workload on the backed-up partition, verified; JSON summary.
"$KOV" backup --image "$img" --partition 1 --out "$WORK/w.img" --workload random4k:20000:2 --fs-cache 64K \
  --threads 2 --verify --json >"$WORK/w.json" 2>"$WORK/w.err"
status=$?
[ "$status" -eq 0 ] || fail "backup with a workload exited $status: $(cat "$WORK/w.err")"
grep -q '"verified": true' "$WORK/w.json" || fail "backup with a workload did not verify: $(cat "$WORK/w.json")"
grep -q '"ok": true' "$WORK/w.json" || fail "summary not ok: $(cat "$WORK/w.json")"
[ "$(jsonnum writes "$WORK/w.json")" -gt 0 ] || fail "the workload wrote nothing"
cmp -s "$img" "$WORK/disk.orig" && fail "the workload did not write to the image"
# Partition 2 was not the workload's: it is as it was.
extract "$img" 67584 49152 "$WORK/p2.now"
extract "$WORK/disk.orig" 67584 49152 "$WORK/p2.was"
cmp -s "$WORK/p2.now" "$WORK/p2.was" || fail "the workload wrote outside its partition"

# --- A burst of writes right after the snapshot: every chunk it touches is
# preserved, and none of it may show in the backup.
cp "$WORK/disk.orig" "$img"
"$KOV" backup --image "$img" --partition 1 --out "$WORK/burst.img" --workload burst4k:2000 --verify --json \
  >"$WORK/burst.json" 2>"$WORK/burst.err"
status=$?
[ "$status" -eq 0 ] || fail "backup with a burst exited $status: $(cat "$WORK/burst.err")"
grep -q '"verified": true' "$WORK/burst.json" || fail "backup with a burst did not verify: $(cat "$WORK/burst.json")"
[ "$(jsonnum chunks_preserved "$WORK/burst.json")" -gt 300 ] || fail "the burst should preserve most chunks: $(cat "$WORK/burst.json")"
extract "$WORK/disk.orig" 2048 65536 "$WORK/want"
cmp -s "$WORK/want" "$WORK/burst.img" || fail "the burst leaked into the backup"

# --- Three cycles with one driver: a full backup and two incremental ones.
cp "$WORK/disk.orig" "$img"
"$KOV" backup --image "$img" --partition 1 --out "$WORK/c.img" --cycles 3 --interval 200ms \
  --workload random4k:5000:2 --fs-cache 64K --verify --json >"$WORK/c.json" 2>"$WORK/c.err"
status=$?
[ "$status" -eq 0 ] || fail "cycles exited $status: $(cat "$WORK/c.err")"
[ "$(grep -c '"verified": true' "$WORK/c.json")" -eq 3 ] || fail "three verified backups expected: $(cat "$WORK/c.json")"
[ "$(grep -c '"incremental": true' "$WORK/c.json")" -eq 2 ] || fail "backups 2 and 3 should be incremental: $(cat "$WORK/c.json")"
copied=($(jsonnum bytes_copied "$WORK/c.json"))
[ "${copied[0]}" -eq 33554432 ] || fail "the full backup should copy 32 MiB, copied ${copied[0]}"
for i in 1 2; do
  [ "${copied[$i]}" -gt 0 ] && [ "${copied[$i]}" -lt 33554432 ] || fail "incremental $((i + 1)) copied ${copied[$i]} bytes"
done
for i in 1 2 3; do
  [ "$(stat -c %s "$WORK/c.img.$i" 2>/dev/null)" = 33554432 ] || fail "c.img.$i missing or of the wrong size"
done
ls "$WORK"/*.partial >/dev/null 2>&1 && fail "partial files left: $(ls "$WORK"/*.partial)"
# The three images differ: each holds its own freeze.
cmp -s "$WORK/c.img.1" "$WORK/c.img.2" && fail "backups 1 and 2 are the same"
cmp -s "$WORK/c.img.2" "$WORK/c.img.3" && fail "backups 2 and 3 are the same"

# --- An incremental from a backup of an earlier run becomes a full one.
cp "$WORK/disk.orig" "$img"
"$KOV" backup --image "$img" --partition 1 --out "$WORK/i.img" --incremental-from "$WORK/c.img.3" --verify \
  --json >"$WORK/i.json" 2>"$WORK/i.err"
status=$?
[ "$status" -eq 0 ] || fail "--incremental-from exited $status: $(cat "$WORK/i.err")"
grep -q 'full backup is made' "$WORK/i.err" || fail "--incremental-from should say a full backup is made: $(cat "$WORK/i.err")"
grep -q '"incremental": false' "$WORK/i.json" || fail "--incremental-from: $(cat "$WORK/i.json")"
grep -q '"verified": true' "$WORK/i.json" || fail "--incremental-from did not verify"
extract "$WORK/disk.orig" 2048 65536 "$WORK/want"
cmp -s "$WORK/want" "$WORK/i.img" || fail "--incremental-from: backup differs from the device"

# --- Sparse output: zeros of the device become holes of the image; what
# was read and what the image takes are both told. --no-sparse writes
# every byte. Cycles keep the holes.
sp=$WORK/sparse.raw
make_image "$sp" 160 2048 262144
fill "$sp" 4096 2048
for mode in "sparse|" "dense|--no-sparse"; do
  name=${mode%%|*}
  opts=${mode#*|}
  rm -f "$WORK/s.img"
  # shellcheck disable=SC2086
  "$KOV" backup --image "$sp" --partition 1 --out "$WORK/s.img" $opts --verify --json >"$WORK/s.json" 2>"$WORK/s.err" ||
    fail "$name backup: $(cat "$WORK/s.err")"
  extract "$sp" 2048 262144 "$WORK/want"
  cmp -s "$WORK/want" "$WORK/s.img" || fail "$name backup differs from the device"
  alloc=$(($(stat -c %b "$WORK/s.img") * $(stat -c %B "$WORK/s.img")))
  [ "$(jsonnum bytes_copied "$WORK/s.json")" -eq 134217728 ] || fail "$name: all 128 MiB are read: $(cat "$WORK/s.json")"
  [ "$(jsonnum bytes_allocated "$WORK/s.json")" -eq "$alloc" ] || fail "$name: bytes_allocated is not what the file takes ($alloc)"
  if [ "$name" = sparse ]; then
    [ "$alloc" -le $((2 << 20)) ] || fail "sparse: a 1 MiB partition's data took $alloc bytes"
  else
    [ "$alloc" -ge 134217728 ] || fail "dense: only $alloc bytes allocated"
  fi
done
"$KOV" backup --image "$sp" --partition 1 --out "$WORK/sc.img" --cycles 2 --workload burst4k:50 --verify --quiet \
  2>"$WORK/s.err" || fail "sparse cycles: $(cat "$WORK/s.err")"
for i in 1 2; do
  alloc=$(($(stat -c %b "$WORK/sc.img.$i") * 512))
  [ "$alloc" -le $((4 << 20)) ] || fail "sparse cycle $i took $alloc bytes"
done
"$KOV" backup --image "$small" --partition 1 --out "$WORK/t.img" >"$WORK/t.out" 2>&1 ||
  fail "table: $(cat "$WORK/t.out")"
grep -qE '^backup .* copied +allocated +MiB/s' "$WORK/t.out" || fail "the table names no allocated column: $(cat "$WORK/t.out")"

# --- Help.
"$KOV" help >"$WORK/h" && grep -q '^  backup' "$WORK/h" || fail "kov help"
"$KOV" help backup | grep -q -- '--incremental-from' || fail "kov help backup"
"$KOV" backup --help | grep -q -- '--cycles N' || fail "kov backup --help"
"$KOV" demo --help | grep -q '^usage: kov demo' || fail "kov demo --help"
finish
