#!/usr/bin/env bash
# The daemon's benchmark: fio through a loop device over the daemon's files
# (direct I/O, as a machine's file system would see it), in one run:
#   origin, no session:          4 KiB random writes and reads, 64 KiB
#                                sequential writes, 4 KiB sequential reads
#   origin, first writes:        the same writes, each to a chunk not yet
#                                preserved (a fresh session)
#   origin, preserved chunks:    the same jobs again once every chunk they
#                                touch is preserved
#   replica:                     4 KiB sequential reads of untouched and of
#                                preserved chunks
#   the daemon's own cost:       the 4 KiB random jobs on the image file
#                                directly, the daemon stopped: with direct
#                                I/O (the job as it is), and through the
#                                page cache (16 threads), which is how the
#                                daemon's own back end reads and writes an
#                                image file
# It prints IOPS and MiB/s of each job, the lowest and highest IOPS of its
# runs, and the ratios to their baselines.
#
# Usage (as root): bench/serve_bench.sh [--kov PATH] [--seconds N] [--repeat N] [--out FILE]
#   --kov      the kov binary (default build/tools/kov)
#   --seconds  run time of each fio job (default 10)
#   --repeat   runs of each job; the run of median IOPS is reported, with
#              the lowest and highest IOPS of the runs (default 1)
#   --out      also write the table to FILE
# The machine should be otherwise idle: the figures are the machine's as
# much as the daemon's.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
KOV=${KOV:-$here/../build/tools/kov}
SECONDS_PER_JOB=10
REPEAT=1
OUT=
while [ $# -gt 0 ]; do
  case $1 in
    --kov) KOV=$2; shift ;;
    --seconds) SECONDS_PER_JOB=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    --out) OUT=$2; shift ;;
    -h | --help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "serve_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$KOV" ] || { echo "serve_bench: no kov binary at $KOV (build first, or --kov PATH)" >&2; exit 2; }
KOV=$(cd "$(dirname "$KOV")" && pwd)/$(basename "$KOV")
export KOV
source "$here/../tests/serve/lib.sh"

need_system
need_tools fio:fio mkfs.ext4:e2fsprogs sfdisk:fdisk filefrag:e2fsprogs
need_kov serve "snapshot start" "snapshot stop"
setup_work

T=$SECONDS_PER_JOB
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
FILE_MIB=512
img=$WORK/data.img
make_disk "$img" 2048
start_daemon --disk "data=$img"
attach loop "$DIR/dev/data1" --direct-io=on
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$loop" || die "mkfs.ext4 failed"
mnt=$WORK/mnt
mount_at "$loop" "$mnt"
# The file the origin jobs use: written whole, so that direct I/O goes
# straight to its blocks and changes no metadata.
dd if=/dev/zero of="$mnt/bench.dat" bs=1M count=$FILE_MIB oflag=direct status=none || die "cannot write bench.dat"
sync -f "$mnt"
# Where bench.dat lives on the device (its first extent) and a region of the
# device no job writes (the last 256 MiB): the replica read jobs' two areas.
read -r phys_blk ext_blks < <(filefrag -e -b4096 "$mnt/bench.dat" | awk -F'[: .]+' '/^ *0:/ {print $5, $7 + 0}')
[ -n "${phys_blk:-}" ] || die "cannot find bench.dat's extents: $(filefrag -e "$mnt/bench.dat")"
dev_bytes=$(blockdev --getsize64 "$loop")
read_len=$((128 << 20))
[ $((ext_blks * 4096)) -ge $read_len ] || read_len=$((ext_blks * 4096 / (1 << 20) * (1 << 20)))
preserved_off=$((phys_blk * 4096))
untouched_off=$((dev_bytes - (256 << 20)))
# bench.dat's offset in the image (partition 1 starts at sector 2048).
image_off=$((2048 * 512 + preserved_off))

RESULTS=$WORK/results
: >"$RESULTS"

