#!/usr/bin/env bash
# cmake --install puts kov, its man page and its bash completion in place;
# the man page names every option of `kov backup --help`, and the completion
# offers the commands and a command's options.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
BUILD=${KOV_BUILD_DIR:?KOV_BUILD_DIR must name the build folder}

prefix=$WORK/prefix
cmake --install "$BUILD" --prefix "$prefix" >"$WORK/install.log" 2>&1 || fail "cmake --install: $(cat "$WORK/install.log")"
for f in bin/kov share/man/man1/kov.1 share/bash-completion/completions/kov; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
"$prefix/bin/kov" --version | grep -q '^driver ' || fail "the installed kov does not run"

if command -v groff >/dev/null; then
  groff -man -Tutf8 -ww -z "$prefix/share/man/man1/kov.1" 2>"$WORK/groff.err"
  [ ! -s "$WORK/groff.err" ] || fail "the man page has faults: $(cat "$WORK/groff.err")"
  groff -man -Tascii -P-c -P-b -P-u "$prefix/share/man/man1/kov.1" 2>/dev/null >"$WORK/man.txt"
  for opt in $("$KOV" backup --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$opt" "$WORK/man.txt" || fail "the man page does not describe $opt"
  done
else
  echo "note: groff is missing: the man page is not checked"
fi

# complete WORDS...: what the installed completion offers for the last word.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kov; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/kov" "$@"
}
[ "$(complete_words "$prefix/bin/kov" ba)" = backup ] || fail "completion of 'ba': $(complete_words "$prefix/bin/kov" ba)"
complete_words "$prefix/bin/kov" backup --no-s | grep -qx -- --no-sparse || fail "completion of 'backup --no-s'"
complete_words "$prefix/bin/kov" backup --ver | grep -qx -- --verify || fail "completion of 'backup --ver'"
finish
