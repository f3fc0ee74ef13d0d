// The hook for file systems of the machine: the super blocks that stand for
// them, their references, nested and failing freezes, the stand-in first, and
// a device file's flush served while the file system freezes.
#include "host/fs_external.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/blkdev_file.h"
#include "host/fs_standin.h"
#include "host/kernel.h"
#include "tests/host/blk_test_util.h"

namespace {

using namespace std::chrono_literals;

// A machine's file system as the hook sees it: mounted or not per device,
// with a log of the calls, injectable failures, and a sync that waits while
// a freeze is under way, as a real file system's does.
struct fake_fs {
  std::mutex m;
  std::condition_variable cv;
  std::set<dev_t> mounted;
  std::vector<std::string> calls;
  std::vector<fs_external_dev> seen;
  int fail_freeze = 0, fail_thaw = 0;
  bool frozen = false, freezing = false;
  // Run inside the freeze, while it is under way (the file system's own
  // write-back): a test hooks the device file's flush in here.
  std::function<void()> during_freeze;
  // When set, mounted() waits until released.
  bool hold_mounted = false, in_mounted = false;

  void log(const char *what, const fs_external_dev *d) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(what);
    seen.push_back(*d);
  }
  static fake_fs *of(void *p) { return (fake_fs *)p; }

  static int op_mounted(const fs_external_dev *d, void *p) {
    fake_fs *f = of(p);
    f->log("mounted", d);
    std::unique_lock<std::mutex> g(f->m);
    f->in_mounted = true;
    f->cv.notify_all();
    f->cv.wait(g, [f] { return !f->hold_mounted; });
    f->in_mounted = false;
    return f->mounted.count(d->dev) ? 1 : 0;
  }
  static int op_sync(const fs_external_dev *d, void *p) {
    fake_fs *f = of(p);
    f->log("sync", d);
    std::unique_lock<std::mutex> g(f->m);
    if (!f->cv.wait_for(g, 10s, [f] { return !f->freezing; })) return -ETIMEDOUT;
    return 0;
  }
  static int op_freeze(const fs_external_dev *d, void *p) {
    fake_fs *f = of(p);
    f->log("freeze", d);
    {
      std::lock_guard<std::mutex> g(f->m);
      if (f->fail_freeze) {
        int e = f->fail_freeze;
        f->fail_freeze = 0;
        return e;
      }
      f->freezing = true;
    }
    if (f->during_freeze) f->during_freeze();
    std::lock_guard<std::mutex> g(f->m);
    f->freezing = false;
    f->frozen = true;
    f->cv.notify_all();
    return 0;
  }
  static int op_thaw(const fs_external_dev *d, void *p) {
    fake_fs *f = of(p);
    f->log("thaw", d);
    std::lock_guard<std::mutex> g(f->m);
    if (f->fail_thaw) {
      int e = f->fail_thaw;
      f->fail_thaw = 0;
      return e;
    }
    f->frozen = false;
    return 0;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> c;
    c.swap(calls);
    return c;
  }
};

struct fs_external_fixture : testing::Test {
  disk_ptr disk;
  fake_fs fake;
  fs_external_ops ops = {fake_fs::op_mounted, fake_fs::op_sync, fake_fs::op_freeze, fake_fs::op_thaw, &fake};
  bool installed = false;

  void SetUp() override {
    disk = make_disk("sdx", 8, {{2048, 8192}, {10240, 2048}});
    ASSERT_TRUE(disk);
    ASSERT_EQ(0, fs_external_install(&ops));
    installed = true;
  }
  void TearDown() override {
    if (installed) fs_external_remove(&ops);
    disk.reset();
  }
  dev_t devt(int partno) { return host_disk_devt(disk.get(), partno); }
};

TEST_F(fs_external_fixture, InstallRefusesASecondOrIncompleteHook) {
  fake_fs other;
  fs_external_ops second = {fake_fs::op_mounted, fake_fs::op_sync, fake_fs::op_freeze, fake_fs::op_thaw,
                            &other};
  EXPECT_EQ(-EBUSY, fs_external_install(&second));
  fs_external_remove(&second);  // not the installed one: nothing happens
  fs_external_ops half = second;
  half.thaw = nullptr;
  fs_external_remove(&ops);
  installed = false;
  EXPECT_EQ(-EINVAL, fs_external_install(&half));
  EXPECT_EQ(0, fs_external_install(&second));
  fs_external_remove(&second);
}

