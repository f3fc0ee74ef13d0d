#!/usr/bin/env bash
# How the cost of a snapshot grows: runs every curve of scaling_bench and
# draws each as a PNG with gnuplot.
#
#   bench/scaling.sh OUTPUT_DIR [CURVE...]
#
# OUTPUT_DIR gets one CSV and one PNG per curve (writers, threads, buffer,
# sessions, memory, chunktable; memory also draws memory_device.png, and the
# rate curves a CURVE_cpu.png of the processor time per MiB), and load.txt
# with the machine's load before and after each curve and the busiest
# processes before it. Keep it
# outside the repository. The build directory ($BUILD_DIR, default
# build-rel) is configured as a Release build with the benchmarks and built
# first. Without CURVE names every curve runs. The backing files go to
# $TMPDIR (default /tmp). PLOT_ONLY=1 draws the CSVs already in OUTPUT_DIR
# again without running anything.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:?usage: bench/scaling.sh OUTPUT_DIR [CURVE...]}
shift
build=${BUILD_DIR:-build-rel}
curves=${*:-writers threads buffer sessions memory chunktable}

command -v gnuplot >/dev/null || { echo "scaling.sh: gnuplot is needed (apt-get install gnuplot-nox)" >&2; exit 2; }
mkdir -p "$out"
if [ -z "${PLOT_ONLY:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j4 --target scaling_bench >/dev/null
fi

# plot CSV PNG TITLE XLABEL YLABEL Y2LABEL SERIES...
# Each SERIES is "USING|TITLE|STYLE|AXES": gnuplot's using columns, the
# line's title, its style (yerrorlines for median:lowest:highest) and x1y1 or
# x1y2. An empty Y2LABEL leaves the right axis off. The x axis is
# logarithmic (base 2).
plot() {
  local csv=$1 png=$2 title=$3 xl=$4 yl=$5 y2l=$6
  shift 6
  local series="" u t st ax y2=""
  for s in "$@"; do
    IFS='|' read -r u t st ax <<<"$s"
    series+="${series:+, }'$csv' every ::1 using $u with $st axes $ax title '$t'"
  done
  [ -n "$y2l" ] && y2="set y2label '$y2l'; set y2tics; set ytics nomirror; set y2range [0:*]"
  gnuplot <<EOF
set terminal png size 1000,640
set output '$png'
set datafile separator ','
set datafile commentschars '#'
set title "$title" noenhanced
set xlabel '$xl' noenhanced
set ylabel '$yl' noenhanced
set grid
set key outside bottom center horizontal noenhanced
set logscale x 2
set offsets graph 0.03, graph 0.03, 0, 0
set yrange [0:*]
$y2
plot $series
EOF
}

# rows CSV COLUMN VALUE: the header and the rows whose COLUMN equals VALUE.
rows() { awk -F, -v c="$2" -v v="$3" 'NR == 1 || (!/^#/ && $c == v)' "$1"; }

for c in $curves; do
  csv="$out/$c.csv"
  if [ -n "${PLOT_ONLY:-}" ]; then
    [ -f "$csv" ] || { echo "scaling.sh: no $csv to draw" >&2; continue; }
  else
    echo "== $c ($(uptime | sed 's/.*load/load/'))" | tee -a "$out/load.txt"
    # What else ran just before: the busiest processes over half a second.
    top -bn2 -d 0.5 -w 160 | awk '/^top -/ {n++} n == 2' | sed -n '7,13p' >>"$out/load.txt" || true
    # A curve that fails part-way (a step failed, or a session failed and
    # stopped preserving) keeps the points it has, marked in its CSV.
    "$build/bench/scaling_bench" "$c" | tee "$csv" ||
      echo "# scaling_bench $c failed here (run.log or stderr has why)" | tee -a "$csv"
    echo "   done ($(uptime | sed 's/.*load/load/'))" | tee -a "$out/load.txt"
  fi
  case $c in
    writers)
      plot "$csv" "$out/$c.png" \
        "64 KiB origin writes against writer threads\n(one session, 4 lent threads, 1 MiB buffers; median, lowest, highest of 3 runs)" \
        "writer threads" "MiB/s" "" \
        "1:2:3:4|first writes|yerrorlines|x1y1" "1:5:6:7|writes to preserved chunks|yerrorlines|x1y1" \
        "1:8|no session|linespoints|x1y1"
      plot "$csv" "$out/${c}_cpu.png" \
        "processor time of the whole program per MiB written, against writer threads\n(first writes: until their copies are in the files; median of 3 runs)" \
        "writer threads" "us per MiB" "" \
        "1:9|first writes|linespoints|x1y1" "1:10|writes to preserved chunks|linespoints|x1y1" \
        "1:11|no session|linespoints|x1y1"
      echo "   $out/${c}_cpu.png" ;;
    threads | buffer)
      if [ "$c" = threads ]; then
        what="lent threads (1 MiB buffers)" xl="lent threads"
      else
        what="staging-buffer size (4 lent threads)" xl="staging buffer per thread, KiB"
      fi
      plot "$csv" "$out/$c.png" \
        "first 64 KiB writes of 256 MiB by one writer against $what\nmedian, lowest, highest of 5 runs" \
        "$xl" "MiB/s" "copies queued in memory (64 KiB each)" \
        "1:2:3:4|first writes, MiB/s (left)|yerrorlines|x1y1" "1:5|peak backlog|linespoints|x1y2" \
        "1:6|backlog when the writes returned|linespoints|x1y2" "1:7|backlog 100 ms later|linespoints|x1y2"
      plot "$csv" "$out/${c}_cpu.png" \
        "processor time of the whole program per MiB first-written, against $what\nuntil the stop has every copy in the files; median of 5 runs" \
        "$xl" "us per MiB" "" "1:9|first writes|linespoints|x1y1"
      echo "   $out/${c}_cpu.png" ;;
    sessions)
      plot "$csv" "$out/$c.png" \
        "64 KiB writes of one partition against sessions on its disk\n(1 lent thread each; median, lowest, highest of 3 runs)" \
        "sessions" "MiB/s" "" \
        "1:2:3:4|first writes, all sessions on the partition|yerrorlines|x1y1" \
        "1:5:6:7|preserved, all sessions on the partition|yerrorlines|x1y1" \
        "1:8:9:10|first writes, one session per partition|yerrorlines|x1y1" \
        "1:11:12:13|preserved, one session per partition|yerrorlines|x1y1" \
        "1:14|no session|linespoints|x1y1"
      plot "$csv" "$out/${c}_cpu.png" \
        "processor time of the whole program per MiB written, against sessions on the disk\n(first writes: until every copy is in the files; median of 3 runs)" \
        "sessions" "us per MiB" "" \
        "1:15|first writes, all sessions on the partition|linespoints|x1y1" \
        "1:16|preserved, all sessions on the partition|linespoints|x1y1" \
        "1:17|first writes, one session per partition|linespoints|x1y1" \
        "1:18|preserved, one session per partition|linespoints|x1y1" "1:19|no session|linespoints|x1y1"
      echo "   $out/${c}_cpu.png" ;;
    memory)
      # Against preserved chunks: one line per device size (the live bytes)
      # and the peak while the chunks were first-written.
      sizes=$(awk -F, 'NR > 1 && !/^#/ {print $1}' "$csv" | sort -un)
      series=""
      for g in $sizes; do
        rows "$csv" 1 "$g" >"$out/memory_$g.csv"
        series+="${series:+, }'$out/memory_$g.csv' every ::1 using 2:3 with linespoints title 'live, $g GiB device'"
        series+=", '$out/memory_$g.csv' every ::1 using 2:5 with points title 'peak while written, $g GiB'"
      done
      gnuplot <<EOF
