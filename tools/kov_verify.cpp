/*
 * Compares a backup image with the bytes the device should have held at the freeze, and copies a
 * byte range of one file into a new one. verify_image builds the expected bytes a piece at a time,
 * from the base file or zeros with the workload's last pattern of each block laid over them. It
 * reports problems in the outcome's `detail`, whereas copy_file_range_to throws failure. In both,
 * fd_guard closes the files on whichever way out is taken.
 */
#include "tools/kov_verify.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/kov_options.h"

namespace {

// Must stay a multiple of kBlock (now 256 blocks), so that an aligned block lies within one piece.
// verify_image looks up blocks by their start, and would miss the rest of one that began in the
// piece before.
constexpr size_t kPiece = 1 << 20;
constexpr uint64_t kBlock = 4096;

// Owns its descriptor, with a negative value for no file; a copy would close the same descriptor
// twice.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

// Reads exactly len bytes; false at a short read or an error.
bool read_full(int fd, void *buf, size_t len, uint64_t off) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len) {
    ssize_t n = pread(fd, p, len, (off_t)off);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file counts as failure too, since bytes are still wanted at this point.
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
    off += (uint64_t)n;
  }
  return true;
}

std::string hex_word(uint64_t w) {
  char b[24];
  snprintf(b, sizeof b, "0x%016llx", (unsigned long long)w);
  return b;
}

// What an 8-byte word holds. Only where the workload wrote can it be one of
// its pattern words, and then only if it names a place on the device.
std::string describe_word(uint64_t w, bool workload_data, uint64_t size) {
  // Tested before decoding, so a word of zeros is never described as a pattern.
  if (w == 0) return "zeros";
  uint64_t off, gen;
  kov_env_decode(w, &off, &gen);
  if (workload_data && gen > 0 && off < size)
    return "pattern of offset " + std::to_string(off) + " generation " + std::to_string(gen);
  return "other data (" + hex_word(w) + ")";
}

}  // namespace

verify_outcome verify_image(const std::string &image, uint64_t size, const image_base &base,
                            const std::vector<kov_env_writers::entry> &writes, uint64_t freeze_seq,
                            bool workload_data) {
  verify_outcome out;
  // The last write of each block up to the freeze decides its contents.
  std::vector<kov_env_writers::entry> sorted;
  for (const auto &e : writes)
    if (e.seq <= freeze_seq) sorted.push_back(e);
  std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.seq < b.seq; });
  std::map<uint64_t, uint64_t> last_gen;  // block offset -> generation
  // Later entries overwrite earlier ones, which is why the sort by seq has to come first. With
  // freeze_seq 7 and one block written at seq 3, 7 and 9 as generations 1, 2 and 3, the last is
  // filtered out and generation 2 remains.
  for (const auto &e : sorted) last_gen[e.offset] = e.gen;
  // Counts distinct blocks, not writes.
  out.pattern_blocks = last_gen.size();

  fd_guard img{open(image.c_str(), O_RDONLY | O_CLOEXEC)};
  if (img.fd < 0) {
    out.detail = "cannot open " + image + ": " + strerror(errno);
    return out;
  }
  struct stat st;
  if (fstat(img.fd, &st) != 0 || (uint64_t)st.st_size != size) {
    out.detail =
        image + " has " + std::to_string((uint64_t)st.st_size) + " bytes, the device " + std::to_string(size);
    return out;
  }
  fd_guard b{-1};
  if (!base.path.empty()) {
    b.fd = open(base.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (b.fd < 0) {
      out.detail = "cannot open " + base.path + ": " + strerror(errno);
      return out;
    }
  }
  // Without workload writes the expected bytes are the base's as it is now.
  const std::string what = workload_data || base.path.empty() ? "the device at the freeze" : "the image file";
  uint64_t differ = 0, first_off = 0;
  std::string first;
  std::vector<uint8_t> want(kPiece), got(kPiece);
  for (uint64_t off = 0; off < size; off += kPiece) {
    size_t n = (size_t)std::min<uint64_t>(kPiece, size - off);
    if (b.fd >= 0) {
      // The base may be a range inside a larger file, such as a partition of a disk image, so its
      // own offset is added; the image starts at 0.
      if (!read_full(b.fd, want.data(), n, base.offset + off)) {
        out.detail = "short read of " + base.path;
        return out;
      }
    } else {
      memset(want.data(), 0, n);
    }
    for (auto it = last_gen.lower_bound(off); it != last_gen.end() && it->first < off + n; ++it) {
      std::vector<uint8_t> blk = kov_env_pattern(it->first, kBlock, it->second);
      // Cut at the end of the piece for a device that ends inside a block: with 10240 bytes, the
      // block at 8192 contributes 2048.
      memcpy(&want[it->first - off], blk.data(), std::min<uint64_t>(kBlock, off + n - it->first));
    }
    if (!read_full(img.fd, got.data(), n, off)) {
      out.detail = "short read of " + image;
      return out;
    }
    // Equal pieces are skipped whole; the byte loop runs only to count and locate differences.
    if (memcmp(want.data(), got.data(), n) == 0) continue;
    for (size_t i = 0; i < n; i++) {
      if (want[i] == got[i]) continue;
      // Only the first difference is described, but the loop goes on so that the total is
      // complete.
      if (differ++ == 0) {
        // Rounds down to the start of the 8-byte word, so byte 21 belongs to the word at 16. Fewer
        // than 8 bytes may be left at the device's end; the copies below stop there and the rest
        // of the word stays zero.
        size_t w = i / 8 * 8;
        uint64_t gw = 0, ww = 0;
        memcpy(&gw, &got[w], std::min<size_t>(8, n - w));
        memcpy(&ww, &want[w], std::min<size_t>(8, n - w));
        first = "the 8 bytes at offset " + std::to_string(off + w) + " differ: the backup holds " +
                describe_word(gw, workload_data, size) + ", " + what + " held " +
                describe_word(ww, workload_data, size);
        first_off = off + i;
      }
    }
  }
  if (differ) {
    out.detail = std::to_string(differ) + " bytes differ, the first at offset " + std::to_string(first_off) +
                 "; " + first;
    return out;
  }
  out.ok = true;
  out.detail = "identical";
  return out;
}

