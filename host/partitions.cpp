/*
 * Reads sector 0 of a disk, follows either the GPT or the MBR layout found there, and sorts the
 * partitions into accepted and refused ones. Entries of both layouts end in the same bounds check,
 * so a partition that does not fit lands in the refused list and does not fail the read. A damaged
 * primary GPT falls back to a backup, and only when both are unusable is the table rejected. The
 * remaining functions work on a filled table: they look partitions up by number or turn them into
 * an array indexed by number.
 */
#include "host/partitions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace {

constexpr uint64_t kSector = 512;
// Four 16-byte entries start here and end at 510, where the two signature bytes follow.
constexpr size_t kMbrTable = 446;
constexpr uint8_t kTypeProtective = 0xee;
// Bound of the extended boot record chain: a loop or a damaged chain ends
// the walk instead of the reader.
constexpr int kMaxLogical = 256;
// Bound of a GPT entry array: the usual one holds 128 entries of 128 bytes.
constexpr uint64_t kMaxEntryArray = 1u << 20;

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// Any nonzero result from the backend becomes -EIO, so callers never see its own codes.
int read_sectors(disk_backend *be, uint64_t sector, void *buf, size_t len) {
  return be->read(sector * kSector, buf, len) ? -EIO : 0;
}

std::string range_text(uint64_t start, uint64_t nr, uint64_t nr_disk) {
  return "sectors " + std::to_string(start) + " to " + std::to_string(start + nr - 1) + " of a disk of " +
         std::to_string(nr_disk);
}

// Adds a partition, or refuses it when it does not fit on the disk.
void add(host_partition_table *t, int number, uint64_t start, uint64_t nr, uint8_t type, std::string name,
         uint64_t nr_disk) {
  // The order matters: `start >= nr_disk` is ruled out before the subtraction, which would
  // otherwise wrap. On a disk of 1000 sectors, start 900 with 100 sectors fits and with 101 is
  // refused.
  if (start == 0 || start >= nr_disk || nr > nr_disk - start) {
    host_refused_partition r;
    r.number = number;
    r.start_sect = start;
    r.nr_sects = nr;
    r.why = start == 0 ? "starts in sector 0, the partition table's own"
                       : "reaches past the end of the disk (" + range_text(start, nr, nr_disk) + ")";
    t->refused.push_back(r);
    return;
  }
  host_partition p;
  p.number = number;
  p.start_sect = start;
  p.nr_sects = nr;
  p.mbr_type = type;
  p.name = std::move(name);
  t->parts.push_back(p);
}

// The logical partitions inside the extended partition at `ext_start`:
// each boot record holds a data entry (relative to the record) and a link
// to the next record (relative to the extended partition's start).
int read_logical(disk_backend *be, host_partition_table *t, uint64_t ext_start, uint64_t ext_nr, int *next,
                 uint64_t nr_disk) {
  // Records already visited; meeting one again means the chain loops, and the walk ends with what
  // it has found.
  std::set<uint64_t> seen;
  uint64_t ebr = ext_start;
  // `next` belongs to the caller, so numbering runs on across several extended partitions.
  for (int hops = 0; hops < kMaxLogical && *next < 5 + kMaxLogical; hops++) {
    if (ebr >= nr_disk || !seen.insert(ebr).second) break;
    uint8_t s[kSector];
    if (int r = read_sectors(be, ebr, s, sizeof s)) return r;
    // A record without the signature ends the chain quietly; only a failed read is an error.
    if (s[510] != 0x55 || s[511] != 0xaa) break;
    uint64_t link = 0;
    for (int i = 0; i < 4; i++) {
      const uint8_t *e = s + kMbrTable + 16 * i;
      uint32_t start = le32(e + 8), nr = le32(e + 12);
      if (e[4] == 0 || nr == 0) continue;
      if (is_extended(e[4])) {
        // Only the first link in a record counts. With the extended partition at 2048, a link of
        // 8192 leads to the record at 10240, and a data entry there with start 63 begins at 10303.
        if (!link) link = ext_start + start;
        continue;
      }
      add(t, (*next)++, ebr + start, nr, e[4], "", nr_disk);
    }
    // A link may not leave the extended partition, whose length the caller has already cut to the
    // end of the disk.
    if (!link || link < ext_start || link >= ext_start + ext_nr) break;
    ebr = link;
  }
  return 0;
}