// The hook is told which device, which disk and which partition; the
// machine's file system gets one super block per device, counted.
TEST_F(fs_external_fixture, GetSuperFindsTheMountedDeviceWithCountedReferences) {
  struct {
    int partno;
    sector_t start, nr;
  } cases[] = {{0, 0, (16u << 20) / 512}, {1, 2048, 8192}, {2, 10240, 2048}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.partno);
    bdev_ref b(devt(c.partno));
    ASSERT_NE(nullptr, b.bdev);
    EXPECT_EQ(nullptr, get_super(b.bdev)) << "not mounted on the machine";
    fake.mounted.insert(devt(c.partno));
    fake.take_calls();
    fake.seen.clear();
    struct super_block *sb = get_super(b.bdev);
    ASSERT_NE(nullptr, sb);
    EXPECT_NE(nullptr, sb->s_external);
    EXPECT_EQ(b.bdev, sb->s_bdev);
    EXPECT_EQ(SB_UNFROZEN, sb->s_frozen);
    EXPECT_EQ(sb, get_super(b.bdev)) << "one super block per device";
    ASSERT_EQ(2u, fake.seen.size());
    EXPECT_EQ(devt(c.partno), fake.seen[0].dev);
    EXPECT_EQ(devt(0), fake.seen[0].disk);
    EXPECT_EQ(c.partno, fake.seen[0].partno);
    EXPECT_EQ(c.start, fake.seen[0].start_sect);
    EXPECT_EQ(c.nr, fake.seen[0].nr_sects);
    drop_super(sb);
    drop_super(sb);
    // Once the last reference is gone the machine is asked afresh.
    fake.mounted.erase(devt(c.partno));
    EXPECT_EQ(nullptr, get_super(b.bdev));
  }
}

TEST_F(fs_external_fixture, TheStandInComesFirstAndTheHookIsNotAsked) {
  fake.mounted.insert(devt(1));
  int err = 0;
  fs_standin *fs = fs_mount("/dev/sdx1", {}, &err);
  ASSERT_NE(nullptr, fs);
  bdev_ref b(devt(1));
  fake.take_calls();
  struct super_block *sb = get_super(b.bdev);
  ASSERT_NE(nullptr, sb);
  EXPECT_EQ(nullptr, sb->s_external);
  drop_super(sb);
  sb = freeze_bdev(b.bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_TRUE(fs_is_frozen(fs));
  EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
  EXPECT_EQ(0, fsync_bdev(b.bdev));
  EXPECT_TRUE(fake.take_calls().empty());
  EXPECT_EQ(0, fs_umount(fs));
  // Unmounted from the host, the machine's file system is found.
  sb = get_super(b.bdev);
  ASSERT_NE(nullptr, sb);
  EXPECT_NE(nullptr, sb->s_external);
  drop_super(sb);
}

TEST_F(fs_external_fixture, FreezeSyncsThenFreezesNestsAndAFailureLeavesTheCount) {
  bdev_ref b(devt(1));
  {
    bdev_ref other(devt(2));
    EXPECT_EQ(nullptr, freeze_bdev(other.bdev));
    EXPECT_EQ(0, other.bdev->bd_fsfreeze_count);
  }
  fake.take_calls();
  fake.mounted.insert(devt(1));
  fake.fail_freeze = -EBUSY;  // frozen already by someone else
  struct super_block *sb = freeze_bdev(b.bdev);
  ASSERT_TRUE(IS_ERR(sb));
  EXPECT_EQ(-EBUSY, PTR_ERR(sb));
  EXPECT_EQ(0, b.bdev->bd_fsfreeze_count);
  EXPECT_EQ((std::vector<std::string>{"mounted", "sync", "freeze"}), fake.take_calls());
  fake.mounted.erase(devt(1));
  EXPECT_EQ(nullptr, get_super(b.bdev)) << "the failed freeze kept a reference";
  fake.take_calls();

  fake.mounted.insert(devt(1));
  sb = freeze_bdev(b.bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_frozen);
  EXPECT_TRUE(fake.frozen);
  // While frozen the file system stays, whatever the machine says meanwhile:
  // the nested freeze only counts.
  fake.mounted.erase(devt(1));
  EXPECT_EQ(sb, freeze_bdev(b.bdev));
  EXPECT_EQ(2, b.bdev->bd_fsfreeze_count);
  EXPECT_EQ((std::vector<std::string>{"mounted", "sync", "freeze"}), fake.take_calls());
  EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
  EXPECT_TRUE(fake.frozen);
  EXPECT_TRUE(fake.take_calls().empty());

  // A thaw that fails keeps the file system counted as frozen.
  fake.fail_thaw = -EIO;
  EXPECT_EQ(-EIO, thaw_bdev(b.bdev, sb));
  EXPECT_EQ(1, b.bdev->bd_fsfreeze_count);
  EXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_frozen);
  EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
  EXPECT_FALSE(fake.frozen);
  EXPECT_EQ(0, b.bdev->bd_fsfreeze_count);
  EXPECT_EQ((std::vector<std::string>{"thaw", "thaw"}), fake.take_calls());
  EXPECT_EQ(-EINVAL, thaw_bdev(b.bdev, sb));
  EXPECT_EQ(nullptr, get_super(b.bdev)) << "the thaw kept the freeze's reference";
}

