// Block-device files on the user side: u_open("/dev/sdu1") and positional
// reads and writes cut into bios within the queue's limits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/kernel.h"
#include "host/user.h"
#include "tests/host/blk_test_util.h"

namespace {

struct blk_file_fixture : testing::Test {
  disk_ptr disk;
  void make(unsigned int max_hw_sectors, unsigned short max_segments) {
    host_disk_params p;
    p.name = "sdu";
    p.partitions = {{2048, 8192}};
    p.max_hw_sectors = max_hw_sectors;
    p.max_segments = max_segments;
    disk = make_disk(p);
    ASSERT_TRUE(disk);
  }
};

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

}  // namespace
