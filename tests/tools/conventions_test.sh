#!/usr/bin/env bash
# The conventions of the command line: versions, short options, the image on
# stdout, forced progress lines, size and duration suffixes.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

export TMPDIR=$WORK/tmp
mkdir "$TMPDIR"
img=$WORK/disk.raw
make_image "$img" 24 2048 16384 18432 8192
fill "$img" 2048 16384
extract "$img" 2048 16384 "$WORK/want"

# --- Versions: the tool's and the driver's own.
for args in "--version" "version"; do
  # shellcheck disable=SC2086
  out=$("$KOV" $args 2>"$WORK/err") || fail "kov $args: $(cat "$WORK/err")"
  grep -qE '^kov [0-9]+\.[0-9]+\.[0-9]+$' <<<"$out" || fail "kov $args: no tool version: $out"
  grep -qE '^driver [0-9]+\.[0-9]+\.[0-9]+ build [0-9]+$' <<<"$out" || fail "kov $args: no driver version: $out"
done
"$KOV" help | grep -q '^  version' || fail "kov help does not list version"

# --- Short options, lowercase size suffixes, an interval of an hour (one
# cycle: nothing waits for it).
"$KOV" backup -i "$img" --partition 1 -o "$WORK/s.img" -q --buffer 64k --fs-cache 1m --interval 1h \
  >"$WORK/out" 2>"$WORK/err" || fail "short options: $(cat "$WORK/err")"
[ ! -s "$WORK/out" ] && [ ! -s "$WORK/err" ] || fail "-q printed: $(cat "$WORK/out" "$WORK/err")"
cmp -s "$WORK/want" "$WORK/s.img" || fail "short options: the backup differs"
"$KOV" backup -i "$img" -o "$WORK/x.img" --interval 25h >/dev/null 2>"$WORK/err"
[ $? -eq 2 ] && grep -qF "kov: --interval: invalid value '25h' (expected a duration from 0s to 86400s" "$WORK/err" ||
  fail "--interval 25h: $(cat "$WORK/err")"

# --- -p: progress lines although stderr is a file; without it none.
"$KOV" backup -i "$img" --partition 1 -o "$WORK/p.img" -p >/dev/null 2>"$WORK/err" || fail "-p: $(cat "$WORK/err")"
grep -qE '^backup .*8 MiB / 8 MiB' "$WORK/err" || fail "-p: no progress line: $(cat "$WORK/err")"
"$KOV" backup -i "$img" --partition 1 -o "$WORK/p.img" --json >/dev/null 2>"$WORK/err" || fail "--json: $(cat "$WORK/err")"
grep -q 'MiB /' "$WORK/err" && fail "--json without -p drew progress: $(cat "$WORK/err")"

# --- --out -: the image on stdout, the summary on stderr, no file.
"$KOV" backup -i "$img" --partition 1 -o - >"$WORK/stream.img" 2>"$WORK/err" || fail "--out -: $(cat "$WORK/err")"
cmp -s "$WORK/want" "$WORK/stream.img" || fail "--out -: the stream differs from the partition"
grep -q '^full ' "$WORK/err" || fail "--out -: no summary on stderr: $(cat "$WORK/err")"
ls "$WORK"/-* >/dev/null 2>&1 && fail "--out - made a file"
# Through a pipe that closes early: a failure, said.
"$KOV" backup -i "$img" --partition 1 -o - -q 2>"$WORK/err" | head -c 1000 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" -eq 1 ] && grep -q "Broken pipe" "$WORK/err" || fail "--out - into a closed pipe: status $status: $(cat "$WORK/err")"
# args | message
cases=(
  "--json|kov: --json: with --out - the image goes to stdout"
  "--verify|kov: --verify: with --out - there is no file to check"
  "--cycles 2|kov: --cycles: with --out - only one backup can go to stdout"
)
for c in "${cases[@]}"; do
  IFS='|' read -r extra msg <<<"$c"
  # shellcheck disable=SC2086
  "$KOV" backup -i "$img" --partition 1 -o - $extra >"$WORK/out" 2>"$WORK/err"
  status=$?
  [ "$status" -eq 2 ] && grep -qF -- "$msg" "$WORK/err" || fail "[--out - $extra] status $status: $(cat "$WORK/err")"
done
[ -z "$(ls -A "$TMPDIR")" ] || fail "scratch folders left: $(ls "$TMPDIR")"
finish
