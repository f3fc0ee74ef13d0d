// Backing descriptors the driver refuses: its own devices (a replica, the
// control device) and the disks it snapshots, at the set-backing-file and at
// the run-I/O-thread command. And the module's removal with a session whose
// replica cannot be shut down: refused while an open file holds the replica,
// and never leaving the driver's request function on the disk behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>
#include <string>
#include <thread>

#include "backupdriver/agent_fixture.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/kovdriver.h"
#include "backupdriver/session.h"
#include "host/disk.h"
#include "host/klog.h"
#include "host/user.h"

namespace {

size_t logged_since(size_t mark, const std::string &text) {
  size_t n = 0;
  for (const klog_line &l : klog_since(mark)) n += l.text == text;
  return n;
}

size_t count_errors(size_t mark) {
  size_t n = 0;
  for (const klog_line &l : klog_since(mark)) n += l.text.rfind("kov: ERROR:", 0) == 0;
  return n;
}

struct backing_case {
  const char *what;
  const char *path;  // opened by the agent; none: a fresh regular file
  bool refused;
};

const backing_case kBackingCases[] = {
    {"the session's replica", "/dev/kov1", true},
    {"the snapshotted partition", "/dev/sda1", true},
    {"the snapshotted disk", "/dev/sda", true},
    {"another partition of the snapshotted disk", "/dev/sda2", true},
    {"the control device", "/dev/kovdriver", true},
    {"a disk no session snapshots", "/dev/sdb", false},
    {"a regular file", nullptr, false},
};

// A session on sda1 and a second disk, sdb, that nobody snapshots.
class BackingDeviceTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    host_disk_params p;
    p.name = "sdb";
    p.major = 8;
    p.first_minor = 16;
    p.size_bytes = 16ull << 20;
    sdb_ = host_disk_create(p);
    ASSERT_NE(sdb_, nullptr);
    host_set_time_scale(0.01);
  }
  void TearDown() override {
    AgentTest::TearDown();
    if (sdb_) host_disk_destroy(sdb_);
  }

  // Opens the case's descriptor in the agent's process; `path` is what was
  // opened.
  int open_backing(const backing_case &c, std::string *path) {
    *path = c.path ? c.path : dir_ + "/backing_" + std::to_string(opened_++);
    int fd = c.path ? u_open(c.path, O_RDWR) : u_open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << *path;
    return fd;
  }

  int opened_ = 0;
  long set_cow_file(int fd, const char *path) {
    auto *scf = (struct set_cow_file *)u_alloc(sizeof(struct set_cow_file));
    scf->id = kSessionId;
    scf->fd = fd;
    snprintf(scf->backing_file, sizeof(scf->backing_file), "%s", path);
    long ret = u_ioctl(ctl_, KOV_IOC_SET_COW_FILE, (unsigned long)scf);
    u_free(scf);
    return ret;
  }

  host_disk *sdb_ = nullptr;
};

TEST_F(BackingDeviceTest, SetBackingFileRefusesTheDriversOwnDevices) {
  for (const backing_case &c : kBackingCases) {
    SCOPED_TRACE(c.what);
    start();
    std::string path;
    int fd = open_backing(c, &path);
    size_t mark = klog_mark();
    EXPECT_EQ(set_cow_file(fd, "/backing/named/by/the/agent"), c.refused ? 1 : 0);
    std::string refusal = "kov: ERROR: fd: " + std::to_string(fd) +
                          " is a kov device or a snapshotted disk, it can not be the backing file of kov session "
                          "with id: 1.";
    EXPECT_EQ(logged_since(mark, refusal), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(cs_->cow_file, nullptr);
      EXPECT_STRNE(cs_->other_info->backing_file, "/backing/named/by/the/agent");
    } else {
      EXPECT_NE(cs_->cow_file, nullptr);
    }
    // The refusal kept no reference: closing the descriptor really closes
    // the replica, so the stop is not refused.
    EXPECT_EQ(u_close(fd), 0);
    stop();
    EXPECT_EQ(logged_since(mark, "kov: INFO: kov session kov1 stopped."), 1u);
  }
}