// Tries a clone, then copy_file_range, then plain reads and writes. Returns true only for the
// clone, false when the bytes were really copied. A failure throws and leaves the partial `to` for
// the caller to deal with.
bool copy_file_range_to(const std::string &from, uint64_t offset, uint64_t len, const std::string &to,
                        const std::function<void(uint64_t, uint64_t)> &progress) {
  fd_guard in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw failure("cannot open " + from + ": " + strerror(errno));
  fd_guard outf{open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (outf.fd < 0) throw failure("cannot create " + to + ": " + strerror(errno));
  // Where the file system shares blocks between files, the copy costs
  // neither room nor time.
  struct file_clone_range fcr;
  fcr.src_fd = in.fd;
  fcr.src_offset = offset;
  fcr.src_length = len;
  fcr.dest_offset = 0;
  // An error here is not reported: it only means the range cannot be shared, and the copy below
  // takes over.
  if (ioctl(outf.fd, FICLONERANGE, &fcr) == 0) {
    if (progress) progress(len, len);
    return true;
  }
  // Otherwise in pieces small enough that a signal is acted on at once.
  constexpr size_t kCopyPiece = 8u << 20;
  bool kernel_copy = true;
  std::vector<uint8_t> buf;
  for (uint64_t done = 0; done < len;) {
    if (progress) progress(done, len);
    size_t n = (size_t)std::min<uint64_t>(kCopyPiece, len - done);
    if (kernel_copy) {
      // Explicit offsets leave the files' own positions alone, so the fallback can carry on from
      // `done` after some pieces were already copied.
      loff_t src = (loff_t)(offset + done), dst = (loff_t)done;
      ssize_t k = copy_file_range(in.fd, &src, outf.fd, &dst, n, 0);
      if (k > 0) {
        done += (uint64_t)k;
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k == 0) throw failure("short read of " + from);
      // These errors say that this pair of files or this kernel cannot do it, so the loop changes
      // method for good; others, such as a full disk, would hit plain writes as well.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw failure("cannot copy " + from + " to " + to + ": " + strerror(errno));
      kernel_copy = false;
      buf.resize(kCopyPiece);
    }
    if (!read_full(in.fd, buf.data(), n, offset + done)) throw failure("short read of " + from);
    for (size_t w = 0; w < n;) {
      ssize_t k = pwrite(outf.fd, buf.data() + w, n - w, (off_t)(done + w));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw failure("cannot write " + to + ": " + strerror(errno));
      w += (size_t)k;
    }
    // Advances only once the whole piece is written, as pwrite may take less than it was given.
    done += n;
  }
  if (progress) progress(len, len);
  return false;
}
