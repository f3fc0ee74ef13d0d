#!/usr/bin/env bash
# On a file system that shares blocks (XFS with reflink), --cycles starts
# each incremental from a clone of the previous image: the images share
# their unchanged blocks, and each still equals the device at its freeze.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.xfs >/dev/null || ! command -v filefrag >/dev/null; then
  echo "skipped: needs root, mkfs.xfs (xfsprogs) and filefrag (e2fsprogs)"
  exit 77
fi
truncate -s 700M "$WORK/xfs.img"
mkfs.xfs -q -m reflink=1 "$WORK/xfs.img" >/dev/null 2>&1 || { echo "skipped: mkfs.xfs with reflink failed"; exit 77; }
mnt=$WORK/mnt
mkdir "$mnt"
if ! mount -o loop "$WORK/xfs.img" "$mnt" 2>/dev/null; then
  echo "skipped: no loop mount here"
  exit 77
fi
trap 'umount "$mnt" 2>/dev/null; rm -rf "$WORK"' EXIT
export TMPDIR=$mnt/tmp
mkdir "$TMPDIR"

img=$mnt/disk.raw
make_image "$img" 64 2048 65536
fill "$img" 2048 65536
"$KOV" backup --image "$img" --partition 1 --out "$mnt/c.img" --cycles 3 --workload burst4k:20 --verify --json \
  >"$WORK/c.json" 2>"$WORK/c.err" || fail "cycles on XFS: $(cat "$WORK/c.err")"
[ "$(grep -c '"verified": true' "$WORK/c.json")" -eq 3 ] || fail "three verified backups expected: $(cat "$WORK/c.json")"
[ "$(grep -c '"incremental": true' "$WORK/c.json")" -eq 2 ] || fail "backups 2 and 3 should be incremental"
for i in 2 3; do
  shared=$(filefrag -v "$mnt/c.img.$i" | grep -c shared)
  [ "$shared" -gt 0 ] || fail "c.img.$i shares no blocks with the image before it: $(filefrag -v "$mnt/c.img.$i")"
done
cmp -s "$mnt/c.img.1" "$mnt/c.img.2" && fail "backups 1 and 2 are the same: the burst's writes are missing"
finish