// The machine's file system writes back and flushes through the device file
// while it freezes. That flush must be served without the file system's own
// sync, which waits for the freeze to end.
TEST_F(fs_external_fixture, ADeviceFileFlushIsServedWhileTheFileSystemFreezes) {
  bdev_ref b(devt(1));
  fake.mounted.insert(devt(1));
  std::atomic<int> flush_result{1};
  std::atomic<bool> flush_done{false};
  bool served_while_freezing = false;
  fake.during_freeze = [&] {
    std::thread flusher([&] {
      int err = 0;
      struct file *f = host_blkdev_open(nullptr, devt(1), O_RDWR, &err);
      if (!f) {
        flush_result = err ? err : -1;
      } else {
        flush_result = f->f_op->fsync(f, 0, LLONG_MAX, 0);
        fput(f);
      }
      flush_done = true;
    });
    for (int i = 0; i < 300 && !flush_done; i++) std::this_thread::sleep_for(10ms);
    served_while_freezing = flush_done;
    if (!flush_done) {
      // Let the flush go, so that the test ends and reports.
      std::lock_guard<std::mutex> g(fake.m);
      fake.freezing = false;
      fake.cv.notify_all();
    }
    flusher.join();
  };
  struct super_block *sb = freeze_bdev(b.bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_TRUE(served_while_freezing) << "the device file's flush waited for the freeze";
  EXPECT_EQ(0, flush_result.load());
  fake.during_freeze = nullptr;
  EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
  // The driver's own write-back does reach the file system.
  fake.take_calls();
  EXPECT_EQ(0, fsync_bdev(b.bdev));
  EXPECT_EQ((std::vector<std::string>{"mounted", "sync"}), fake.take_calls());
}

TEST_F(fs_external_fixture, RemovalWaitsForARunningCallAndEndsTheHook) {
  bdev_ref b(devt(1));
  fake.mounted.insert(devt(1));
  struct super_block *frozen = freeze_bdev(b.bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(frozen));
  {
    std::lock_guard<std::mutex> g(fake.m);
    fake.hold_mounted = true;
  }
  bdev_ref other(devt(2));
  fake.mounted.insert(devt(2));
  struct super_block *late = nullptr;
  std::thread asker([&] { late = get_super(other.bdev); });
  {
    std::unique_lock<std::mutex> g(fake.m);
    ASSERT_TRUE(fake.cv.wait_for(g, 5s, [&] { return fake.in_mounted; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    fs_external_remove(&ops);
    removed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(removed.load()) << "removed while a call of the hook was running";
  {
    std::lock_guard<std::mutex> g(fake.m);
    fake.hold_mounted = false;
    fake.cv.notify_all();
  }
  asker.join();
  remover.join();
  installed = false;
  EXPECT_TRUE(removed.load());
  ASSERT_NE(nullptr, late);
  drop_super(late);
  EXPECT_EQ(nullptr, get_super(other.bdev)) << "asked a removed hook";
  // The removed hook's owner thaws its file systems itself; the host's count
  // still ends, without a call.
  fake.take_calls();
  EXPECT_EQ(0, thaw_bdev(b.bdev, frozen));
  EXPECT_EQ(0, b.bdev->bd_fsfreeze_count);
  EXPECT_TRUE(fake.take_calls().empty());
  EXPECT_EQ(nullptr, get_super(b.bdev));
}

}  // namespace
