// Block-device files on the user side: u_open("/dev/sdu1") and positional
// reads and writes cut into bios within the queue's limits, and the
// read-ahead that serves small sequential reads.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/kernel.h"
#include "host/user.h"
#include "tests/host/blk_test_util.h"

namespace {

const uint64_t part_start = 2048;  // sectors
const uint64_t part_bytes = 8192 * 512;

struct blk_file_fixture : testing::Test {
  disk_ptr disk;
  void make(unsigned int max_hw_sectors, unsigned short max_segments) {
    host_disk_params p;
    p.name = "sdu";
    p.partitions = {{part_start, part_bytes / 512}};
    p.max_hw_sectors = max_hw_sectors;
    p.max_segments = max_segments;
    disk = make_disk(p);
    ASSERT_TRUE(disk);
  }
  // Random bytes over the partition, written behind the block layer.
  void fill(uint32_t seed) {
    std::vector<uint8_t> data(part_bytes);
    std::mt19937 rng(seed);
    for (uint8_t &b : data) b = (uint8_t)rng();
    ASSERT_EQ(0, host_disk_write_raw(disk.get(), part_start, data.data(), data.size()));
  }
  std::vector<uint8_t> raw(uint64_t sector, size_t len) {
    std::vector<uint8_t> data(len);
    EXPECT_EQ(0, host_disk_read_raw(disk.get(), sector, data.data(), len));
    return data;
  }
};

// What the device read, in absolute sectors: the lowest and highest sector
// of all reads in the log and how many sectors they came to.
struct read_cover {
  uint64_t from = UINT64_MAX, to = 0, sectors = 0;
  size_t reads = 0;
};

read_cover reads_in(const std::vector<disk_op> &ops) {
  read_cover c;
  for (const disk_op &op : ops) {
    EXPECT_FALSE(op.write);
    EXPECT_EQ(0, op.error);
    c.from = std::min(c.from, op.sector);
    c.to = std::max(c.to, op.sector + op.nr_sectors);
    c.sectors += op.nr_sectors;
    c.reads++;
  }
  return c;
}

// Waits (up to 5 s) until the device has read up to absolute sector `end`.
bool device_read_up_to(host_disk *disk, uint64_t end) {
  for (int i = 0; i < 5000; i++) {
    if (reads_in(host_disk_ops(disk)).to >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<uint8_t> bytes_of(const uint8_t *p, size_t len) { return std::vector<uint8_t>(p, p + len); }

TEST_F(blk_file_fixture, PwriteAndPreadOfAPartitionGoThroughBiosWithinTheLimits) {
  struct {
    unsigned int max_hw_sectors;
    unsigned short max_segments;
  } limits[] = {{8, 1}, {2048, 256}, {64, 4}};
  for (auto &l : limits) {
    SCOPED_TRACE(l.max_hw_sectors);
    make(l.max_hw_sectors, l.max_segments);
    int fd = u_open("/dev/sdu1", O_RDWR);
    ASSERT_GE(fd, 0) << u_errno();
    EXPECT_EQ(8192 * 512, u_size(fd));
    size_t len = (1 << 20) + 4096 + 1024;
    uint8_t *buf = (uint8_t *)u_alloc(len);
    std::mt19937 rng(l.max_hw_sectors);
    for (size_t i = 0; i < len; i++) buf[i] = (uint8_t)rng();
    host_disk_record(disk.get(), true);
    ASSERT_EQ((ssize_t)len, u_pwrite(fd, buf, len, 3 * 512));
    std::vector<disk_op> ops = host_disk_ops(disk.get());
    size_t sectors = 0;
    for (const disk_op &op : ops) {
      EXPECT_TRUE(op.write);
      EXPECT_LE(op.nr_sectors, l.max_hw_sectors);
      EXPECT_LE(op.nr_sectors, l.max_segments * 8u);
      sectors += op.nr_sectors;
    }
    EXPECT_EQ(len / 512, sectors);
    std::vector<uint8_t> raw(len);
    ASSERT_EQ(0, host_disk_read_raw(disk.get(), 2048 + 3, raw.data(), len));
    EXPECT_EQ(0, memcmp(raw.data(), buf, len));

    uint8_t *back = (uint8_t *)u_alloc(len);
    ASSERT_EQ((ssize_t)len, u_pread(fd, back, len, 3 * 512));
    EXPECT_EQ(0, memcmp(back, buf, len));
    EXPECT_EQ(0, u_fsync(fd));
    u_free(back);
    u_free(buf);
    EXPECT_EQ(0, u_close(fd));
    disk.reset();
  }
}

TEST_F(blk_file_fixture, BadRequestsFailWithTheirErrors) {
  make(2048, 256);
  int fd = u_open("/dev/sdu1", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t *buf = (uint8_t *)u_alloc(8192);
  uint8_t not_user[512];
  uint64_t end = 8192ull * 512;
  host_disk_fail_range(disk.get(), 2048 + 100, 1, true, false);
  struct {
    const char *what;
    bool write;
    void *p;
    size_t len;
    uint64_t off;
    ssize_t result;
    int error;
  } cases[] = {
      {"unaligned offset", false, buf, 512, 100, -1, EINVAL},
      {"unaligned length", true, buf, 700, 0, -1, EINVAL},
      {"memory outside the process", true, not_user, 512, 0, -1, EFAULT},
      {"read into memory outside the process", false, not_user, 512, 0, -1, EFAULT},
      {"read at the end", false, buf, 512, end, 0, 0},
      {"read across the end is cut", false, buf, 8192, end - 1024, 1024, 0},
      {"write at the end", true, buf, 512, end, -1, ENOSPC},
      {"read of a failing sector", false, buf, 4096, 96 * 512, -1, EIO},
      {"write of a read-failing sector", true, buf, 4096, 96 * 512, 4096, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ssize_t r = c.write ? u_pwrite(fd, c.p, c.len, c.off) : u_pread(fd, c.p, c.len, c.off);
    EXPECT_EQ(c.result, r);
    if (r < 0) {
      EXPECT_EQ(c.error, u_errno());
    }
  }
  u_free(buf);
  EXPECT_EQ(0, u_close(fd));
  EXPECT_EQ(-1, u_open("/dev/sdu7", O_RDONLY));
  EXPECT_EQ(ENODEV, u_errno());
}

TEST_F(blk_file_fixture, AnOpenFileCountsAsAnOpenOfTheDeviceUntilClosed) {
  make(2048, 256);
  bdev_ref ref(host_disk_devt(disk.get(), 1));
  int fd = u_open("/dev/sdu1", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, ref.bdev->bd_openers);
  uint8_t *buf = (uint8_t *)u_alloc(512);
  EXPECT_EQ(-1, u_pwrite(fd, buf, 512, 0)) << "a read-only open must not write";
  EXPECT_EQ(0, u_close(fd));
  EXPECT_EQ(0, ref.bdev->bd_openers);
  int fd2 = u_open_blkdev(host_disk_devt(disk.get(), 0), O_RDONLY);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ((int64_t)host_disk_params().size_bytes, u_size(fd2));
  EXPECT_EQ(0, u_close(fd2));
  u_free(buf);
}

TEST_F(blk_file_fixture, SmallSequentialReadsAreServedFromPagesReadAheadOfTheReader) {
  struct {
    size_t len;
    unsigned int max_hw_sectors;
    unsigned short max_segments;
    size_t max_device_reads;
    unsigned long ra_kb;  // the queue's read-ahead
    long most_pages;      // held at once: two windows of the read-ahead's size
  } cases[] = {
      {4096, 2048, 256, 16, 128, 64},
      {512, 2048, 256, 16, 128, 64},
      {12288, 2048, 256, 16, 128, 64},
      // One page per bio, as on a replica: as many bios as reads, but ahead.
      {4096, 8, 1, 151, 128, 64},
      // A queue that reads further ahead: larger windows, fewer of them.
      {4096, 2048, 256, 8, 1024, 512},
      {4096, 8, 1, 151, 1024, 512},
  };
  const size_t region = 600 << 10;  // a multiple of every read length
  const uint64_t first = part_bytes - region;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << "-byte reads, " << c.max_hw_sectors << " sectors per bio, "
                                    << c.ra_kb << " KiB read-ahead");
    make(c.max_hw_sectors, c.max_segments);
    host_disk_gendisk(disk.get())->queue->backing_dev_info.ra_pages = c.ra_kb * 1024 / PAGE_SIZE;
    fill((uint32_t)c.len);
    uint8_t *buf = (uint8_t *)u_alloc(region);
    long pages = host_pages_live(), bios = host_bios_live();
    int fd = u_open("/dev/sdu1", O_RDONLY);
    ASSERT_GE(fd, 0);
    host_disk_record(disk.get(), true);
    long most_pages = 0;
    for (size_t off = 0; off < region; off += c.len) {
      ASSERT_EQ((ssize_t)c.len, u_pread(fd, buf + off, c.len, first + off)) << off;
      most_pages = std::max(most_pages, host_pages_live() - pages);
      if (off == 2 * c.len) {
        EXPECT_GT(reads_in(host_disk_ops(disk.get())).to, part_start + (first + off + c.len) / 512)
            << "after three reads the device has read beyond them";
      }
    }
    EXPECT_EQ(raw(part_start + first / 512, region), bytes_of(buf, region));
    read_cover cover = reads_in(host_disk_ops(disk.get()));
    EXPECT_EQ(region / 512, cover.sectors) << "every sector read once";
    EXPECT_EQ(part_start + part_bytes / 512, cover.to) << "nothing read beyond the device";
    EXPECT_LE(cover.reads, c.max_device_reads);
    EXPECT_LE(most_pages, c.most_pages) << "two windows at most";
    if (c.ra_kb > 128) {
      EXPECT_GT(most_pages, 64) << "windows beyond the default read-ahead";
    }
    EXPECT_EQ(0, u_close(fd));
    EXPECT_EQ(pages, host_pages_live());
    EXPECT_EQ(bios, host_bios_live());
    u_free(buf);
    disk.reset();
  }
}

TEST_F(blk_file_fixture, FirstLargeAndNonSequentialReadsGoStraightToTheDevice) {
  make(2048, 256);
  fill(1);
  uint8_t *buf = (uint8_t *)u_alloc(128 << 10);
  long pages = host_pages_live();
  int fd = u_open("/dev/sdu1", O_RDONLY);
  ASSERT_GE(fd, 0);
  host_disk_record(disk.get(), true);
  struct {
    const char *what;
    size_t len;
    uint64_t off;
    uint64_t device_to;  // the device reads [off, device_to)
    bool windows;        // read-ahead pages are left
  } steps[] = {
      {"the first read", 4096, 0, 4096, false},
      {"a read of the largest window's size", 128 << 10, 4096, 132 << 10, false},
      // A first window of 16 KiB, and the next one of 32 KiB at once.
      {"a small read where it ended", 4096, 132 << 10, 180 << 10, true},
      {"a jump back", 4096, 8192, 12288, false},
      {"a small read where that ended", 2048, 12288, 12288 + (48 << 10), true},
      {"a large read where that ended", 128 << 10, 14336, 14336 + (128 << 10), false},
      {"a small read at the device end", 1024, part_bytes - 1024, part_bytes, false},
  };
  for (auto &s : steps) {
    SCOPED_TRACE(s.what);
    host_disk_clear_ops(disk.get());
    ASSERT_EQ((ssize_t)s.len, u_pread(fd, buf, s.len, s.off));
    EXPECT_EQ(raw(part_start + s.off / 512, s.len), bytes_of(buf, s.len));
    // A window read ahead may still be on its way.
    if (s.windows) {
      EXPECT_TRUE(device_read_up_to(disk.get(), part_start + s.device_to / 512));
    }
    read_cover cover = reads_in(host_disk_ops(disk.get()));
    EXPECT_EQ(part_start + s.off / 512, cover.from);
    EXPECT_EQ(part_start + s.device_to / 512, cover.to);
    EXPECT_EQ(s.windows, host_pages_live() > pages);
  }
  EXPECT_EQ(0, u_close(fd));
  EXPECT_EQ(pages, host_pages_live());
  u_free(buf);
}

// A queue without read-ahead (ra_pages 0) reads exactly what it is asked,
// as a direct read does.
TEST_F(blk_file_fixture, AQueueWithoutReadAheadReadsOnlyWhatIsAsked) {
  make(2048, 256);
  fill(3);
  host_disk_gendisk(disk.get())->queue->backing_dev_info.ra_pages = 0;
  uint8_t *buf = (uint8_t *)u_alloc(64 << 10);
  int fd = u_open("/dev/sdu1", O_RDONLY);
  ASSERT_GE(fd, 0);
  host_disk_record(disk.get(), true);
  for (size_t off = 0; off < (64 << 10); off += 4096) ASSERT_EQ(4096, u_pread(fd, buf + off, 4096, off));
  EXPECT_EQ(raw(part_start, 64 << 10), bytes_of(buf, 64 << 10));
  read_cover cover = reads_in(host_disk_ops(disk.get()));
  EXPECT_EQ(16u, cover.reads);
  EXPECT_EQ(part_start + (64 << 10) / 512, cover.to);
  EXPECT_EQ(0, u_close(fd));
  u_free(buf);
}

// A file opened for direct I/O reads exactly what it is asked, even when it
// reads sequentially in small pieces.
TEST_F(blk_file_fixture, DirectReadsAreNeverReadAhead) {
  make(2048, 256);
  fill(1);
  uint8_t *buf = (uint8_t *)u_alloc(4096);
  long pages = host_pages_live();
  int fd = u_open("/dev/sdu1", O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  host_disk_record(disk.get(), true);
  for (uint64_t off = 0; off < (64 << 10); off += 4096) {
    host_disk_clear_ops(disk.get());
    ASSERT_EQ(4096, u_pread(fd, buf, 4096, off));
    EXPECT_EQ(raw(part_start + off / 512, 4096), bytes_of(buf, 4096)) << off;
    read_cover cover = reads_in(host_disk_ops(disk.get()));
    EXPECT_EQ(part_start + off / 512, cover.from) << off;
    EXPECT_EQ(part_start + (off + 4096) / 512, cover.to) << off;
    EXPECT_EQ(pages, host_pages_live()) << off;
  }
  EXPECT_EQ(0, u_close(fd));
  u_free(buf);
}

// A write that ends between two sequential reads changes data the file has
// already read ahead (in the window the reader is in and in the one after
// it); the next reads return the new data, whoever wrote it.
TEST_F(blk_file_fixture, ReadAheadNeverHidesACompletedWrite) {
  const uint64_t r = 64 << 10;  // where the reads start, in the partition
  const uint64_t in_current = r + (12 << 10), in_next = r + (24 << 10);
  struct writer_case {
    const char *what;
    const char *reader;
    // Writes `len` bytes at partition offset `off`; `reader_fd` is the file being read.
    std::function<void(blk_file_fixture *, int reader_fd, const uint8_t *, size_t, uint64_t)> write;
  };
  auto through = [](const char *path, bool partition) {
    return [path, partition](blk_file_fixture *, int, const uint8_t *data, size_t len, uint64_t off) {
      int fd = u_open(path, O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ((ssize_t)len, u_pwrite(fd, data, len, partition ? off : part_start * 512 + off));
      EXPECT_EQ(0, u_close(fd));
    };
  };
  const writer_case cases[] = {
      {"raw access to the disk", "/dev/sdu1",
       [](blk_file_fixture *f, int, const uint8_t *data, size_t len, uint64_t off) {
         ASSERT_EQ(0, host_disk_write_raw(f->disk.get(), part_start + off / 512, data, len));
       }},
      {"the disk's back end", "/dev/sdu1",
       [](blk_file_fixture *f, int, const uint8_t *data, size_t len, uint64_t off) {
         ASSERT_EQ(0, backend_write(host_disk_backend(f->disk.get()), part_start * 512 + off, data, len));
       }},
      {"another file of the partition", "/dev/sdu1", through("/dev/sdu1", true)},
      {"the whole disk, reader on the partition", "/dev/sdu1", through("/dev/sdu", false)},
      {"the partition, reader on the whole disk", "/dev/sdu", through("/dev/sdu1", true)},
      {"the file being read", "/dev/sdu1",
       [](blk_file_fixture *, int fd, const uint8_t *data, size_t len, uint64_t off) {
         ASSERT_EQ((ssize_t)len, u_pwrite(fd, data, len, off));
       }},
  };
  for (const writer_case &c : cases) {
    SCOPED_TRACE(c.what);
    make(2048, 256);
    fill(2);
    bool whole = std::string(c.reader) == "/dev/sdu";
    uint64_t base = whole ? part_start * 512 : 0;  // partition offset 0 in the reader's device
    uint8_t *buf = (uint8_t *)u_alloc(64 << 10);
    uint8_t *fresh = (uint8_t *)u_alloc(4096);
    memset(fresh, 0xa5, 4096);
    int fd = u_open(c.reader, O_RDWR);
    ASSERT_GE(fd, 0);
    host_disk_record(disk.get(), true);
    for (uint64_t off = r; off < in_current; off += 4096) ASSERT_EQ(4096, u_pread(fd, buf, 4096, base + off));
    // Both windows hold the old data of what is about to change.
    ASSERT_TRUE(device_read_up_to(disk.get(), part_start + (in_next + 4096) / 512));
    c.write(this, fd, fresh, 4096, in_current);
    c.write(this, fd, fresh, 4096, in_next);
    for (uint64_t off = in_current; off < r + (64 << 10); off += 4096) {
      ASSERT_EQ(4096, u_pread(fd, buf, 4096, base + off));
      EXPECT_EQ(raw(part_start + off / 512, 4096), bytes_of(buf, 4096)) << off;
      if (off == in_current || off == in_next) {
        EXPECT_EQ(bytes_of(fresh, 4096), bytes_of(buf, 4096)) << off;
      }
    }
    EXPECT_EQ(0, u_close(fd));
    u_free(fresh);
    u_free(buf);
    disk.reset();
  }
}

// Writers through one file race a sequential reader of another: a block
// read back is never older than the last write of it that had completed
// when the read began.
TEST_F(blk_file_fixture, ConcurrentWritesAreNeverHiddenByReadAhead) {
  make(2048, 256);
  const int blocks = 64;  // 256 KiB: several windows per pass
  std::atomic<uint64_t> done[blocks];
  for (auto &d : done) d.store(0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = u_open("/dev/sdu1", O_RDWR);
    uint64_t *blk = (uint64_t *)u_alloc(4096);
    std::mt19937 rng(3);
    for (uint64_t v = 1; !stop.load(); v++) {
      int k = (int)(rng() % blocks);
      for (size_t i = 0; i < 4096 / 8; i++) blk[i] = v;
      ASSERT_EQ(4096, u_pwrite(fd, blk, 4096, (uint64_t)k * 4096));
      done[k].store(v);
    }
    u_free(blk);
    u_close(fd);
  });
  int fd = u_open("/dev/sdu1", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint64_t *blk = (uint64_t *)u_alloc(4096);
  int stale = 0, torn = 0;
  for (int i = 0; i < 4000; i++) {
    int k = i % blocks;
    uint64_t before = done[k].load();
    ASSERT_EQ(4096, u_pread(fd, blk, 4096, (uint64_t)k * 4096));
    stale += blk[0] < before;
    torn += std::count(blk, blk + 4096 / 8, blk[0]) != 4096 / 8;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(0, stale);
  EXPECT_EQ(0, torn);
  u_free(blk);
  EXPECT_EQ(0, u_close(fd));
}

// A failing sector inside what is read ahead, but outside what a read asks
// for, fails only the read that covers it.
TEST_F(blk_file_fixture, AFailingSectorAheadFailsOnlyTheReadThatCoversIt) {
  const uint64_t r = 64 << 10;
  struct {
    const char *what;
    uint64_t bad;  // partition offset of the failing sector
  } cases[] = {
      {"in the window the reader is in", r + (12 << 10) + 512},
      {"in the window read ahead of it", r + (40 << 10)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    make(2048, 256);
    fill(4);
    host_disk_fail_range(disk.get(), part_start + c.bad / 512, 1, true, false);
    uint8_t *buf = (uint8_t *)u_alloc(4096);
    int fd = u_open("/dev/sdu1", O_RDONLY);
    ASSERT_GE(fd, 0);
    int failed = 0;
    for (uint64_t off = r; off < r + (96 << 10); off += 4096) {
      ssize_t n = u_pread(fd, buf, 4096, off);
      if (c.bad >= off && c.bad < off + 4096) {
        EXPECT_EQ(-1, n) << off;
        EXPECT_EQ(EIO, u_errno());
        failed++;
      } else {
        ASSERT_EQ(4096, n) << off;
        EXPECT_EQ(raw(part_start + off / 512, 4096), bytes_of(buf, 4096)) << off;
      }
    }
    EXPECT_EQ(1, failed);
    EXPECT_EQ(0, u_close(fd));
    u_free(buf);
    disk.reset();
  }
}

// Close while a window is still being read ahead waits for its bio, then
// frees all of it.
TEST_F(blk_file_fixture, CloseDuringReadAheadWaitsForItAndLeaksNothing) {
  make(2048, 256);
  uint8_t *buf = (uint8_t *)u_alloc(4096);
  long pages = host_pages_live(), bios = host_bios_live(), kmallocs = host_kmalloc_live();
  int fd = u_open("/dev/sdu1", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4096, u_pread(fd, buf, 4096, 0));
  // The first window [4 KiB, 20 KiB) and the next one [20 KiB, 52 KiB), read
  // at once.
  ASSERT_EQ(4096, u_pread(fd, buf, 4096, 4096));
  host_disk_hold(disk.get(), true, false);  // holds bios submitted from now on
  // Lets the held reads go 50 ms after the close began (or after 5 s, so that
  // a read that waits for the device fails the test instead of hanging it).
  std::atomic<bool> closing{false}, released{false};
  std::thread releaser([&] {
    for (int i = 0; i < 5000 && !closing.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released.store(true);
    host_disk_release(disk.get());
  });
  // From the first window, then into the next one, which sends the third
  // ahead.
  for (uint64_t off = 8192; off <= (20 << 10); off += 4096) EXPECT_EQ(4096, u_pread(fd, buf, 4096, off));
  EXPECT_FALSE(released.load()) << "a read waited for the device";
  EXPECT_TRUE(host_disk_wait_held(disk.get(), 1, 5000));
  closing.store(true);
  EXPECT_EQ(0, u_close(fd));
  EXPECT_TRUE(released.load()) << "close returned while the window's bio was held";
  releaser.join();
  EXPECT_EQ(pages, host_pages_live());
  EXPECT_EQ(bios, host_bios_live());
  EXPECT_EQ(kmallocs, host_kmalloc_live());
  u_free(buf);
}

}  // namespace
