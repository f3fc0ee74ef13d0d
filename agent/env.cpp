// The machine's side for tools and tests (see env.h).
#include "agent/env.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/user.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kFirstSector = 2048;

}  // namespace

kov_env_disk kov_env_make_disk(const kov_env_disk_params &p) {
  kov_env_disk d;
  d.name = p.name;
  d.major = p.major;
  d.first_minor = p.first_minor;
  std::vector<disk_partition> parts;
  // Partitions are laid out in 512-byte sectors, each starting where the last one ended: with two
  // of 16 MiB (32768 sectors), the first starts at 2048 and the second at 34816.
  uint64_t sect = kFirstSector;
  for (uint64_t bytes : p.partition_bytes) {
    if (bytes == 0 || bytes % 512) throw std::runtime_error("partition size must be a multiple of 512");
    parts.push_back({sect, bytes / 512});
    d.parts.push_back({sect, bytes / 512});
    sect += bytes / 512;
  }
  // After the loop sect is one past the last partition, so this single test covers the whole
  // layout. It runs before the disk is created and leaves nothing to undo.
  if (sect * 512 > p.size_bytes) throw std::runtime_error("partitions do not fit on the disk");
  host_disk_params hp;
  hp.name = p.name;
  hp.major = p.major;
  hp.first_minor = p.first_minor;
  hp.size_bytes = p.size_bytes;
  hp.partitions = parts;
  hp.completion_workers = p.completion_workers;
  d.disk = host_disk_create(hp);
  if (!d.disk) throw std::runtime_error("cannot create disk " + p.name);
  // The table on the disk itself, as a partitioning tool would leave it.
  if (host_write_mbr(host_disk_backend(d.disk), parts) != 0) {
    // The handle would be lost with the exception, since kov_env_disk has no destructor that frees
    // the disk.
    host_disk_destroy(d.disk);
    throw std::runtime_error("cannot write the partition table of " + p.name);
  }
  return d;
}

void kov_env_destroy_disk(kov_env_disk &d) {
  if (d.disk) host_disk_destroy(d.disk);
  // Cleared so that a second call on the same object does nothing.
  d.disk = nullptr;
}

// partno counts from 1; 0 does not mean the whole disk here. The offset must be sector-aligned:
// offset 4096 in a partition starting at 2048 goes to sector 2056. The partition's end is not
// checked here.
void kov_env_write_part(const kov_env_disk &d, int partno, uint64_t offset, const void *buf, size_t len) {
  if (offset % 512 ||
      host_disk_write_raw(d.disk, d.parts[partno - 1].start_sect + offset / 512, buf, len) != 0)
    throw std::runtime_error("raw write failed");
}

std::vector<uint8_t> kov_env_read_part(const kov_env_disk &d, int partno, uint64_t offset, size_t len) {
  std::vector<uint8_t> out(len);
  if (offset % 512 ||
      host_disk_read_raw(d.disk, d.parts[partno - 1].start_sect + offset / 512, out.data(), len) != 0)
    throw std::runtime_error("raw read failed");
  return out;
}

std::vector<uint8_t> kov_env_pattern(uint64_t offset, size_t len, uint64_t gen) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i + 8 <= len; i += 8) {
    // The generation sits above bit 40 and the offset in units of 8 bytes below it. For offset
    // 4096 and generation 3 the low part is 512 in the first word and 513 in the second. Bytes
    // after the last whole word stay zero.
    uint64_t w = (gen << 40) | ((offset + i) >> 3);
    memcpy(&out[i], &w, 8);
  }
  return out;
}

// Inverse of kov_env_pattern: a low part of 512 gives offset 4096 back. This holds for offsets
// below 2^43 and generations below 2^24.
void kov_env_decode(uint64_t word, uint64_t *offset, uint64_t *gen) {
  *offset = (word & ((1ull << 40) - 1)) << 3;
  *gen = word >> 40;
}

