// The host's base block driver: disks backed by memory or by an image file.
//
// A disk gets a gendisk with its queue, a device number per partition and a
// node "/dev/<name>" and "/dev/<name><N>" for the user side. Its request
// function checks a bio, hands it to one of the disk's completion workers,
// which move the data between the bio's pages and the back end (no copy
// beyond that one) and end the bio there, in completion context. A test can
// ask for completion on the submitter's stack instead (`complete_inline`;
// bios held by host_disk_hold still end on a worker after the release).
//
// Back ends sit behind `disk_backend`, the one interface a later frontend
// (for example a FUSE server that exposes the host's disks to the machine's
// own kernel) needs to reach the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/types.h"

struct gendisk;

// The data behind a disk. Calls may come from several completion workers at
// once, for disjoint or overlapping ranges; a back end must be safe for that.
struct disk_backend {
  virtual ~disk_backend() = default;
  virtual uint64_t size_bytes() const = 0;
  // 0 or a negative error number.
  virtual int read(uint64_t offset, void *dst, size_t len) = 0;
  virtual int write(uint64_t offset, const void *src, size_t len) = 0;
  virtual int flush() = 0;
};

// Zero-filled memory of `size_bytes`, reserved lazily.
disk_backend *disk_backend_mem(uint64_t size_bytes);
// An image file of the machine, opened read-write (or read-only). None when
// it cannot be opened.
disk_backend *disk_backend_file(const std::string &path, bool read_only = false);

// A block device of the machine ("/dev/sdc"), opened read-write (or
// read-only) with O_DIRECT when the device takes it, buffered otherwise; its
// size comes from the device. It is opened exclusively (O_EXCL): a device
// the machine has mounted is refused. None (after printing why on stderr) when it
// cannot be opened. *direct, when given, tells which way it was opened.
disk_backend *disk_backend_blockdev(const std::string &path, bool read_only = false, bool *direct = nullptr);

struct disk_partition {
  uint64_t start_sect;
  uint64_t nr_sects;
};

struct host_disk_params {
  std::string name = "sda";
  int major = 8;
  int first_minor = 0;
  int minors = 16;
  uint64_t size_bytes = 64ull << 20;  // memory disks only
  std::string image_path;             // image-file disk when set
  // A back end made by the caller (for example disk_backend_blockdev); the
  // disk owns it from the call of host_disk_create on, also when that fails.
  // Takes precedence over image_path and size_bytes.
  disk_backend *backend = nullptr;
  bool read_only = false;
  // Partitions; when empty, the MBR partition table on the disk (if any) is
  // read. Partition N (1-based) gets minor first_minor + N; an entry of 0
  // sectors leaves its number unused.
  std::vector<disk_partition> partitions;
  unsigned int max_hw_sectors = 2048;  // 1 MiB per bio
  unsigned short max_segments = 256;
  unsigned int physical_block_size = 512;
  int completion_workers = 4;
  bool complete_inline = false;
};

struct host_disk;

// Creates and adds the disk. Returns none (after printing why on stderr) when
// the back end cannot be made or the numbers are taken.
host_disk *host_disk_create(const host_disk_params &params);
// Removes the disk: waits for its bios to end, deletes the gendisk, frees all.
void host_disk_destroy(host_disk *disk);
struct gendisk *host_disk_gendisk(host_disk *disk);
dev_t host_disk_devt(host_disk *disk, int partno = 0);
// The disk's back end. A write through it, like host_disk_write_raw, counts
// as a write of the disk: read-ahead of the disk's open files taken before it
// is not used after it.
disk_backend *host_disk_backend(host_disk *disk);

// Writes an MBR partition table with the given primary partitions to the
// first sector of a back end.
int host_write_mbr(disk_backend *backend, const std::vector<disk_partition> &parts);
// Reads the primary partitions of an MBR; empty when there is no valid table.
// An unused entry before a used one reads as {0, 0} so that partition
// numbers stay as on the disk (host_disk_create skips such entries).
std::vector<disk_partition> host_read_mbr(disk_backend *backend);

// Direct access to a disk's data, outside the block layer (for checking).
int host_disk_read_raw(host_disk *disk, uint64_t sector, void *buf, size_t len);
int host_disk_write_raw(host_disk *disk, uint64_t sector, const void *buf, size_t len);

// I/O errors: bios that touch [start, start + nr) (absolute sectors) in the
// given directions end with -EIO. `reads`/`writes` select the direction.
void host_disk_fail_range(host_disk *disk, uint64_t start, uint64_t nr, bool reads, bool writes);
void host_disk_clear_failures(host_disk *disk);

// Holding: while held, bios of the selected direction wait before they reach
// the back end; release lets them go in the order they were submitted, on one
// completion worker. For deterministic tests.
void host_disk_hold(host_disk *disk, bool reads, bool writes);
void host_disk_release(host_disk *disk);
// Bios waiting in the hold right now.
size_t host_disk_held(host_disk *disk);
// Waits (real time, at most `timeout_ms`) until at least `n` bios are held.
bool host_disk_wait_held(host_disk *disk, size_t n, int timeout_ms);

// Operation log: when on, every bio that reaches the back end is recorded in
// the order the back end carried it out; a bio failed by a fail range or by
// the back end is recorded with its error. Bios without data (a flush with
// bi_size 0) are neither held, logged nor counted. REQ_DISCARD zeroes its
// range; REQ_FLUSH flushes the back end before the bio's data moves.
struct disk_op {
  uint64_t seq;
  bool write;
  uint64_t sector;  // absolute
  uint32_t nr_sectors;
  int error;
};
void host_disk_record(host_disk *disk, bool on);
std::vector<disk_op> host_disk_ops(host_disk *disk);
void host_disk_clear_ops(host_disk *disk);
// Bios that reached the back end, by direction. Bios of one submitting
// thread reach the back end in the order it submitted them (held ones aside).
uint64_t host_disk_reads(host_disk *disk);
uint64_t host_disk_writes(host_disk *disk);

// Disk events, for frontends that show the host's disks outside it (a
// replica appears when its driver adds the disk). A watcher is called after
// every add_disk and del_gendisk of any disk, in the context of the caller
// (driver code, possibly under its own locks, never in completion context):
// it must not sleep for long nor call back into the block layer. Watchers
// are called in the order they were added; host_disk_unwatch returns once
// no call of that watcher runs any more.
struct host_disk_event {
  bool added;
  std::string name;  // "kov1", "sda"
  int major, first_minor;
  uint64_t size_bytes;  // of the whole disk
};
typedef void (*host_disk_watcher)(const host_disk_event &event, void *arg);
void host_disk_watch(host_disk_watcher fn, void *arg);
void host_disk_unwatch(host_disk_watcher fn, void *arg);
