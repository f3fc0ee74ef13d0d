// Full and incremental backups.
//
// Which change records an incremental needs. Tracking starts with the first
// snapshot of a device that asks for it and then goes on between snapshots;
// each record is queued when its write is submitted. The image of snapshot
// N+1 differs from that of snapshot N exactly in the ranges written after
// freeze N and up to freeze N+1 (the freeze writes everything accepted
// before it back to the device, so those records are queued by the time the
// start command returns). The agent drains the queue twice per backup:
//
//   P  right before the start: records of writes before freeze N+1;
//   D  right after the start: writes before and after freeze N+1, which
//      cannot be told apart; they are copied now and carried to backup N+2.
//
// Records of this device that a drain for another device took are kept in
// the agent (kov_agent::pending) and copied too.
//
// So backup N+1 copies carry(N) + P + D: a superset of the writes between
// the two freezes. Copying a range that did not change is harmless, as the
// new replica holds the image at freeze N+1 everywhere.
//
// When tracking is not intact the records are incomplete. A device's
// tracking, once disabled, stays disabled until the next snapshot start of
// that device re-enables it, so the reply to the fetch after the start no
// longer shows a loss before it: the check that matters is P's, made before
// the start (it covers every earlier loss of this device, whoever fetched).
// A loss between P and the start command itself cannot be seen by the
// agent.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/agent_internal.h"
#include "agent/agent_session.h"
#include "host/user.h"

using namespace kov_agent_impl;

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kPage = 4096;

void check_options(const kov_backup_options &o) {
  std::string bad;
  if (o.device_path.empty())
    bad = "no device path";
  else if (o.image_path.empty())
    bad = "no image path";
  else if (o.backing_folder.empty())
    bad = "no backing folder";
  else if (o.threads < 1 || o.threads > 64)
    bad = "threads must be 1 to 64";
  else if (o.staging_bytes < kPage || o.staging_bytes > (1u << 30))
    bad = "staging buffer must be 4 KiB to 1 GiB";
  else if (o.read_bytes < kPage || o.read_bytes % kPage)
    bad = "read size must be a multiple of 4 KiB";
  if (!bad.empty()) throw kov_agent_error("backup options", 0, bad, "", "nothing was started");
}

// The image being written. Sparse: blocks of zeros become holes instead of
// data. Where the file may already hold data there (an image copied from the
// previous one, or updated in place) a hole is punched, or zeros written
// where the file system cannot punch.
class image_file {
 public:
  image_file(snapshot_session &s, const std::string &path, bool truncate, bool sparse,
             const std::function<bool(const void *, size_t)> &stream = {})
      : s_(s), path_(path), sparse_(sparse && !stream), fresh_(truncate), stream_(stream) {
    if (stream_) return;
    fd_ = u_open(path.c_str(), O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
    if (fd_ < 0) s_.fail("open image " + path, strerror(u_errno()), "");
    int64_t have = u_size(fd_);
    end_ = have > 0 ? (uint64_t)have : 0;
  }
  ~image_file() {
    if (fd_ >= 0) u_close(fd_);
  }
  void write(const void *buf, size_t len, uint64_t off) {
    if (!sparse_) return write_data(buf, len, off);
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < len;) {
      // A run of blocks that are all zeros or all not.
      bool zero = is_zero(p + i, std::min<size_t>(kPage, len - i));
      size_t j = i;
      while (j < len && is_zero(p + j, std::min<size_t>(kPage, len - j)) == zero) j += kPage;
      j = std::min(j, len);
      if (!zero)
        write_data(p + i, j - i, off + i);
      else if (!fresh_)
        write_zeros(p + i, j - i, off + i);
      i = j;
    }
  }
  // The previous image as the start of this one: shared blocks where the
  // file system can, else copied; its holes stay holes.
  bool copy_from(int from_fd, uint64_t size) {
    fresh_ = false;
    bool shared = false;
    if (u_copy_file(fd_, from_fd, size, &shared) != 0) return false;
    end_ = std::max(end_, size);
    return true;
  }
  void not_fresh() { fresh_ = false; }
  // Zeros skipped (or punched) past the end of the file leave it short:
  // its last byte is written, which sets the size. Nothing past end_ has
  // data, so that byte is a zero of the image. `scratch`: user memory the
  // byte is written from.
  void finish(uint64_t size, user_buffer &scratch) {
    if (stream_ || end_ >= size) return;
    memset(scratch.get(), 0, 1);
    write_data(scratch.get(), 1, size - 1);
  }
  void sync() {
    if (stream_) return;
    if (u_fsync(fd_) < 0) s_.fail("fsync of image " + path_, strerror(u_errno()), "");
  }
  int fd() const { return fd_; }