fs_standin *kov_env_mount(const kov_env_disk &d, int partno, size_t cache_limit_bytes) {
  fs_mount_options o;
  o.cache_limit_bytes = cache_limit_bytes;
  int err = 0;
  fs_standin *fs = fs_mount(d.path(partno).c_str(), o, &err);
  if (!fs) throw std::runtime_error("cannot mount " + d.path(partno) + ": error " + std::to_string(err));
  return fs;
}

void kov_env_umount(fs_standin *fs) {
  if (fs) fs_umount(fs);
}

kov_env_writers::kov_env_writers(fs_standin *fs, uint64_t device_bytes, int threads, double rate,
                                 uint64_t seed, bool keep_log)
    : fs_(fs), device_bytes_(device_bytes), rate_(rate), seed_(seed), keep_log_(keep_log) {
  for (int i = 0; i < threads; i++) threads_.emplace_back(&kov_env_writers::run, this, i);
}

kov_env_writers::~kov_env_writers() { stop(); }

// Writers look at the flag only between blocks, so this can wait for a write and a pause of one
// period. The joinable test lets the destructor call it again after an explicit stop.
void kov_env_writers::stop() {
  stop_ = true;
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

void kov_env_writers::run(int index) {
  std::string name = "writer_" + std::to_string(index);
  u_task_enter(u_process_default(), name.c_str());
  // Each thread gets its own seed, so a given seed and index repeat the same offsets. How the
  // threads interleave is not repeatable.
  std::mt19937_64 rng(seed_ * 1000003 + (uint64_t)index);
  // Both bounds are inclusive, hence the -1: a 16 MiB device gives block numbers 0 to 4095.
  std::uniform_int_distribution<uint64_t> pick(0, device_bytes_ / kBlock - 1);
  auto period = rate_ > 0 ? std::chrono::duration<double>(1.0 / rate_) : std::chrono::duration<double>(0);
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    if (!write_block(pick(rng) * kBlock)) errors_++;
    if (rate_ > 0) {
      // The deadline advances from the previous deadline, not from now, so a slow write is made up
      // for by shorter pauses and the average rate holds.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }
  u_task_leave();
}

bool kov_env_writers::write_block(uint64_t off) {
  // Drawn before the write, so concurrent writers never share a generation. A refused write uses
  // one up, which leaves a gap.
  uint64_t gen = next_gen_.fetch_add(1);
  std::vector<uint8_t> data = kov_env_pattern(off, kBlock, gen);
  uint64_t seq = 0;
  if (fs_write(fs_, off, data.data(), data.size(), &seq) != (ssize_t)kBlock) return false;
  writes_++;
  if (keep_log_) {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back({seq, off, gen});
  }
  return true;
}

// Returns a copy made under the lock, so callers can go through it while writers keep appending.
std::vector<kov_env_writers::entry> kov_env_writers::log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

std::vector<uint8_t> kov_env_writers::image_at(const std::vector<uint8_t> &initial, uint64_t seq) const {
  std::vector<entry> l = log();
  // Entries are appended after the write returns, so two threads may log in the opposite order to
  // their sequence numbers. Without the sort an older block could overwrite a newer one, and the
  // break below would stop too early.
  std::sort(l.begin(), l.end(), [](const entry &a, const entry &b) { return a.seq < b.seq; });
  std::vector<uint8_t> img = initial;
  for (const entry &e : l) {
    if (e.seq > seq) break;
    std::vector<uint8_t> data = kov_env_pattern(e.offset, kBlock, e.gen);
    // The initial image must be large enough to hold every logged block that is applied.
    std::copy(data.begin(), data.end(), img.begin() + (ptrdiff_t)e.offset);
  }
  return img;
}

// Rewrites of one block count once: writes 5, 6 and 7 at offsets 0, 4096 and 0 give 2 for (4, 7].
// Needs the log, so without keep_log the result is 0.
uint64_t kov_env_writers::blocks_written(uint64_t after, uint64_t upto) const {
  std::set<uint64_t> blocks;
  for (const entry &e : log())
    if (e.seq > after && e.seq <= upto) blocks.insert(e.offset);
  return blocks.size();
}
