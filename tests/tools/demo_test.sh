#!/usr/bin/env bash
# `kov demo`: both backups (full, then incremental from the change records)
# verify, the second really is incremental and copies less than the first.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

out=$("$KOV" demo --json 2>"$WORK/err")
status=$?
[ "$status" -eq 0 ] || fail "kov demo exited $status: $(cat "$WORK/err")"
[ "$(grep -c '"verified": true' <<<"$out")" -eq 2 ] || fail "both backups should verify: $out"
grep -q '"label": "snapshot 2", .*"incremental": true' <<<"$out" || fail "snapshot 2 should be incremental: $out"
copied=($(grep -o '"bytes_copied": [0-9]*' <<<"$out" | grep -o '[0-9]*$'))
[ "${copied[0]:-0}" -eq 268435456 ] || fail "the full backup should copy all 256 MiB, copied ${copied[0]:-none}"
[ "${copied[1]:-0}" -gt 0 ] && [ "${copied[1]}" -lt "${copied[0]}" ] ||
  fail "the incremental should copy something and less than the full one: ${copied[*]}"
grep -q '"chunks_preserved": [1-9]' <<<"$out" || fail "the writers should have made the snapshot preserve chunks: $out"
# Nothing is left in the temporary folder.
dir=$(grep -o '"out": "[^"]*"' <<<"$out" | head -1 | sed 's/"out": "\(.*\)\/[^/]*"/\1/')
[ -n "$dir" ] && [ ! -e "$dir" ] || fail "the demo's folder $dir is still there"

# The human form: the table with both rows verified.
"$KOV" demo >"$WORK/table" 2>&1 || fail "kov demo (table) failed: $(cat "$WORK/table")"
[ "$(grep -cE '^snapshot [12] .* ok$' "$WORK/table")" -eq 2 ] || fail "table: $(cat "$WORK/table")"
finish
