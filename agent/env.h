// The machine the agent backs up, for tools and tests: a memory disk with an
// MBR and partitions, the file-system stand-in mounted on one of them, and a
// writer workload that keeps the file system busy.
//
// This plays the machine's side, not the agent's: it uses the host's disks
// and file system directly. The backup logic (agent.h) never does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct host_disk;
struct fs_standin;

struct kov_env_disk_params {
  std::string name = "sdb";
  int major = 8;
  int first_minor = 16;
  uint64_t size_bytes = 64ull << 20;
  // Partition sizes in bytes (multiples of 512), laid out from sector 2048
  // back to back.
  std::vector<uint64_t> partition_bytes = {16ull << 20};
  int completion_workers = 4;
};

struct kov_env_disk {
  host_disk *disk = nullptr;
  std::string name;
  int major = 0;
  int first_minor = 0;
  struct part {
    uint64_t start_sect, nr_sects;
  };
  std::vector<part> parts;  // partition N is parts[N - 1], minor first_minor + N

  std::string path(int partno) const { return "/dev/" + name + (partno ? std::to_string(partno) : ""); }
  int minor(int partno) const { return first_minor + partno; }
  uint64_t part_bytes(int partno) const { return parts[partno - 1].nr_sects * 512; }
};

// Creates the disk with an MBR naming its partitions. Throws
// std::runtime_error when it cannot.
kov_env_disk kov_env_make_disk(const kov_env_disk_params &params);
void kov_env_destroy_disk(kov_env_disk &disk);

// Raw access to a partition's bytes, outside the block layer.
void kov_env_write_part(const kov_env_disk &disk, int partno, uint64_t offset, const void *buf, size_t len);
std::vector<uint8_t> kov_env_read_part(const kov_env_disk &disk, int partno, uint64_t offset, size_t len);

// The contents of the pattern block of `len` bytes at `offset` for a
// generation: every 8-byte word names its byte offset and the generation, so
// a wrong, stale or shifted block is recognised.
std::vector<uint8_t> kov_env_pattern(uint64_t offset, size_t len, uint64_t gen);
// Word `i` of a pattern block decoded: offset and generation.
void kov_env_decode(uint64_t word, uint64_t *offset, uint64_t *gen);

// Mounts the stand-in on partition `partno`. Throws when it cannot.
fs_standin *kov_env_mount(const kov_env_disk &disk, int partno, size_t cache_limit_bytes = 8u << 20);
void kov_env_umount(fs_standin *fs);

// Writers: `threads` threads writing 4 KiB pattern blocks at random
// page-aligned offsets of the file system's device, each block with a
// generation of its own. `rate` is the writes per second of
// each thread (0: as fast as they can). With `keep_log` every accepted write
// is logged as (seq, offset, generation), which is all it takes to rebuild the device's
// contents at any sequence number.
class kov_env_writers {
 public:
  struct entry {
    uint64_t seq;     // the file system's sequence number of the write
    uint64_t offset;  // byte offset on the device
    uint64_t gen;     // the pattern generation the block carries
  };
  kov_env_writers(fs_standin *fs, uint64_t device_bytes, int threads, double rate, uint64_t seed,
                  bool keep_log = true);
  ~kov_env_writers();  // stops
  void stop();
  // One more logged block at `offset` (page-aligned), written by the
  // calling thread: false when the file system refused it.
  bool write_block(uint64_t offset);
  uint64_t writes() const { return writes_.load(); }
  int errors() const { return errors_.load(); }
  std::vector<entry> log() const;
  // The device as it was after every write up to `seq`: `initial` with the
  // logged writes of sequence number <= seq applied in order.
  std::vector<uint8_t> image_at(const std::vector<uint8_t> &initial, uint64_t seq) const;
  // Distinct 4 KiB blocks written with sequence numbers in (after, upto].
  uint64_t blocks_written(uint64_t after, uint64_t upto) const;

 private:
  void run(int index);

  fs_standin *fs_;
  uint64_t device_bytes_;
  double rate_;
  uint64_t seed_;
  bool keep_log_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> next_gen_{1};
  std::atomic<int> errors_{0};
  mutable std::mutex mu_;
  std::vector<entry> log_;  // guarded by mu_
  std::vector<std::thread> threads_;
};
