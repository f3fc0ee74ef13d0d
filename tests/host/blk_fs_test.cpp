// The file-system stand-in: mounting, write-back through the block layer,
// and freeze/thaw with exact sequence numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "host/fs_standin.h"
#include "host/kernel.h"
#include "tests/host/blk_test_util.h"

namespace {

// Checks that a file system mounted on the first partition caches writes, writes them back in
// order and holds them during a freeze. The fixture mounts it before each test, and the tests push
// data out with fsync_bdev or freeze_bdev, then compare the disk's own bytes, read by raw(), with
// what they wrote. The second partition stays unmounted as a device without a super block. A test
// that unmounts the file system itself must set fs to null, or TearDown unmounts it again.
struct fs_fixture : testing::Test {
  disk_ptr disk;
  fs_standin *fs = nullptr;
  struct block_device *bdev = nullptr;  // the partition

  void SetUp() override {
    // The first partition starts at sector 2048 and is 8192 long, so the second starts at 10240;
    // raw() and the sector checks depend on the 2048.
    disk = make_disk("sdf", 8, {{2048, 8192}, {10240, 2048}});
    ASSERT_TRUE(disk);
    int err = 1;
    fs = fs_mount("/dev/sdf1", {}, &err);
    ASSERT_NE(nullptr, fs);
    EXPECT_EQ(0, err);
    bdev = bdget(host_disk_devt(disk.get(), 1));
    ASSERT_NE(nullptr, bdev);
  }
  void TearDown() override {
    if (fs) {
      EXPECT_EQ(0, fs_umount(fs));
    }
    if (bdev) bdput(bdev);
    disk.reset();
  }
  // Goes round the file system's cache. The offset is in bytes and must be a multiple of 512,
  // since the division drops any remainder: 65536 becomes disk sector 2048 + 128 = 2176.
  std::vector<uint8_t> raw(uint64_t part_offset, size_t len) {
    std::vector<uint8_t> v(len);
    EXPECT_EQ(0, host_disk_read_raw(disk.get(), 2048 + part_offset / 512, v.data(), len));
    return v;
  }
};

TEST_F(fs_fixture, MountOpensTheDeviceAndGivesItASuperBlock) {
  // The fixture's bdget takes a reference without opening the device, so the one opener is the
  // mount.
  EXPECT_EQ(1, bdev->bd_openers);
  struct super_block *sb = get_super(bdev);
  ASSERT_NE(nullptr, sb);
  EXPECT_EQ(bdev, sb->s_bdev);
  drop_super(sb);
  {
    bdev_ref other(host_disk_devt(disk.get(), 2));
    EXPECT_EQ(nullptr, get_super(other.bdev));
  }
  int err = 0;
  EXPECT_EQ(nullptr, fs_mount("/dev/sdf1", {}, &err));
  EXPECT_EQ(-EBUSY, err);
  EXPECT_EQ(nullptr, fs_mount("/dev/nosuch", {}, &err));
  EXPECT_EQ(-ENODEV, err);
  EXPECT_EQ(0, fs_umount(fs));
  fs = nullptr;
  EXPECT_EQ(0, bdev->bd_openers);
  EXPECT_EQ(nullptr, get_super(bdev));
}

// Write-back bios pass through whatever request function the queue has, from
// the task that writes back, in sector order.
std::vector<std::pair<sector_t, unsigned int>> seen;
std::thread::id seen_thread;
// Must be set before watch is installed, because watch passes each bio on to it.
make_request_fn *lower;
void watch(struct request_queue *q, struct bio *bio) {
  // Noted before the bio is handed on, as it may be completed and freed by the time lower returns.
  if (bio_data_dir(bio) == WRITE) seen.push_back({bio->bi_sector, bio->bi_size});
  seen_thread = std::this_thread::get_id();
  lower(q, bio);
}

TEST_F(fs_fixture, WritesStayCachedUntilWrittenBackThroughTheQueue) {
  std::vector<uint8_t> a(4096, 0xa1), b(1000, 0xb2);
  uint64_t s1 = 0, s2 = 0;
  EXPECT_EQ(4096, fs_write(fs, 65536, a.data(), a.size(), &s1));
  // Bytes 100 to 1099 touch sectors 0, 1 and 2, so write-back has to send 3 * 512 = 1536 bytes.
  EXPECT_EQ(1000, fs_write(fs, 100, b.data(), b.size(), &s2));  // partial sectors
  EXPECT_EQ(s1 + 1, s2);
  EXPECT_EQ(std::vector<uint8_t>(4096, 0), raw(65536, 4096)) << "a cached write reached the device";
  std::vector<uint8_t> got(1000);
  EXPECT_EQ(1000, fs_read(fs, 100, got.data(), got.size()));
  EXPECT_EQ(b, got);

  struct request_queue *q = host_disk_gendisk(disk.get())->queue;
  lower = q->make_request_fn;
  q->make_request_fn = watch;
  seen.clear();
  EXPECT_EQ(0, fsync_bdev(bdev));
  q->make_request_fn = lower;
  EXPECT_EQ(std::this_thread::get_id(), seen_thread);
  ASSERT_EQ(2u, seen.size());
  // The request function sees whole-disk sectors. This write was made second but comes first,
  // because write-back goes by sector.
  EXPECT_EQ(2048u + 0, seen[0].first);  // sectors 0..2 of the partition
  EXPECT_EQ(3u * 512, seen[0].second);
  EXPECT_EQ(2048u + 128, seen[1].first);
  EXPECT_EQ(a, raw(65536, 4096));
  // The three sectors hold 100 zeros, the 1000 written bytes and 436 zeros, so filling up partial
  // sectors must not disturb their neighbours.
  std::vector<uint8_t> around = raw(0, 1536);
  EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(around.begin(), around.begin() + 100));
  EXPECT_EQ(b, std::vector<uint8_t>(around.begin() + 100, around.begin() + 1100));
  EXPECT_EQ(std::vector<uint8_t>(436, 0), std::vector<uint8_t>(around.begin() + 1100, around.end()));
}