# fio_once NAME FILE RW BS [fio options]: one fio job of T seconds at most;
# prints "IOPS KiB/s".
fio_once() {
  local name=$1 file=$2 rw=$3 bs=$4 out
  shift 4
  # Each job starts with nothing of the jobs before it still to be written
  # back: the machine's write-back of dirty image pages (and of backing
  # files) would otherwise slow whichever job runs next.
  sync
  out=$(fio --name="$name" --filename="$file" --rw="$rw" --bs="$bs" --direct=1 --ioengine=libaio --iodepth=16 \
    --runtime="$T" --output-format=terse --terse-version=3 --group_reporting "$@" 2>"$WORK/fio.err") ||
    die "fio $name failed: $(cat "$WORK/fio.err")"
  case $rw in
    *write*) awk -F';' '{print $49, $48}' <<<"$out" ;;
    *) awk -F';' '{print $8, $7}' <<<"$out" ;;
  esac
}

# record NAME RUNS: of the runs ("IOPS KiB/s" lines), the one of median IOPS
# goes to the results as "NAME IOPS MiB/s LOWEST HIGHEST", the last two the
# range of IOPS over the runs.
record() {
  local name=$1 iops kib mib n sorted lo hi
  sorted=$(grep . <<<"$2" | sort -n)
  n=$(grep -c . <<<"$sorted")
  read -r iops kib < <(sed -n "$(((n + 1) / 2))p" <<<"$sorted")
  lo=$(head -n 1 <<<"$sorted" | cut -d' ' -f1)
  hi=$(tail -n 1 <<<"$sorted" | cut -d' ' -f1)
  mib=$(awk "BEGIN { printf \"%.1f\", $kib / 1024 }")
  echo "$name $iops $mib $lo $hi" >>"$RESULTS"
  note "$(printf '%-28s %10s IOPS %9s MiB/s  (%s-%s)' "$name" "$iops" "$mib" "$lo" "$hi")"
}

# job NAME FILE RW BS [fio options]: REPEAT runs of one job.
job() {
  local runs="" r out
  for ((r = 0; r < REPEAT; r++)); do
    out=$(fio_once "$@") || exit 1
    runs+=$out$'\n'
  done
  record "$1" "$runs"
}

# first_job NAME FILE RW BS [fio options]: REPEAT runs, each on a fresh
# session, so that every write of every run is a first write of its chunk.
first_job() {
  local runs="" r out
  for ((r = 0; r < REPEAT; r++)); do
    snapshot_start data1
    out=$(fio_once "$@") || exit 1
    runs+=$out$'\n'
    snapshot_stop "$SNAP_ID"
  done
  record "$1" "$runs"
}

F=$mnt/bench.dat
S=${FILE_MIB}M
chunks=$((FILE_MIB * 16))

note "no session"
job origin.randwrite4k "$F" randwrite 4k --size=$S --time_based
job origin.randread4k "$F" randread 4k --size=$S --time_based
job origin.seqwrite64k "$F" write 64k --size=$S --time_based
job origin.seqread4k.untouched "$loop" read 4k --offset=$untouched_off --size=$read_len --time_based
job origin.seqread4k.preserved "$loop" read 4k --offset=$preserved_off --size=$read_len --time_based

# First writes: every write of the job to a chunk the session has not yet
# preserved (random ones 64 KiB aligned in the file, so each lies in a chunk
# of its own; sequential ones 64 KiB each, which share a chunk with the next
# write wherever ext4 put the file off the chunk size's alignment), each on a
# fresh session, ending at the file's last chunk.
note "first writes (fresh session each; bench.dat starts $((preserved_off % 65536)) bytes into a chunk)"
first_job first.randwrite4k "$F" randwrite 4k --size=$S --blockalign=64k --io_size=$((chunks * 4))k
first_job first.seqwrite64k "$F" write 64k --size=$S