 private:
  static bool is_zero(const uint8_t *p, size_t n) {
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
  }
  void write_data(const void *buf, size_t len, uint64_t off) {
    end_ = std::max(end_, off + len);
    if (stream_) {
      if (!stream_(buf, len))
        s_.fail("write of image " + path_,
                std::to_string(len) + " bytes at offset " + std::to_string(off) + ": " + strerror(errno), "");
      return;
    }
    ssize_t n = u_pwrite(fd_, buf, len, off);
    if (n != (ssize_t)len)
      s_.fail("write of image " + path_,
              std::to_string(len) + " bytes at offset " + std::to_string(off) + ": " +
                  (n < 0 ? strerror(u_errno()) : "short write"),
              "");
  }
  void write_zeros(const void *zeros, size_t len, uint64_t off) {
    if (u_punch_hole(fd_, off, len) == 0) return;
    write_data(zeros, len, off);
  }

  snapshot_session &s_;
  std::string path_;
  bool sparse_;
  bool fresh_;  // nothing written yet: every unwritten byte reads as zero
  std::function<bool(const void *, size_t)> stream_;
  uint64_t end_ = 0;  // end of the data written so far
  int fd_ = -1;
};

// Copies [off, off + len) of the replica into the image, in read-size pieces.
void copy_span(snapshot_session &s, image_file &img, user_buffer &buf, uint64_t off, uint64_t len,
               kov_backup_result &r, uint64_t total, const kov_backup_options &o) {
  while (len) {
    size_t n = (size_t)std::min<uint64_t>(len, buf.size());
    s.read_replica(buf.get(), n, off);
    img.write(buf.get(), n, off);
    off += n;
    len -= n;
    r.bytes_copied += n;
    if (o.progress) o.progress(r.bytes_copied, total);
  }
}

// The previous image into the new one (nothing when they are the same file).
void copy_previous(snapshot_session &s, image_file &img, user_buffer &buf, const std::string &from,
                   uint64_t size) {
  int fd = u_open(from.c_str(), O_RDONLY);
  if (fd < 0) s.fail("open previous image " + from, strerror(u_errno()), "");
  if (img.copy_from(fd, size)) {
    u_close(fd);
    return;
  }
  for (uint64_t off = 0; off < size;) {
    size_t n = (size_t)std::min<uint64_t>(size - off, buf.size());
    ssize_t got = u_pread(fd, buf.get(), n, off);
    if (got != (ssize_t)n) {
      int err = u_errno();
      u_close(fd);
      s.fail("read of previous image " + from, got < 0 ? strerror(err) : "short read", "");
    }
    img.write(buf.get(), n, off);
    off += n;
  }
  u_close(fd);
}

// Size of a file of the machine, or -1.
int64_t file_size(const std::string &path) {
  int fd = u_open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  int64_t size = u_size(fd);
  u_close(fd);
  return size;
}

// The changed ranges as page-aligned byte spans within the device.
std::vector<kov_range> byte_spans(const std::vector<kov_range> &sectors, uint64_t device_bytes) {
  std::vector<kov_range> spans;
  for (const kov_range &r : sectors) {
    uint64_t start = r.start * kSector / kPage * kPage;
    uint64_t end = std::min(device_bytes, (r.start + r.count) * kSector);
    end = std::min(device_bytes, (end + kPage - 1) / kPage * kPage);
    if (start < end) spans.push_back({start, end - start});
  }
  return kov_merge_ranges(std::move(spans));
}

