#include "tools/kov_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/kov_options.h"

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr uint64_t kBlock = 4096;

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
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
    off += (uint64_t)n;
  }
  return true;
}

std::string describe_word(uint64_t w) {
  if (w == 0) return "zeros";
  uint64_t off, gen;
  kov_env_decode(w, &off, &gen);
  return "pattern of offset " + std::to_string(off) + " generation " + std::to_string(gen);
}

}  // namespace

verify_outcome verify_image(const std::string &image, uint64_t size, const image_base &base,
                            const std::vector<kov_env_writers::entry> &writes, uint64_t freeze_seq) {
  verify_outcome out;
  // The last write of each block up to the freeze decides its contents.
  std::vector<kov_env_writers::entry> sorted;
  for (const auto &e : writes)
    if (e.seq <= freeze_seq) sorted.push_back(e);
  std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.seq < b.seq; });
  std::map<uint64_t, uint64_t> last_gen;  // block offset -> generation
  for (const auto &e : sorted) last_gen[e.offset] = e.gen;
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
  std::vector<uint8_t> want(kPiece), got(kPiece);
  for (uint64_t off = 0; off < size; off += kPiece) {
    size_t n = (size_t)std::min<uint64_t>(kPiece, size - off);
    if (b.fd >= 0) {
      if (!read_full(b.fd, want.data(), n, base.offset + off)) {
        out.detail = "short read of " + base.path;
        return out;
      }
    } else {
      memset(want.data(), 0, n);
    }
    for (auto it = last_gen.lower_bound(off); it != last_gen.end() && it->first < off + n; ++it) {
      std::vector<uint8_t> blk = kov_env_pattern(it->first, kBlock, it->second);
      memcpy(&want[it->first - off], blk.data(), std::min<uint64_t>(kBlock, off + n - it->first));
    }
    if (!read_full(img.fd, got.data(), n, off)) {
      out.detail = "short read of " + image;
      return out;
    }
    if (memcmp(want.data(), got.data(), n) == 0) continue;
    size_t i = 0;
    while (i < n && want[i] == got[i]) i++;
    size_t w = i / 8 * 8;
    uint64_t gw = 0, ww = 0;
    memcpy(&gw, &got[w], std::min<size_t>(8, n - w));
    memcpy(&ww, &want[w], std::min<size_t>(8, n - w));
    out.detail = "the 8 bytes at offset " + std::to_string(off + w) + " differ: the backup holds " +
                 describe_word(gw) + ", the device at the freeze held " + describe_word(ww);
    return out;
  }
  out.ok = true;
  out.detail = "identical";
  return out;
}

void copy_file_range_to(const std::string &from, uint64_t offset, uint64_t len, const std::string &to) {
  fd_guard in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw failure("cannot open " + from + ": " + strerror(errno));
  fd_guard outf{open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (outf.fd < 0) throw failure("cannot create " + to + ": " + strerror(errno));
  std::vector<uint8_t> buf(kPiece);
  for (uint64_t done = 0; done < len;) {
    size_t n = (size_t)std::min<uint64_t>(kPiece, len - done);
    if (!read_full(in.fd, buf.data(), n, offset + done)) throw failure("short read of " + from);
    for (size_t w = 0; w < n;) {
      ssize_t k = pwrite(outf.fd, buf.data() + w, n - w, (off_t)(done + w));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw failure("cannot write " + to + ": " + strerror(errno));
      w += (size_t)k;
    }
    done += n;
  }
}
