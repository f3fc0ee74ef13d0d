#!/usr/bin/env bash
# `kov backup --partition N` on disks as sfdisk makes them: MBR logical
# partitions (5, 6, ...), GPT entries (also through the backup header when
# the primary is damaged), and a partition past the end of the image refused.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

if ! command -v sfdisk >/dev/null; then
  echo "skipped: sfdisk (Debian's fdisk) is not installed"
  exit 77
fi
export TMPDIR=$WORK/tmp
mkdir "$TMPDIR"

# table NAME SCRIPT [START SECTORS]...: a 48 MiB image with sfdisk's table
# and random data in the given ranges.
table() {
  local f=$WORK/$1
  truncate -s 48M "$f"
  printf "$2" | sfdisk -q --no-reread --no-tell-kernel "$f" >/dev/null 2>&1 || fail "sfdisk $1"
  shift 2
  while [ $# -ge 2 ]; do
    fill "$f" "$1" "$2"
    shift 2
  done
}
table mbr.raw 'label: dos\nstart=2048, size=8192\nstart=10240, size=61440, type=5\nstart=12288, size=8192\nstart=22528, size=16384\n' \
  2048 8192 12288 8192 22528 16384
table gpt.raw 'label: gpt\nstart=2048, size=8192, name=a\nstart=10240, size=16384, name=b\nx7 : start=28672, size=4096\n' \
  2048 8192 10240 16384 28672 4096

# image | partition | start | sectors
cases=(
  "mbr.raw|5|12288|8192"
  "mbr.raw|6|22528|16384"
  "mbr.raw|1|2048|8192"
  "gpt.raw|1|2048|8192"
  "gpt.raw|2|10240|16384"
  "gpt.raw|7|28672|4096"
)
for c in "${cases[@]}"; do
  IFS='|' read -r img n start count <<<"$c"
  rm -f "$WORK/b.img"
  "$KOV" backup --image "$WORK/$img" --partition "$n" --out "$WORK/b.img" --verify --quiet 2>"$WORK/err" ||
    fail "$img partition $n: $(cat "$WORK/err")"
  extract "$WORK/$img" "$start" "$count" "$WORK/want"
  cmp -s "$WORK/want" "$WORK/b.img" || fail "$img partition $n differs from its sectors $start+$count"
done

# A damaged primary GPT header: the backup header gives the same entries,
# and the run says so.
cp "$WORK/gpt.raw" "$WORK/gpt_bad.raw"
printf 'X' | dd of="$WORK/gpt_bad.raw" bs=1 seek=$((512 + 40)) conv=notrunc status=none
"$KOV" backup --image "$WORK/gpt_bad.raw" --partition 2 --out "$WORK/b.img" --verify 2>"$WORK/err" >/dev/null ||
  fail "damaged primary GPT: $(cat "$WORK/err")"
grep -qF "the primary GPT of $WORK/gpt_bad.raw is damaged (the header in sector 1 fails its CRC32 check): its backup was used" "$WORK/err" ||
  fail "damaged primary GPT: no note: $(cat "$WORK/err")"
extract "$WORK/gpt.raw" 10240 16384 "$WORK/want"
cmp -s "$WORK/want" "$WORK/b.img" || fail "damaged primary GPT: partition 2 differs"

# Refused: the protective entry, the extended container, a partition cut
# off by the end of the image, a GPT with both headers damaged.
cp "$WORK/gpt_bad.raw" "$WORK/gpt_none.raw"
printf 'X' | dd of="$WORK/gpt_none.raw" bs=1 seek=$((48 * 1048576 - 512 + 40)) conv=notrunc status=none
cp "$WORK/mbr.raw" "$WORK/short.raw"
truncate -s $((30000 * 512)) "$WORK/short.raw"
# image | partition | message
cases=(
  "gpt.raw|3|kov: --partition: '$WORK/gpt.raw' has no partition 3 (partitions: 1, 2, 7)"
  "mbr.raw|2|kov: --partition: '$WORK/mbr.raw' has no partition 2 (partitions: 1, 5, 6)"
  "short.raw|6|kov: --partition: partition 6 of '$WORK/short.raw' reaches past the end of the disk (sectors 22528 to 38911 of a disk of 30000); it is not backed up in part"
  "gpt_none.raw|1|kov: --partition: '$WORK/gpt_none.raw': the disk has a protective MBR but no sound GPT"
)
for c in "${cases[@]}"; do
  IFS='|' read -r img n msg <<<"$c"
  "$KOV" backup --image "$WORK/$img" --partition "$n" --out "$WORK/r.img" >"$WORK/out" 2>"$WORK/err"
  status=$?
  [ "$status" -eq 1 ] || fail "$img partition $n: exit status $status, want 1: $(cat "$WORK/err")"
  grep -qF -- "$msg" "$WORK/err" || fail "$img partition $n: $(cat "$WORK/err"), want: $msg"
  [ ! -e "$WORK/r.img" ] || fail "$img partition $n: an output was made"
done
# The partitions that fit on the short image are still there.
"$KOV" backup --image "$WORK/short.raw" --partition 5 --out "$WORK/r.img" --quiet 2>"$WORK/err" ||
  fail "short image, partition 5: $(cat "$WORK/err")"
finish
