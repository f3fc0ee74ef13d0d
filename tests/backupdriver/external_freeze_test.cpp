// A session start on a device whose file system the host does not run
// itself: the file system writes back and flushes through the device files,
// from threads of its own, while the start holds its locks around the
// freeze. Those writes (through cow_request when a session already takes the
// disk over) and writers of the disk's other partition must go on; the
// snapshot holds what the write-back wrote.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "host/disk.h"
#include "host/fs_external.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMajor = 8;
constexpr uint64_t kPartBytes = 40960ull * 512;
const dev_t kPart1 = MKDEV(kMajor, 1), kPart2 = MKDEV(kMajor, 2);

// One block of the write-back of freeze `gen`, at chunk `chunk` of sda2.
std::vector<uint8_t> block(int gen, int chunk) {
  std::vector<uint8_t> b(4096);
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(gen * 31 + chunk * 7 + i % 251);
  return b;
}

// Through a task of the serving process, as the daemon's FUSE threads write.
ssize_t dev_io(host_process *proc, dev_t dev, void *buf, size_t len, uint64_t off, bool write, bool flush) {
  u_task_enter(proc, "fuse-worker");
  ssize_t n = -1;
  int fd = u_open_blkdev(dev, O_RDWR);
  void *ubuf = u_alloc(len);
  if (fd >= 0 && ubuf) {
    if (write) memcpy(ubuf, buf, len);
    n = write ? u_pwrite(fd, ubuf, len, off) : u_pread(fd, ubuf, len, off);
    if (!write && n > 0) memcpy(buf, ubuf, (size_t)n);
    if (flush && u_fsync(fd) != 0) n = -1;
  }
  if (ubuf) u_free(ubuf);
  if (fd >= 0) u_close(fd);
  u_task_leave();
  return n;
}

// The file system on sda2. Its sync waits while a freeze is under way (as a
// real one's does); its freeze writes back `kChunks` blocks and flushes, each
// from a thread of the serving process, and waits for them, bounded.
struct machine_fs {
  static constexpr int kChunks = 8;
  host_process *server = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool freezing = false;
  int freezes = 0;
  bool writeback_in_time = true, others_went_on = true;
  std::atomic<long> *other_writes = nullptr;
  std::atomic<bool> watch_others{false};  // a writer of sda1 is running

  static machine_fs *of(void *p) { return (machine_fs *)p; }
  static int mounted(const fs_external_dev *d, void *) { return d->dev == kPart2; }
  static int sync(const fs_external_dev *, void *p) {
    machine_fs *f = of(p);
    std::unique_lock<std::mutex> g(f->m);
    return f->cv.wait_for(g, 10s, [f] { return !f->freezing; }) ? 0 : -ETIMEDOUT;
  }
  static int freeze(const fs_external_dev *, void *p) {
    machine_fs *f = of(p);
    int gen;
    {
      std::lock_guard<std::mutex> g(f->m);
      f->freezing = true;
      gen = ++f->freezes;
    }
    long others = f->other_writes->load();
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < kChunks; c++) {
      ts.emplace_back([&, c] {
        std::vector<uint8_t> b = block(gen, c);
        if (dev_io(f->server, kPart2, b.data(), b.size(), (uint64_t)c * 65536, true, true) !=
            (ssize_t)b.size())
          failed++;
        done++;
      });
    }
    auto until = std::chrono::steady_clock::now() + 5s;
    while (done < kChunks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    bool in_time = done == kChunks && !failed;
    while (f->watch_others && f->other_writes->load() < others + 3 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    bool others_ok = !f->watch_others || f->other_writes->load() >= others + 3;
    {
      // Let everything go before joining, so that a failure ends the test.
      std::lock_guard<std::mutex> g(f->m);
      f->freezing = false;
      f->writeback_in_time &= in_time;
      f->others_went_on &= others_ok;
      f->cv.notify_all();
    }
    for (auto &t : ts) t.join();
    return 0;
  }
  static int thaw(const fs_external_dev *, void *) { return 0; }
};

class ExternalFreeze : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(u_insmod("kov"), 0);
    host_disk_params p;
    p.name = "sda";
    p.major = kMajor;
    p.size_bytes = 64ull << 20;
    p.partitions = {{2048, 40960}, {43008, 40960}};
    disk_ = host_disk_create(p);
    ASSERT_NE(disk_, nullptr);
    host_set_time_scale(0.01);  // the stop's retries
    fs_.server = u_process_create("kovd");
    fs_.other_writes = &other_writes_;
    ASSERT_EQ(0, fs_external_install(&ops_));
    installed_ = true;