set terminal png size 1000,640
set output '$out/memory.png'
set datafile separator ','
set title "one session's driver memory (4 lent threads) against preserved chunks\nthe live lines of all device sizes lie on each other" noenhanced
set xlabel 'preserved chunks (64 KiB)'
set ylabel 'KiB'
set grid
set key outside right top noenhanced font ',9'
set yrange [0:*]
plot $series
EOF
      # Against device size: nothing preserved, and 16384 chunks preserved.
      rows "$csv" 2 0 >"$out/memory_device_0.csv"
      rows "$csv" 2 16384 >"$out/memory_device_16384.csv"
      gnuplot <<EOF
set terminal png size 1000,640
set output '$out/memory_device.png'
set datafile separator ','
set title 'driver memory of one session against device size (sparse memory disks)' noenhanced
set xlabel 'device size, GiB'
set ylabel 'KiB'
set grid
set logscale x 2
set key outside bottom center horizontal noenhanced
set yrange [0:*]
plot '$out/memory_device_0.csv' every ::1 using 1:3 with linespoints title 'live, nothing preserved', \
  '$out/memory_device_16384.csv' every ::1 using 1:3 with linespoints title 'live, 16384 chunks (1 GiB) preserved', \
  '$out/memory_device_16384.csv' every ::1 using 1:5 with linespoints title 'peak while those were first-written'
EOF
      echo "   $out/memory_device.png" ;;
    chunktable)
      gnuplot <<EOF
set terminal png size 1000,640
set output '$out/$c.png'
set datafile separator ','
set title "a session's chunk table alone, holding every chunk of a device of the size below" noenhanced
set xlabel 'preserved chunks, and the device they fill'
set ylabel 'MiB allocated'
set y2label 'ns per lookup'
set logscale x 2
set logscale y 10
set logscale y2 10
set y2tics
set ytics nomirror
set grid
set bmargin 8
set xlabel offset 0,-1
set key outside bottom center horizontal noenhanced
plot '$csv' every ::1 using 1:(\$3/1024):xtic(sprintf("%d\n%.0f GiB", \$1, \$2)) with linespoints axes x1y1 title 'table, MiB (left)', \
  '' every ::1 using 1:5 with linespoints axes x1y2 title 'lookup of a preserved chunk, ns', \
  '' every ::1 using 1:6 with linespoints axes x1y2 title 'lookup of an absent chunk, ns'
EOF
      ;;
  esac
  echo "   $out/$c.png"
done