TEST_F(BackingDeviceTest, RunCommandRefusesTheDriversOwnDevices) {
  for (const backing_case &c : kBackingCases) {
    SCOPED_TRACE(c.what);
    start();
    std::string path;
    int fd = open_backing(c, &path);
    size_t mark = klog_mark();
    int thread_no = (int)threads_.size();
    lent_thread *t = lend((int)kChunk, fd);
    if (c.refused) {
      // Refused at once, before the thread takes a slot; the thread-wait
      // learns of it.
      ASSERT_TRUE(eventually([&] { return t->done.load(); })) << "the run command did not return";
      EXPECT_EQ(t->result.load(), 1);
      EXPECT_EQ(thread_wait(), -1);
      EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
      EXPECT_EQ(logged_since(mark, "kov: ERROR: COW Thread (" + std::to_string(thread_no) + ") backing file (fd: " +
                                       std::to_string(fd) +
                                       ") is a kov device or a snapshotted disk, thread exiting."),
                1u);
      EXPECT_FALSE(is_error(cs_));
    } else {
      ASSERT_EQ(thread_wait(), 0);
      EXPECT_FALSE(t->done.load());
      // A copy reaches the thread's file: slot 0 holds chunk 0's old data
      // (as an earlier case left it).
      std::vector<uint8_t> old = read_origin_raw(0, kChunk);
      uint32_t gen = (uint32_t)thread_no + 1;
      write_origin(0, kChunk, gen);
      ASSERT_TRUE(eventually([&] { return !in_flight(0); }));
      std::vector<uint8_t> slot(kChunk);
      if (c.path) {
        ASSERT_EQ(host_disk_read_raw(sdb_, 0, slot.data(), slot.size()), 0);
      } else {
        int mfd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(mfd, 0);
        EXPECT_EQ(::pread(mfd, slot.data(), slot.size(), 0), (ssize_t)kChunk);
        ::close(mfd);
      }
      EXPECT_EQ(slot, old);
      EXPECT_EQ(read_origin_raw(0, kChunk), pattern(0, kChunk, gen));
    }
    EXPECT_EQ(u_close(fd), 0);
    stop();
    EXPECT_TRUE(t->done.load());
    EXPECT_EQ(t->result.load(), c.refused ? 1 : 0);
    EXPECT_EQ(logged_since(mark, "kov: INFO: kov session kov1 stopped."), 1u);
  }
}

// A thread lent with its own replica as the backing file, once the copy of
// chunk 0 is to be written: the copy goes into the replica's chunk 0, which
// is the chunk in flight, so without the refusal the replica write waits for
// the record the thread itself holds, and the stop waits for the thread for
// ever.
TEST_F(BackingDeviceTest, ReplicaAsBackingFileCannotDeadlockTheStop) {
  start();
  int fd = u_open("/dev/kov1", O_RDWR);
  ASSERT_GE(fd, 0);
  lent_thread *t = lend((int)kChunk, fd);
  write_origin(0, kChunk, 1);
  ASSERT_TRUE(eventually([&] { return t->done.load(); })) << "the lent thread stays in the driver";
  EXPECT_EQ(t->result.load(), 1);
  EXPECT_EQ(thread_wait(), -1);
  EXPECT_EQ(u_close(fd), 0);

  // A thread with a proper backing file serves the session, and the stop
  // ends.
  lend_started(1);
  EXPECT_EQ(read_replica(0, kChunk), pattern(0, kChunk, 0));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    u_task_enter(proc_, "qel_stop");
    stop();
    u_task_leave();
    stopped = true;
  });
  if (!eventually([&] { return stopped.load(); }, 10000)) {
    ADD_FAILURE() << "the stop did not end";
    stopper.detach();
    return;
  }
  stopper.join();
}

// ---------------------------------------------------------------------------
// Removal of the module

class ModuleRemovalTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    host_set_time_scale(0.01);
    start();
  }

  make_request_fn *sda_request_fn() { return host_disk_gendisk(disk_)->queue->make_request_fn; }

  // The agent closes the control device and so gives up its reference.
  void close_control() {
    ASSERT_EQ(u_close(ctl_), 0);
    ctl_ = -1;
  }

  // After the removal nothing of the driver is left on the disk or in the
  // replica table, and an origin write reaches the disk.
  void expect_nothing_left() {
    EXPECT_FALSE(u_module_loaded("kov"));
    EXPECT_NE(sda_request_fn(), (make_request_fn *)cow_request) << "cow_request still on the origin disk";
    for (int slot = 1; slot < CLONE_SLOTS; slot++) EXPECT_EQ(get_blkdev_replica(slot), nullptr) << slot;
    EXPECT_EQ(atomic_read(&clone_count), 0);
    std::vector<uint8_t> p = pattern(5 * kChunk, kChunk, 2);
    EXPECT_EQ(fixture_pwrite(kSda1, p.data(), p.size(), 5 * kChunk), (ssize_t)kChunk);
    EXPECT_EQ(read_origin_raw(5 * kChunk, kChunk), p);
  }
};

