// Partition tables on a disk, numbered as Linux numbers them.
//
// MBR: the primary entries are partitions 1 to 4; an extended entry (type
// 0x05, 0x0f or 0x85) is only the container of the logical partitions,
// which follow its chain of extended boot records and are numbered from 5
// on, in chain order. GPT: a protective MBR (an entry of type 0xee) means
// the disk is read through its GPT: the header at sector 1 and its entry
// array, both checked by their CRC32; when the primary header or its array
// is damaged, the backup header (the primary's alternate sector, else the
// last sector of the disk) is used. Entry i (0-based) of the array is
// partition i + 1; unused entries leave their numbers unused.
//
// A partition that reaches past the end of the disk is not one of
// `parts`: it is listed in `refused` with the reason, never cut to fit.
// Sectors are 512 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/disk.h"

struct host_partition {
  int number = 0;  // 1-4 primary, 5... logical, 1... GPT entry
  uint64_t start_sect = 0;
  uint64_t nr_sects = 0;
  uint8_t mbr_type = 0;  // MBR type byte; 0 on a GPT disk
  std::string name;      // GPT partition name (ASCII part), empty on MBR
};

struct host_refused_partition {
  int number = 0;
  uint64_t start_sect = 0;
  uint64_t nr_sects = 0;
  std::string why;  // "reaches past the end of the disk (sectors 2048 to 40959 of 20480)"
};

struct host_partition_table {
  enum class kind { none, mbr, gpt };
  kind type = kind::none;
  std::vector<host_partition> parts;  // data partitions, by number
  std::vector<host_refused_partition> refused;
  // Set on a GPT disk read through its backup header, with what was wrong
  // with the primary one.
  bool used_backup_gpt = false;
  std::string primary_gpt_problem;
};

// Reads the partition table of a back end. 0 on success (also for a disk
// with no table: type none); -EIO when the back end cannot be read;
// -EINVAL when the disk has a protective MBR but neither GPT header (with
// its array) is sound, with the reason in `*why`. Does not sleep on locks;
// may block on the back end's I/O.
int host_read_partitions(disk_backend *backend, host_partition_table *out, std::string *why = nullptr);

// The table as host_disk_params::partitions wants it: entry N - 1 is
// partition N, {0, 0} where a number is unused.
std::vector<disk_partition> host_partition_layout(const host_partition_table &table);

// A partition by number, or none.
const host_partition *host_find_partition(const host_partition_table &table, int number);
const host_refused_partition *host_find_refused(const host_partition_table &table, int number);

// CRC-32 (the IEEE polynomial, as GPT and zlib use it) of `len` bytes,
// continued from `crc` (0 to start).
uint32_t host_crc32(uint32_t crc, const void *data, size_t len);
