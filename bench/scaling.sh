#!/usr/bin/env bash
# How the cost of a snapshot grows: runs every curve of scaling_bench and
# draws each as a PNG with gnuplot.
#
#   bench/scaling.sh OUTPUT_DIR [CURVE...]
#
# OUTPUT_DIR gets one CSV and one PNG per curve (writers, threads, buffer,
# sessions, memory); the machine's load before and after each is printed.
# Keep it outside the repository. The build directory ($BUILD_DIR, default
# build-rel) is configured as a Release build with the benchmarks and built
# first. Without CURVE names every curve runs.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:?usage: bench/scaling.sh OUTPUT_DIR [CURVE...]}
shift
build=${BUILD_DIR:-build-rel}
curves=${*:-writers threads buffer sessions memory}

command -v gnuplot >/dev/null || { echo "scaling.sh: gnuplot is needed (apt-get install gnuplot-nox)" >&2; exit 2; }
mkdir -p "$out"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target scaling_bench >/dev/null

# plot CSV PNG TITLE XLABEL YLABEL LOGX COLUMN:TITLE...
plot() {
  local csv=$1 png=$2 title=$3 xl=$4 yl=$5 logx=$6
  shift 6
  local series=""
  for s in "$@"; do
    series+="${series:+, }'$csv' using 1:${s%%:*} with linespoints title '${s#*:}'"
  done
  gnuplot <<EOF
set terminal png size 900,560
set output '$png'
set datafile separator ','
set datafile commentschars '#'
set key autotitle columnhead
set title '$title'
set xlabel '$xl'
set ylabel '$yl'
set grid
set yrange [0:*]
$( [ "$logx" = log ] && echo "set logscale x 2" )
plot $series
EOF
}

for c in $curves; do
  csv="$out/$c.csv"
  echo "== $c ($(uptime | sed 's/.*load/load/'))"
  "$build/bench/scaling_bench" "$c" | tee "$csv"
  echo "   done ($(uptime | sed 's/.*load/load/'))"
  case $c in
    writers)
      plot "$csv" "$out/$c.png" "64 KiB writes against writer threads (4 lent threads)" "writers" "MiB/s" log \
        "2:first writes" "5:writes to preserved chunks" "8:no session" ;;
    threads)
      plot "$csv" "$out/$c.png" "first 64 KiB writes against lent threads (1 MiB buffers)" "lent threads" \
        "MiB/s, copies left" log "2:first writes MiB/s" "5:backlog when the writes returned" ;;
    buffer)
      plot "$csv" "$out/$c.png" "first 64 KiB writes against staging-buffer size (4 threads)" "buffer KiB" \
        "MiB/s, copies left" log "2:first writes MiB/s" "5:backlog when the writes returned" ;;
    sessions)
      plot "$csv" "$out/$c.png" "origin 64 KiB writes against sessions on one disk" "sessions" "MiB/s" log \
        "2:first writes" "5:writes to preserved chunks" "8:no session" ;;
    memory)
      # One line per device size: memory against preserved chunks.
      for g in $(grep -v '^#' "$csv" | tail -n +2 | cut -d, -f1 | sort -un); do
        { head -1 "$csv"; grep "^$g," "$csv" | cut -d, -f2-; } | sed '1s/^device_gib,//' > "$out/memory_$g.csv"
      done
      series=()
      for f in $(ls "$out"/memory_*.csv | sort -t_ -k2 -n); do series+=("$f"); done
      {
        echo "set terminal png size 900,560"
        echo "set output '$out/$c.png'"
        echo "set datafile separator ','"
        echo "set title 'driver memory of one session against preserved chunks, per device size'"
        echo "set xlabel 'preserved chunks'"
        echo "set ylabel 'KiB'"
        echo "set grid"
        echo "set yrange [0:*]"
        echo -n "plot "
        sep=""
        for f in "${series[@]}"; do
          g=${f##*/memory_}; g=${g%.csv}
          echo -n "$sep'$f' every ::1 using 1:2 with linespoints title '$g GiB device'"
          sep=", "
        done
        echo
      } | gnuplot ;;
  esac
  echo "   $out/$c.png"
done
