// Back ends of the base disks (memory, image file) and the MBR partition table.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/disk.h"

namespace {

// One private anonymous mapping: the machine supplies zero pages on first
// touch and reserves nothing up front, so a large disk costs only what is
// written. Reads and writes are plain memory copies; the disk serialises
// overlapping requests itself (host/disk.cpp).
class mem_backend : public disk_backend {
 public:
  mem_backend(void *base, uint64_t size) : base_((char *)base), size_(size) {}
  ~mem_backend() override { munmap(base_, size_); }
  uint64_t size_bytes() const override { return size_; }
  int read(uint64_t offset, void *dst, size_t len) override {
    if (offset > size_ || len > size_ - offset) return -EIO;
    memcpy(dst, base_ + offset, len);
    return 0;
  }
  int write(uint64_t offset, const void *src, size_t len) override {
    if (offset > size_ || len > size_ - offset) return -EIO;
    memcpy(base_ + offset, src, len);
    return 0;
  }
  int flush() override { return 0; }

 private:
  char *base_;
  uint64_t size_;
};

class file_backend : public disk_backend {
 public:
  file_backend(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~file_backend() override { close(fd_); }
  uint64_t size_bytes() const override { return size_; }
  int read(uint64_t offset, void *dst, size_t len) override {
    if (offset > size_ || len > size_ - offset) return -EIO;
    char *p = (char *)dst;
    while (len) {
      ssize_t n = pread(fd_, p, len, (off_t)offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -EIO;
      if (n == 0) {  // a file shorter than its disk reads as zeros
        memset(p, 0, len);
        break;
      }
      p += n;
      offset += (uint64_t)n;
      len -= (size_t)n;
    }
    return 0;
  }
  int write(uint64_t offset, const void *src, size_t len) override {
    if (offset > size_ || len > size_ - offset) return -EIO;
    const char *p = (const char *)src;
    while (len) {
      ssize_t n = pwrite(fd_, p, len, (off_t)offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && errno == ENOSPC ? -ENOSPC : -EIO;
      p += n;
      offset += (uint64_t)n;
      len -= (size_t)n;
    }
    return 0;
  }
  int flush() override { return fdatasync(fd_) ? -EIO : 0; }

 private:
  int fd_;
  uint64_t size_;
};

// A block device of the machine. Opened with O_DIRECT, the device's data is
// never cached twice (the machine's page cache under the host's): buffers,
// offsets and lengths must then be aligned to the device's logical block,
// which the host's bios are unless a page piece starts inside a sector; such
// a piece goes through an aligned bounce buffer.
class blockdev_backend : public disk_backend {
 public:
  blockdev_backend(int fd, uint64_t size, bool direct) : fd_(fd), size_(size), direct_(direct) {}
  ~blockdev_backend() override { close(fd_); }
  uint64_t size_bytes() const override { return size_; }
  int read(uint64_t offset, void *dst, size_t len) override { return io(offset, dst, len, false); }
  int write(uint64_t offset, const void *src, size_t len) override { return io(offset, (void *)src, len, true); }
  int flush() override { return fdatasync(fd_) ? -EIO : 0; }

 private:
  static constexpr size_t align = 512;

  int io(uint64_t offset, void *buf, size_t len, bool write) {
    if (offset > size_ || len > size_ - offset) return -EIO;
    if (!direct_ || (((uintptr_t)buf | offset | len) & (align - 1)) == 0) return io_all(offset, (char *)buf, len, write);
    if ((offset | len) & (align - 1)) return -EINVAL;  // the host never asks for part of a sector
    void *bounce = nullptr;
    if (posix_memalign(&bounce, 4096, len)) return -ENOMEM;
    if (write) memcpy(bounce, buf, len);
    int ret = io_all(offset, (char *)bounce, len, write);
    if (!ret && !write) memcpy(buf, bounce, len);
    free(bounce);
    return ret;
  }

  int io_all(uint64_t offset, char *p, size_t len, bool write) {
    while (len) {
      ssize_t n = write ? pwrite(fd_, p, len, (off_t)offset) : pread(fd_, p, len, (off_t)offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && errno == ENOSPC ? -ENOSPC : -EIO;
      p += n;
      offset += (uint64_t)n;
      len -= (size_t)n;
    }
    return 0;
  }

  int fd_;
  uint64_t size_;
  bool direct_;
};

}  // namespace

disk_backend *disk_backend_blockdev(const std::string &path, bool read_only, bool *direct) {
  int mode = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  // Direct I/O only where the device's logical block is a sector: with a
  // larger one a sector's write would need a read-modify-write.
  // O_EXCL: the machine must not have it mounted or served elsewhere while
  // the host owns its data.
  mode |= O_EXCL;
  int fd = open(path.c_str(), mode | O_DIRECT);
  bool is_direct = fd >= 0;
  if (fd >= 0) {
    int lbs = 0;
    if (ioctl(fd, BLKSSZGET, &lbs) != 0 || lbs != 512) {
      close(fd);
      fd = -1;
      is_direct = false;
    }
  }
  if (fd < 0) fd = open(path.c_str(), mode);
  if (fd < 0) {
    fprintf(stderr, "disk_backend_blockdev: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  struct stat st;
  uint64_t size = 0;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    fprintf(stderr, "disk_backend_blockdev: %s is not a block device\n", path.c_str());
    close(fd);
    return nullptr;
  }
  if (ioctl(fd, BLKGETSIZE64, &size) != 0 || size < 512) {
    fprintf(stderr, "disk_backend_blockdev: %s: no size (%s)\n", path.c_str(), strerror(errno));
    close(fd);
    return nullptr;
  }
  if (direct) *direct = is_direct;
  return new blockdev_backend(fd, size & ~511ull, is_direct);
}

disk_backend *disk_backend_mem(uint64_t size_bytes) {
  if (size_bytes == 0 || (size_bytes & 511)) {
    fprintf(stderr, "disk_backend_mem: size %llu is not a positive multiple of 512\n",
            (unsigned long long)size_bytes);
    return nullptr;
  }
  void *p =
      mmap(nullptr, size_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "disk_backend_mem: cannot map %llu bytes: %s\n", (unsigned long long)size_bytes,
            strerror(errno));
    return nullptr;
  }
  return new mem_backend(p, size_bytes);
}

disk_backend *disk_backend_file(const std::string &path, bool read_only) {
  int fd = open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "disk_backend_file: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 512) {
    fprintf(stderr, "disk_backend_file: %s is smaller than one sector\n", path.c_str());
    close(fd);
    return nullptr;
  }
  // A partial last sector is not part of the disk.
  return new file_backend(fd, (uint64_t)st.st_size & ~511ull);
}

// The classic MBR: four 16-byte primary entries at byte 446, the signature
// 0x55 0xAA at 510. Entry: status, CHS first, type, CHS last, LBA start and
// sector count (both 32-bit little-endian).
static const size_t mbr_table = 446;

static void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int host_write_mbr(disk_backend *backend, const std::vector<disk_partition> &parts) {
  if (!backend || parts.size() > 4) return -EINVAL;
  uint64_t nr_disk = backend->size_bytes() / 512;
  for (const disk_partition &p : parts) {
    if (p.start_sect == 0 || p.nr_sects == 0 || p.start_sect > UINT32_MAX || p.nr_sects > UINT32_MAX ||
        p.start_sect + p.nr_sects > nr_disk)
      return -EINVAL;
  }
  uint8_t sector[512];
  int ret = backend->read(0, sector, sizeof(sector));
  if (ret) return ret;
  memset(sector + mbr_table, 0, 64);
  for (size_t i = 0; i < parts.size(); i++) {
    uint8_t *e = sector + mbr_table + 16 * i;
    e[1] = 0xfe, e[2] = 0xff, e[3] = 0xff;  // CHS not used: LBA only
    e[4] = 0x83;
    e[5] = 0xfe, e[6] = 0xff, e[7] = 0xff;
    put_le32(e + 8, (uint32_t)parts[i].start_sect);
    put_le32(e + 12, (uint32_t)parts[i].nr_sects);
  }
  sector[510] = 0x55;
  sector[511] = 0xaa;
  return backend->write(0, sector, sizeof(sector));
}

std::vector<disk_partition> host_read_mbr(disk_backend *backend) {
  std::vector<disk_partition> parts;
  uint8_t sector[512];
  if (!backend || backend->read(0, sector, sizeof(sector)) || sector[510] != 0x55 || sector[511] != 0xaa)
    return parts;
  uint64_t nr_disk = backend->size_bytes() / 512;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = sector + mbr_table + 16 * i;
    uint64_t start = get_le32(e + 8), nr = get_le32(e + 12);
    // An entry beyond the end of the disk is dropped, one crossing it cut.
    if (e[4] == 0 || nr == 0 || start >= nr_disk) {
      parts.push_back({0, 0});  // keeps the numbers of the entries after it
      continue;
    }
    if (nr > nr_disk - start) nr = nr_disk - start;
    parts.push_back({start, nr});
  }
  while (!parts.empty() && parts.back().nr_sects == 0) parts.pop_back();
  return parts;
}