struct gpt_header {
  uint64_t my_lba, alternate_lba, entries_lba;
  uint32_t entries, entry_size, entries_crc;
};

// Checks the GPT header at `lba` and its entry array; fills `array`.
// Empty on success, else what is wrong.
std::string read_gpt(disk_backend *be, uint64_t lba, uint64_t nr_disk, gpt_header *h,
                     std::vector<uint8_t> *array) {
  // `h` is filled before its checks are done, so its contents count only when the result is empty.
  uint8_t s[kSector];
  if (lba == 0 || lba >= nr_disk) return "its sector " + std::to_string(lba) + " is not on the disk";
  if (read_sectors(be, lba, s, sizeof s)) return "sector " + std::to_string(lba) + " cannot be read";
  if (memcmp(s, "EFI PART", 8) != 0) return "no GPT header in sector " + std::to_string(lba);
  uint32_t size = le32(s + 12);
  // 92 bytes reach just past the last field read below (offset 88, 4 bytes); the upper limit keeps
  // the checksum inside `s`.
  if (size < 92 || size > kSector) return "the header in sector " + std::to_string(lba) + " has a bad size";
  uint32_t crc = le32(s + 16);
  // The header's checksum is computed with its own field as zero, so the stored value has to be
  // saved first.
  memset(s + 16, 0, 4);
  if (host_crc32(0, s, size) != crc)
    return "the header in sector " + std::to_string(lba) + " fails its CRC32 check";
  h->my_lba = le64(s + 24);
  h->alternate_lba = le64(s + 32);
  h->entries_lba = le64(s + 72);
  h->entries = le32(s + 80);
  h->entry_size = le32(s + 84);
  h->entries_crc = le32(s + 88);
  if (h->my_lba != lba)
    return "the header in sector " + std::to_string(lba) + " names another sector as its own";
  // The product is taken in 64 bits so that it cannot wrap below the limit. The minimum of 128
  // also covers the name, which ends at 56 + 72 = 128.
  if (h->entry_size < 128 || h->entry_size % 8 || (uint64_t)h->entries * h->entry_size > kMaxEntryArray)
    return "the header in sector " + std::to_string(lba) + " describes an impossible entry array";
  uint64_t bytes = (uint64_t)h->entries * h->entry_size;
  // Reads are in whole sectors but the checksum covers only the entries: 5 entries of 128 bytes
  // are 640 bytes, read as 2 sectors.
  uint64_t sectors = (bytes + kSector - 1) / kSector;
  if (h->entries_lba == 0 || h->entries_lba >= nr_disk || sectors > nr_disk - h->entries_lba)
    return "the entry array of the header in sector " + std::to_string(lba) + " is not on the disk";
  array->assign(sectors * kSector, 0);
  if (sectors && read_sectors(be, h->entries_lba, array->data(), array->size()))
    return "the entry array in sector " + std::to_string(h->entries_lba) + " cannot be read";
  if (host_crc32(0, array->data(), bytes) != h->entries_crc)
    return "the entry array of the header in sector " + std::to_string(lba) + " fails its CRC32 check";
  return "";
}

// The ASCII characters of a GPT name (UTF-16LE, 36 units).
std::string gpt_name(const uint8_t *p) {
  std::string n;
  for (int i = 0; i < 36; i++) {
    uint16_t c = (uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
    if (c == 0) break;
    // Each unit outside printable ASCII gives one '?', so a surrogate pair gives two.
    n += c < 0x80 && c >= 0x20 ? (char)c : '?';
  }
  return n;
}

}  // namespace