// A replica another program keeps open holds the module: the unload command
// fails naming the session, the removal is refused, and the snapshot goes on
// working. Once the program has closed it, the removal stops the session.
TEST_F(ModuleRemovalTest, RefusedWhileAnotherProgramHoldsTheReplica) {
  host_process *mounter = other_process();
  int held = -1;
  std::thread([&] {
    u_task_enter(mounter, "mount");
    held = u_open("/dev/kov1", O_RDONLY);
    u_task_leave();
  }).join();
  ASSERT_GE(held, 0);

  size_t mark = klog_mark();
  EXPECT_EQ(u_ioctl(ctl_, KOV_IOC_UNLOAD, 0), -1);
  EXPECT_EQ(logged_since(mark, "kov: ERROR: Can not stop mounted kov session kov1, please unmount and try again."),
            1u);
  EXPECT_EQ(logged_since(mark, "kov: ERROR: could not stop all kov sessions!"), 1u);

  // Still a snapshot: an origin write is preserved first.
  write_origin(2 * kChunk, kChunk, 1);
  EXPECT_EQ(read_replica(2 * kChunk, kChunk), pattern(2 * kChunk, kChunk, 0));
  ASSERT_EQ(u_close(replica_fd_), 0);
  replica_fd_ = -1;
  close_control();
  started_ = false;
  cs_ = nullptr;

  // Now only the other program's open holds the module.
  EXPECT_EQ(u_rmmod("kov"), -EBUSY);
  EXPECT_TRUE(u_module_loaded("kov"));
  EXPECT_EQ(sda_request_fn(), (make_request_fn *)cow_request);

  std::thread([&] {
    u_task_enter(mounter, "mount");
    EXPECT_EQ(u_close(held), 0);
    u_task_leave();
  }).join();
  mark = klog_mark();
  EXPECT_EQ(u_rmmod("kov"), 0);
  EXPECT_EQ(logged_since(mark, "kov: INFO: kov session kov1 stopped."), 1u);
  EXPECT_EQ(count_errors(mark), 0u);
  expect_nothing_left();
}

// An open of the replica made from inside the kernel takes no module
// reference, so the removal goes ahead although the replica counts a user
// the shutdown refuses for. The exit cannot be refused: it stops the session
// all the same, so that no write to the origin enters the removed driver.
TEST_F(ModuleRemovalTest, ExitStopsASessionWhoseReplicaCountsAUser) {
  struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, kSessionId));
  ASSERT_NE(bdev, nullptr);
  int opened = -1;
  std::thread([&] {
    u_task_enter(other_process(), "mount");
    opened = clone_open_blkdev(bdev, FMODE_READ);
    u_task_leave();
  }).join();
  bdput(bdev);
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(blkdev_shutdown(kSessionId), -EBUSY);

  close_control();
  started_ = false;
  cs_ = nullptr;
  size_t mark = klog_mark();
  ASSERT_EQ(u_rmmod("kov"), 0);
  EXPECT_EQ(logged_since(mark, "kov: ERROR: kov1 still counts users while the driver is removed, although none "
                               "can have it open; stopping kov session kov1 all the same."),
            1u);
  EXPECT_EQ(logged_since(mark, "kov: INFO: kov session kov1 stopped."), 1u);
  // Once, not five times a second apart: no count can change at the exit.
  EXPECT_EQ(logged_since(mark, "kov: INFO: Shutdown request 2 on kov1 with 1 users and 0 qel users."), 1u);
  EXPECT_EQ(logged_since(mark, "kov: INFO: Shutdown request 3 on kov1 with 1 users and 0 qel users."), 0u);
  expect_nothing_left();
}

}  // namespace