kov_backup_result backup(kov_agent *agent, const kov_backup_options &o, kov_chain *chain,
                         bool want_incremental) {
  check_options(o);
  auto t0 = std::chrono::steady_clock::now();
  kov_backup_result r;
  const bool track = o.track_changes || want_incremental;
  const std::pair<int, int> dev{o.major, o.minor};
  auto say = [&](const std::string &m) {
    if (o.message) o.message(m);
  };

  bool incremental = false;
  drained_records before;
  std::vector<kov_range> held;  // ranges of this device fetched by earlier drains
  if (track) {
    before = drain_change_records(agent, o.major, o.minor);
    held = std::move(agent->pending[dev]);
    agent->pending.erase(dev);
    if (want_incremental) {
      if (!chain->valid)
        r.fallback_reason = "no valid earlier backup to build on";
      else if (chain->major != o.major || chain->minor != o.minor)
        r.fallback_reason = "the earlier backup is of another device";
      else if (!before.tracking_intact)
        r.fallback_reason = "change tracking was lost since the earlier backup";
      else if (o.image_stream)
        r.fallback_reason = "the image goes to a stream, not a file";
      else if (file_size(chain->image_path) != (int64_t)chain->device_bytes)
        r.fallback_reason = "the earlier image " + chain->image_path + " is missing or has the wrong size";
      else
        incremental = true;
    }
  }
  r.records_fetched = before.fetched;

  snapshot_session s(agent, o, track);
  s.start(r);
  if (o.snapshot_taken) o.snapshot_taken(s.id());
  drained_records after;
  if (track) {
    try {
      after = drain_change_records(agent, o.major, o.minor);
    } catch (const kov_agent_error &e) {
      s.fail(e.command(), e.detail(), e.driver_text());
    }
    r.records_fetched += after.fetched;
    if (incremental && !after.tracking_intact) {
      incremental = false;
      r.fallback_reason = "change tracking is not intact after the start";
    }
  }
  s.set_backing_file();
  s.lend_threads();
  r.device_bytes = s.open_replica();
  if (incremental && r.device_bytes != chain->device_bytes) {
    incremental = false;
    r.fallback_reason = "the device size changed";
  }
  if (want_incremental && !incremental)
    say("kov" + std::to_string(s.id()) + ": incremental backup not possible (" + r.fallback_reason +
        "), making a full backup");

  // Overwriting the chain's own image: until this backup has finished, the
  // image is neither the old one nor the new one.
  if (chain && chain->image_path == o.image_path) chain->valid = false;
  user_buffer buf(o.read_bytes);
  if (incremental) {
    std::vector<kov_range> all = chain->carry;
    all.insert(all.end(), held.begin(), held.end());
    all.insert(all.end(), before.mine.begin(), before.mine.end());
    all.insert(all.end(), after.mine.begin(), after.mine.end());
    std::vector<kov_range> spans = byte_spans(kov_merge_ranges(std::move(all)), r.device_bytes);
    uint64_t total = 0;
    for (const kov_range &sp : spans) total += sp.count;
    bool same = chain->image_path == o.image_path;
    image_file img(s, o.image_path, !same, o.sparse);
    if (!same) copy_previous(s, img, buf, chain->image_path, chain->device_bytes);
    img.not_fresh();
    for (const kov_range &sp : spans) copy_span(s, img, buf, sp.start, sp.count, r, total, o);
    img.finish(r.device_bytes, buf);
    img.sync();
    r.ranges_copied = spans.size();
    r.incremental = true;
  } else {
    image_file img(s, o.image_path, true, o.sparse, o.image_stream);
    copy_span(s, img, buf, 0, r.device_bytes, r, r.device_bytes, o);
    img.finish(r.device_bytes, buf);
    img.sync();
  }

  // A callback that throws leaves through the session's destructor, which
  // takes the session down.
  if (o.image_written) o.image_written(s.id());
  session_list summary = s.check_healthy();
  r.chunks_preserved = summary.changed_blocks;
  s.stop(r);
  s.remove_files();

  if (chain) {
    chain->major = o.major;
    chain->minor = o.minor;
    chain->image_path = o.image_path;
    chain->device_bytes = r.device_bytes;
    chain->carry = after.mine;
    chain->valid = track && after.tracking_intact && !o.image_stream;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.mib_per_second = r.seconds > 0 ? (double)r.bytes_copied / (1 << 20) / r.seconds : 0;
  return r;
}

}  // namespace

kov_backup_result kov_full_backup(kov_agent *agent, const kov_backup_options &options, kov_chain *chain) {
  return run_as_agent(agent, [&] { return backup(agent, options, chain, false); });
}

kov_backup_result kov_incremental_backup(kov_agent *agent, const kov_backup_options &options,
                                         kov_chain &chain) {
  return run_as_agent(agent, [&] { return backup(agent, options, &chain, true); });
}
