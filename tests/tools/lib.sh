# Helpers for the command-line tests: a scratch folder, disk images with an
# MBR, and checks that name what went wrong.

KOV=${KOV:?KOV must name the kov binary}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kov_tool_test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILS=0

fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}

# Little-endian 32-bit value as printf escapes.
le32() {
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

# make_image FILE SIZE_MIB [START_SECTOR SECTORS]...: a sparse image with an
# MBR naming the given primary partitions (type 0x83).
make_image() {
  local file=$1 size=$2
  shift 2
  rm -f "$file"
  truncate -s "${size}M" "$file"
  local entry=0
  while [ $# -ge 2 ]; do
    # status, CHS start (unused), type, CHS end (unused), LBA start, sectors
    printf "\\x00\\xff\\xff\\xff\\x83\\xff\\xff\\xff$(le32 "$1")$(le32 "$2")" |
      dd of="$file" bs=1 seek=$((446 + 16 * entry)) conv=notrunc status=none
    entry=$((entry + 1))
    shift 2
  done
  printf '\x55\xaa' | dd of="$file" bs=1 seek=510 conv=notrunc status=none
}

# fill FILE START_SECTOR SECTORS: random data into a range of an image.
fill() {
  dd if=/dev/urandom of="$1" bs=512 seek="$2" count="$3" conv=notrunc status=none
}

# extract IMAGE START_SECTOR SECTORS OUT: a range of an image as a file.
extract() {
  dd if="$1" of="$4" bs=512 skip="$2" count="$3" status=none
}

finish() {
  if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