    agent_ = u_process_create("qel-agent");
    u_task_enter(agent_, "qelagent");
    ctl_ = u_open("/dev/kovdriver", O_RDWR);
    ASSERT_GE(ctl_, 0);
    ssr_ = (snap_shot_request *)u_alloc(sizeof(snap_shot_request));
    ASSERT_NE(ssr_, nullptr);
  }
  void TearDown() override {
    stop_writer();
    if (ctl_ >= 0) u_close(ctl_);
    u_task_leave();
    if (agent_) u_process_destroy(agent_);
    if (installed_) fs_external_remove(&ops_);
    host_set_time_scale(1.0);
    u_rmmod("kov");
    if (fs_.server) u_process_destroy(fs_.server);
    if (disk_) host_disk_destroy(disk_);
  }

  int start(int minor, const char *backing) {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->major = kMajor;
    ssr_->minor = minor;
    ssr_->mode = KOV_MODE_USER_SPACE_FILE;
    snprintf(ssr_->backing_file, sizeof(ssr_->backing_file), "%s", backing);
    if (u_ioctl(ctl_, KOV_IOC_START, (unsigned long)ssr_) != 0) return -1;
    return ssr_->id;
  }
  long stop(int id) {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = id;
    return u_ioctl(ctl_, KOV_IOC_STOP, (unsigned long)ssr_);
  }
  // Reads through the replica, from the agent's task.
  std::vector<uint8_t> replica(int id, uint64_t off, size_t len) {
    std::vector<uint8_t> out(len);
    int fd = u_open(("/dev/kov" + std::to_string(id)).c_str(), O_RDONLY);
    void *ubuf = u_alloc(len);
    EXPECT_GE(fd, 0);
    if (fd >= 0 && ubuf && u_pread(fd, ubuf, len, off) == (ssize_t)len) memcpy(out.data(), ubuf, len);
    if (ubuf) u_free(ubuf);
    if (fd >= 0) u_close(fd);
    return out;
  }
  // A writer of sda1, busy throughout.
  void start_writer() {
    fs_.watch_others = true;
    writer_ = std::thread([this] {
      std::vector<uint8_t> b(4096, 0x5a);
      uint64_t off = 0;
      while (!stop_writer_) {
        if (dev_io(fs_.server, kPart1, b.data(), b.size(), off, true, false) == (ssize_t)b.size())
          other_writes_++;
        off = (off + 65536) % kPartBytes;
      }
    });
  }
  void stop_writer() {
    fs_.watch_others = false;
    stop_writer_ = true;
    if (writer_.joinable()) writer_.join();
  }

  host_disk *disk_ = nullptr;
  machine_fs fs_;
  fs_external_ops ops_ = {machine_fs::mounted, machine_fs::sync, machine_fs::freeze, machine_fs::thaw, &fs_};
  bool installed_ = false;
  host_process *agent_ = nullptr;
  int ctl_ = -1;
  snap_shot_request *ssr_ = nullptr;
  std::atomic<long> other_writes_{0};
  std::atomic<bool> stop_writer_{false};
  std::thread writer_;
};

TEST_F(ExternalFreeze, TheFreezesOwnWriteBackAndOtherWritersGoOnWhileTheStartHoldsItsLocks) {
  start_writer();
  // The first start: no take-over yet. The second: the write-back passes
  // cow_request and is preserved for the first session.
  int first = start(2, "/backup/ext-a");
  ASSERT_EQ(1, first);
  int second = start(2, "/backup/ext-b");
  ASSERT_EQ(2, second);
  EXPECT_EQ(2, fs_.freezes);
  EXPECT_TRUE(fs_.writeback_in_time) << "the file system's write-back waited for the freeze";
  EXPECT_TRUE(fs_.others_went_on) << "writers of the other partition waited for the freeze";
  stop_writer();

  for (int c = 0; c < machine_fs::kChunks; c++) {
    SCOPED_TRACE(c);
    // Each snapshot holds its own freeze's write-back, and not the next one.
    EXPECT_EQ(block(1, c), replica(first, (uint64_t)c * 65536, 4096));
    EXPECT_EQ(block(2, c), replica(second, (uint64_t)c * 65536, 4096));
  }
  EXPECT_EQ(0, stop(second));
  EXPECT_EQ(0, stop(first));
  EXPECT_EQ(0, session_count);
}

// The "is it mounted" check sees the machine's file system, and only that.
TEST_F(ExternalFreeze, OnlyAMountedDeviceCanBeSnapshotted) {
  EXPECT_EQ(-1, start(1, "/backup/ext-c"));
  EXPECT_EQ(0, fs_.freezes);
  EXPECT_EQ(1, start(2, "/backup/ext-d"));
  EXPECT_EQ(0, stop(1));
}

}  // namespace