snapshot_start data1
# Every chunk of bench.dat preserved, then the same jobs as without a session.
dd if=/dev/zero of="$F" bs=1M count=$FILE_MIB oflag=direct conv=notrunc status=none || die "cannot rewrite bench.dat"
note "preserved chunks (session $SNAP_ID)"
job preserved.randwrite4k "$F" randwrite 4k --size=$S --time_based
job preserved.randread4k "$F" randread 4k --size=$S --time_based
job preserved.seqwrite64k "$F" write 64k --size=$S --time_based
job session.seqread4k.untouched "$loop" read 4k --offset=$untouched_off --size=$read_len --time_based

note "replica $REPLICA"
attach rloop "$REPLICA" -r --direct-io=on
job replica.seqread4k.untouched "$rloop" read 4k --offset=$untouched_off --size=$read_len --time_based --readonly
job replica.seqread4k.preserved "$rloop" read 4k --offset=$preserved_off --size=$read_len --time_based --readonly
detach "$rloop"
snapshot_stop "$SNAP_ID"

unmount "$mnt"
detach "$loop"
stop_daemon 60

# The daemon's own cost: the same random jobs on bench.dat's blocks in the
# image file itself.
note "image file directly (daemon stopped)"
job direct.randwrite4k "$img" randwrite 4k --offset=$image_off --size=$((ext_blks * 4096)) --time_based
job direct.randread4k "$img" randread 4k --offset=$image_off --size=$((ext_blks * 4096)) --time_based
# The daemon's back end reads and writes an image file through the machine's
# page cache; so do these (16 threads: buffered I/O does not queue).
job cached.randwrite4k "$img" randwrite 4k --offset=$image_off --size=$((ext_blks * 4096)) --time_based \
  --direct=0 --ioengine=psync --iodepth=1 --numjobs=16
job cached.randread4k "$img" randread 4k --offset=$image_off --size=$((ext_blks * 4096)) --time_based \
  --direct=0 --ioengine=psync --iodepth=1 --numjobs=16

# The table: each job, its baseline and the target the ratio should reach.
get() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$RESULTS"; }
row() {
  local name=$1 base=${2:-} target=${3:-} iops mib range ratio="" verdict=""
  iops=$(get "$name" 2)
  mib=$(get "$name" 3)
  range="$(get "$name" 4)-$(get "$name" 5)"
  if [ -n "$base" ]; then
    ratio=$(awk -v a="$iops" -v b="$(get "$base" 2)" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    if [ -n "$target" ] && [ "$ratio" != - ]; then
      verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r >= t) ? "met" : "below" }')
      verdict="$verdict (>= $target)"
    fi
  fi
  printf '%-28s %10s %9s %15s  %-28s %6s  %s\n' "$name" "$iops" "$mib" "$range" "${base:--}" "${ratio:--}" "$verdict"
}
{
  echo "kov serve benchmark: fio, libaio, iodepth 16, direct I/O, ${T} s per job (median of $REPEAT), $(nproc) cores,"
  echo "load average at the start: $LOAD_AT_START, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-28s %10s %9s %15s  %-28s %6s  %s\n' job IOPS MiB/s "IOPS range" "against" ratio target
  row origin.randwrite4k direct.randwrite4k
  row origin.randread4k direct.randread4k
  row origin.randwrite4k cached.randwrite4k
  row origin.randread4k cached.randread4k
  row origin.seqwrite64k
  row origin.seqread4k.untouched
  row origin.seqread4k.preserved
  row first.randwrite4k origin.randwrite4k 0.4
  row first.seqwrite64k origin.seqwrite64k 0.4
  row preserved.randwrite4k origin.randwrite4k 0.95
  row preserved.seqwrite64k origin.seqwrite64k 0.95
  row preserved.randread4k origin.randread4k 0.95
  row session.seqread4k.untouched origin.seqread4k.untouched 0.95
  row replica.seqread4k.untouched origin.seqread4k.untouched 0.9
  row replica.seqread4k.preserved origin.seqread4k.preserved
  row direct.randwrite4k
  row direct.randread4k
  row cached.randwrite4k
  row cached.randread4k
} | tee "$WORK/table"
[ -n "$OUT" ] && cp "$WORK/table" "$OUT"
exit 0
