#!/usr/bin/env bash
# A real file system: an ext4 partition made by mke2fs from a folder, backed
# up while the workload writes to the other partition; the backup passes
# e2fsck and every file read back from it equals the original.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

for tool in mke2fs e2fsck debugfs; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/sbin/$tool" ] && [ ! -x "/usr/sbin/$tool" ]; then
    echo "SKIP: $tool is not installed (e2fsprogs)"
    exit 77
  fi
done
export PATH=$PATH:/sbin:/usr/sbin

src=$WORK/files
mkdir -p "$src/docs/deep/er" "$src/data" "$src/empty"
echo "hello from the origin" >"$src/hello.txt"
seq 1 20000 >"$src/docs/numbers.txt"
head -c 3000000 /dev/urandom >"$src/data/random.bin"
head -c 70000 /dev/urandom >"$src/docs/deep/er/odd-size.bin"
: >"$src/data/zero-length"
files=(hello.txt docs/numbers.txt data/random.bin docs/deep/er/odd-size.bin data/zero-length)

# 64 MiB disk: ext4 in partition 1 (32 MiB), scratch partition 2 (24 MiB).
img=$WORK/disk.raw
make_image "$img" 64 2048 65536 67584 49152
mke2fs -q -F -t ext4 -d "$src" "$WORK/p1.ext4" 32M || fail "mke2fs failed"
dd if="$WORK/p1.ext4" of="$img" bs=512 seek=2048 conv=notrunc status=none
e2fsck -fn "$WORK/p1.ext4" >/dev/null 2>&1 || fail "the fresh file system does not check clean"
cp "$img" "$WORK/disk.orig"

"$KOV" backup --image "$img" --partition 1 --out "$WORK/p1.bak" --workload random4k:20000:2 \
  --workload-partition 2 --fs-cache 64K --verify --json >"$WORK/out.json" 2>"$WORK/err"
status=$?
[ "$status" -eq 0 ] || fail "kov backup exited $status: $(cat "$WORK/err")"
grep -q '"verified": true' "$WORK/out.json" || fail "not verified: $(cat "$WORK/out.json")"
grep -q '"writes": [1-9]' "$WORK/out.json" || fail "the workload did not write: $(cat "$WORK/out.json")"

e2fsck -fn "$WORK/p1.bak" >"$WORK/fsck" 2>&1 || fail "e2fsck of the backup: $(cat "$WORK/fsck")"
for f in "${files[@]}"; do
  rm -f "$WORK/got"
  debugfs -R "dump /$f $WORK/got" "$WORK/p1.bak" >/dev/null 2>&1
  cmp -s "$src/$f" "$WORK/got" || fail "/$f read back from the backup differs from the original"
done
debugfs -R "ls -p /empty" "$WORK/p1.bak" 2>/dev/null | grep -q '/\.\./' || fail "/empty is missing from the backup"

# The ext4 partition is untouched on the origin, the scratch one was written.
extract "$img" 2048 65536 "$WORK/p1.now"
cmp -s "$WORK/p1.now" "$WORK/p1.ext4" || fail "the ext4 partition of the image changed"
extract "$img" 67584 49152 "$WORK/p2.now"
extract "$WORK/disk.orig" 67584 49152 "$WORK/p2.was"
cmp -s "$WORK/p2.now" "$WORK/p2.was" && fail "the workload did not write to partition 2"
finish