TEST_F(fs_fixture, FreezeOfNothingMountedFailedOrNestedLeavesTheCountRight) {
  {
    bdev_ref other(host_disk_devt(disk.get(), 2));
    // With nothing mounted the result is null, not an error pointer, which is why later checks use
    // IS_ERR_OR_NULL.
    EXPECT_EQ(nullptr, freeze_bdev(other.bdev));
    EXPECT_EQ(0, other.bdev->bd_fsfreeze_count);
  }
  fs_fail_next_freeze(fs, -EIO);
  struct super_block *sb = freeze_bdev(bdev);
  EXPECT_TRUE(IS_ERR(sb));
  EXPECT_EQ(-EIO, PTR_ERR(sb));
  EXPECT_FALSE(fs_is_frozen(fs));
  fault_inject("freeze_bdev", 1);
  EXPECT_TRUE(IS_ERR(freeze_bdev(bdev)));
  EXPECT_EQ(0, bdev->bd_fsfreeze_count);

  sb = freeze_bdev(bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_frozen);
  // A nested freeze returns the same super block and only raises the count, so the first thaw
  // below leaves the file system frozen.
  EXPECT_EQ(sb, freeze_bdev(bdev));  // nested
  EXPECT_EQ(2, bdev->bd_fsfreeze_count);
  EXPECT_EQ(0, thaw_bdev(bdev, sb));
  EXPECT_TRUE(fs_is_frozen(fs));
  EXPECT_EQ(0, thaw_bdev(bdev, sb));
  EXPECT_FALSE(fs_is_frozen(fs));
  EXPECT_EQ(SB_UNFROZEN, sb->s_frozen);
  EXPECT_EQ(-EINVAL, thaw_bdev(bdev, sb));
  // Neither the failed freezes nor the nested one count here.
  EXPECT_EQ(1u, fs_freeze_count(fs));
}

TEST_F(fs_fixture, FreezePutsEveryAcceptedWriteOnTheDeviceAndHoldsLaterOnesUntilThaw) {
  const int writers = 4, sectors_each = 16;
  struct logged {
    uint64_t seq;
    uint64_t sector;
    uint32_t value;
  };
  std::vector<std::vector<logged>> logs(writers);
  std::atomic<bool> stop{false}, frozen_known{false}, thaw_started{false};
  std::atomic<uint64_t> known_freeze_seq{0};
  std::atomic<int> early{0};  // writes after the freeze that returned before the thaw
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++) {
    threads.emplace_back([&, w] {
      for (uint32_t k = 1; !stop; k++) {
        uint64_t sector = (uint64_t)(w * sectors_each + k % sectors_each);
        // The writer is in the top byte and k below it: writer 1 at k = 5 stores 0x01000005. Since
        // k starts at 1, a zero on the device means a sector not yet written.
        uint32_t value = (uint32_t)w << 24 | k;
        uint8_t buf[512];
        for (int i = 0; i < 512; i += 4) memcpy(buf + i, &value, 4);
        uint64_t seq = 0;
        ASSERT_EQ(512, fs_write(fs, sector * 512, buf, 512, &seq));
        // The freeze's number is stored before frozen_known is set, and thaw_started is set before
        // the thaw, so a write that the thaw releases is not taken for an early one.
        if (frozen_known && !thaw_started && seq > known_freeze_seq) early++;
        logs[(size_t)w].push_back({seq, sector, value});
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct super_block *sb = freeze_bdev(bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  uint64_t fseq = fs_freeze_seq(fs);
  known_freeze_seq = fseq;
  frozen_known = true;
  EXPECT_GT(fseq, 0u);
  std::vector<uint8_t> at_freeze = raw(0, writers * sectors_each * 512);
  // Recording starts after the freeze has returned, which keeps the freeze's own write-back out of
  // the list.
  host_disk_record(disk.get(), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs_is_frozen(fs));
  for (const disk_op &op : host_disk_ops(disk.get())) EXPECT_FALSE(op.write) << "a write during the freeze";
  EXPECT_EQ(at_freeze, raw(0, writers * sectors_each * 512));
  thaw_started = true;
  EXPECT_EQ(0, thaw_bdev(bdev, sb));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, early.load());

  // Sequence numbers are dense, and the device at the freeze holds exactly
  // the last write with a number up to the freeze's, for every sector.
  std::map<uint64_t, logged> by_seq;
  for (auto &l : logs)
    for (auto &e : l) EXPECT_TRUE(by_seq.emplace(e.seq, e).second);
  ASSERT_FALSE(by_seq.empty());
  EXPECT_EQ(1u, by_seq.begin()->first);
  // Numbers that are unique, start at 1 and end at their own count have no gaps.
  EXPECT_EQ(by_seq.size(), by_seq.rbegin()->first);
  EXPECT_GT(by_seq.size(), fseq) << "no write was accepted after the thaw";
  std::map<uint64_t, uint32_t> expected;
  // The map runs in ascending order, so a later write to a sector replaces an earlier one. With a
  // freeze at 60, writes 12 and 76 to one sector leave the value of 12.
  for (auto &[seq, e] : by_seq)
    if (seq <= fseq) expected[e.sector] = e.value;
  for (uint64_t s = 0; s < (uint64_t)(writers * sectors_each); s++) {
    uint32_t got;
    memcpy(&got, &at_freeze[s * 512], 4);
    uint32_t want = expected.count(s) ? expected[s] : 0;
    EXPECT_EQ(want, got) << "sector " << s;
  }
}

}  // namespace