// Bitwise CRC-32. The inversion on entry and exit lets a previous result be passed as `crc` to
// continue over the next piece of data.
uint32_t host_crc32(uint32_t crc, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  while (len--) {
    crc ^= *p++;
    // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// `t` is cleared first, so nothing from an earlier read survives. `why` may be null and is written
// only when neither GPT copy is usable.
int host_read_partitions(disk_backend *be, host_partition_table *t, std::string *why) {
  *t = host_partition_table{};
  if (!be) return -EINVAL;
  const uint64_t nr_disk = be->size_bytes() / kSector;
  if (nr_disk == 0) return 0;
  uint8_t mbr[kSector];
  if (int r = read_sectors(be, 0, mbr, sizeof mbr)) return r;
  // A disk without the signature is simply unpartitioned: success with an empty table.
  if (mbr[510] != 0x55 || mbr[511] != 0xaa) return 0;

  bool protective = false;
  for (int i = 0; i < 4; i++)
    if (mbr[kMbrTable + 16 * i + 4] == kTypeProtective) protective = true;

  if (protective) {
    gpt_header h{};
    std::vector<uint8_t> array;
    std::string primary = read_gpt(be, 1, nr_disk, &h, &array);
    if (!primary.empty()) {
      // The primary's alternate sector is trusted only when the primary
      // itself reads as a header; otherwise the disk's last sector.
      uint8_t s[kSector];
      uint64_t alt = nr_disk - 1;
      // Sector 1 is the primary itself, so an alternate must lie beyond it.
      if (read_sectors(be, 1, s, sizeof s) == 0 && memcmp(s, "EFI PART", 8) == 0 && le64(s + 32) < nr_disk &&
          le64(s + 32) > 1)
        alt = le64(s + 32);
      std::string backup = read_gpt(be, alt, nr_disk, &h, &array);
      // The alternate named by the primary may itself be wrong, so the last sector gets a try too.
      if (!backup.empty() && alt != nr_disk - 1) backup = read_gpt(be, nr_disk - 1, nr_disk, &h, &array);
      if (!backup.empty()) {
        if (why) *why = "the disk has a protective MBR but no sound GPT: " + primary + "; backup: " + backup;
        return -EINVAL;
      }
      t->used_backup_gpt = true;
      t->primary_gpt_problem = primary;
    }
    t->type = host_partition_table::kind::gpt;
    static const uint8_t unused_type[16] = {};
    for (uint32_t i = 0; i < h.entries; i++) {
      const uint8_t *e = array.data() + (uint64_t)i * h.entry_size;
      // Unused slots are skipped but keep their number: an entry at index 2 is partition 3 even if
      // the first two are empty.
      if (memcmp(e, unused_type, 16) == 0) continue;
      uint64_t first = le64(e + 32), last = le64(e + 40);
      int number = (int)i + 1;
      // Checked before the length is computed, as the unsigned difference would wrap. `last` is
      // inclusive: 2048 to 4095 is 2048 sectors.
      if (last < first) {
        t->refused.push_back({number, first, 0, "ends before it starts"});
        continue;
      }
      add(t, number, first, last - first + 1, 0, gpt_name(e + 56), nr_disk);
    }
    return 0;
  }

  t->type = host_partition_table::kind::mbr;
  // Numbers 1 to 4 belong to the four slots of the MBR, used or not, so logical partitions start
  // at 5.
  int next_logical = 5;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = mbr + kMbrTable + 16 * i;
    uint32_t start = le32(e + 8), nr = le32(e + 12);
    if (e[4] == 0 || nr == 0) continue;
    if (is_extended(e[4])) {
      // The container holds no data of its own: only its logical
      // partitions count, each checked against the end of the disk.
      if (start == 0 || start >= nr_disk) continue;
      if (int r = read_logical(be, t, start, std::min<uint64_t>(nr, nr_disk - start), &next_logical, nr_disk))
        return r;
      continue;
    }
    add(t, i + 1, start, nr, e[4], "", nr_disk);
  }
  return 0;
}

// Element `number - 1` holds the partition, and gaps stay {0, 0}: partitions 1 and 5 give five
// elements with three empty ones between. Refused partitions are not entered.
std::vector<disk_partition> host_partition_layout(const host_partition_table &t) {
  std::vector<disk_partition> v;
  for (const host_partition &p : t.parts) {
    if ((size_t)p.number > v.size()) v.resize((size_t)p.number, disk_partition{0, 0});
    v[(size_t)p.number - 1] = {p.start_sect, p.nr_sects};
  }
  return v;
}

// The result points into `t` and lasts only as long as its `parts` are unchanged.
const host_partition *host_find_partition(const host_partition_table &t, int number) {
  for (const host_partition &p : t.parts)
    if (p.number == number) return &p;
  return nullptr;
}

const host_refused_partition *host_find_refused(const host_partition_table &t, int number) {
  for (const host_refused_partition &p : t.refused)
    if (p.number == number) return &p;
  return nullptr;
}
