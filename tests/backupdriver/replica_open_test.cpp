// Who has a replica open: the count an open adds is taken off again by its
// close, whichever thread of the process makes it, whatever the task is
// called by then, and also when the close comes after the replica is gone.
// And a replica write that is inside the snapshot path when the stop
// removes the disk still finds the disk of the device it was written to.
//
// Openers are tasks of host processes of the test's own making; a process
// can have several tasks (threads), each with a name of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/session.h"
#include "host/kernel.h"
#include "host/klog.h"
#include "host/user.h"
#include "replica_fixture.h"
#include "support/agent_session.h"

namespace {

constexpr int kOriginMajor = 66;

class ReplicaOpenTest : public ReplicaFixture {
 protected:
  ReplicaOpenTest() : ReplicaFixture("sdo", kOriginMajor, zero_request) {}

  void SetUp() override {
    ReplicaFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(device_users_head, nullptr);
  }

  void TearDown() override {
    for (host_process *p : procs_) u_process_destroy(p);
    ReplicaFixture::TearDown();
  }

  host_process *process(const char *comm) {
    procs_.push_back(u_process_create(comm));
    return procs_.back();
  }
  void forget(host_process *p) { std::erase(procs_, p); }

  size_t listed() {
    size_t n = 0;
    for (struct device_users *du = device_users_head; du; du = du->next) n++;
    return n;
  }
  size_t logged(const std::string &text) {
    size_t n = 0;
    for (const klog_line &l : log_since_mark())
      if (l.text == text) n++;
    return n;
  }

  std::vector<host_process *> procs_;
};

// The open and the close of one descriptor come from different tasks: the
// open's count is taken off, and its list entry goes.
struct Handover {
  const char *name;
  const char *opener;        // the opening task's name
  const char *closer;        // the closing task's name; none: the opener, renamed to `rename`
  const char *rename;        // the opener's name at its close
  bool at_destroy;           // the process is destroyed with the descriptor open
};

TEST_F(ReplicaOpenTest, CloseTakesOffWhatItsOpenCounted) {
  const Handover cases[] = {
      {"closed on another thread of the process", "reader", "reader2", nullptr, false},
      {"closed on an agent-named thread of another program", "dd", "qel_rd", nullptr, false},
      {"closed on another-named thread of the agent", "qel_rd", "dd", nullptr, false},
      {"another program renamed to the agent's name", "mount", nullptr, "qelmount", false},
      {"the agent renamed to another name", "qelagent", nullptr, "dd", false},
      {"released when the process goes", "reader", nullptr, nullptr, true},
  };
  for (const Handover &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(clone(), 1);
    struct blkdev_replica *r = get_blkdev_replica(1);
    host_process *proc = process(c.opener);
    {
      Actor opener(proc, c.opener);
      int fd = opener.open("/dev/kov1");
      ASSERT_GE(fd, 0);
      bool agent = strncmp(c.opener, "qel", 3) == 0;
      EXPECT_EQ(atomic_read(&r->users), agent ? 0 : 1);
      EXPECT_EQ(atomic_read(&r->users_qel), agent ? 1 : 0);
      if (c.closer) {
        Actor closer(proc, c.closer);
        EXPECT_EQ(closer.close(fd), 0);
      } else if (c.rename) {
        opener.rename(c.rename);
        EXPECT_EQ(opener.close(fd), 0);
      }
    }
    if (c.at_destroy) {
      forget(proc);
      u_process_destroy(proc);
    }
    EXPECT_EQ(atomic_read(&r->users), 0);
    EXPECT_EQ(atomic_read(&r->users_qel), 0);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(atomic_read(&device_users_count), 0);

    // The counts still mean what they say: an open by another program
    // refuses the shutdown, and its close lets it through.
    host_process *other = process("mount");
    Actor mounter(other, "mount");
    int mfd = mounter.open("/dev/kov1");
    ASSERT_GE(mfd, 0);
    EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
    EXPECT_EQ(mounter.close(mfd), 0);
    EXPECT_EQ(blkdev_shutdown(1), 0);
    blkdev_unclone(1);
  }
}

// A process with one open on each side: a close cannot tell which of the
// two it ends, so the other program's open stays counted until the last of
// them is closed, and no shutdown slips through while it may still be open.
TEST_F(ReplicaOpenTest, OpensOnBothSidesKeepTheOtherCountedToTheEnd) {
  const struct {
    bool agent_fd_first;
    const char *closing_name;
  } cases[] = {{false, "tool"}, {false, "qeltool"}, {true, "tool"}, {true, "qeltool"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.agent_fd_first ? "agent's open" : "other open") + " closed first, by " +
                 c.closing_name);
    ASSERT_EQ(clone(), 1);
    struct blkdev_replica *r = get_blkdev_replica(1);
    Actor t(process("tool"), "tool");
    int other_fd = t.open("/dev/kov1");
    t.rename("qeltool");
    int agent_fd = t.open("/dev/kov1");
    ASSERT_GE(other_fd, 0);
    ASSERT_GE(agent_fd, 0);
    EXPECT_EQ(atomic_read(&r->users), 1);
    EXPECT_EQ(atomic_read(&r->users_qel), 1);

    t.rename(c.closing_name);
    EXPECT_EQ(t.close(c.agent_fd_first ? agent_fd : other_fd), 0);
    EXPECT_EQ(atomic_read(&r->users), 1);
    EXPECT_EQ(atomic_read(&r->users_qel), 0);
    EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
    EXPECT_EQ(t.close(c.agent_fd_first ? other_fd : agent_fd), 0);
    EXPECT_EQ(atomic_read(&r->users), 0);
    EXPECT_EQ(atomic_read(&r->users_qel), 0);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(blkdev_shutdown(1), 0);
    blkdev_unclone(1);
  }
}

// The agent closes its replica after the stop: the close releases what the
// open took, quietly, and nothing of the replica is left behind. A newer
// replica in the same slot is not touched by the old one's close.
TEST_F(ReplicaOpenTest, AgentCloseAfterTheStopReleasesItsOpen) {
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "slot reused meanwhile" : "slot empty");
    mark_ = klog_mark();
    long live = host_kmalloc_live();
    ASSERT_EQ(clone(), 1);
    host_process *agent_proc = process("qel-agent");
    Actor agent(agent_proc, "qel_rd");
    int fd = agent.open("/dev/kov1");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(blkdev_shutdown(1), 0);
    blkdev_unclone(1);

    struct blkdev_replica *newer = nullptr;
    host_process *other = nullptr;
    int other_fd = -1;
    std::unique_ptr<Actor> mounter;
    if (reused) {
      ASSERT_EQ(clone(), 1);
      newer = get_blkdev_replica(1);
      other = process("mount");
      mounter = std::make_unique<Actor>(other, "mount");
      other_fd = mounter->open("/dev/kov1");
      ASSERT_GE(other_fd, 0);
    }

    EXPECT_EQ(agent.close(fd), 0);
    EXPECT_EQ(logged("kov: ERROR: Close without clone!"), 0u);
    if (reused) {
      EXPECT_EQ(atomic_read(&newer->users), 1);
      EXPECT_EQ(atomic_read(&newer->users_qel), 0);
      EXPECT_EQ(listed(), 1u);
      EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
      EXPECT_EQ(mounter->close(other_fd), 0);
      EXPECT_EQ(blkdev_shutdown(1), 0);
      blkdev_unclone(1);
    }
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(host_kmalloc_live(), live);
  }
}

// An open the module exit finds still listed (opened from inside the kernel,
// which takes no module reference) is freed with the module, and so is its
// replica record.
TEST_F(ReplicaOpenTest, ModuleExitFreesWhatIsStillListed) {
  long live = host_kmalloc_live();
  ASSERT_EQ(clone(), 1);
  struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, 1));
  ASSERT_NE(bdev, nullptr);
  int opened = -1;
  {
    Actor agent(process("qel-agent"), "qel_rd");
    agent.run([&] { opened = clone_open_blkdev(bdev, FMODE_READ); });
  }
  ASSERT_EQ(opened, 0);
  bdput(bdev);
  ASSERT_EQ(blkdev_shutdown(1), 0);
  blkdev_unclone(1);
  ASSERT_EQ(listed(), 1u);

  ASSERT_EQ(u_rmmod("kov"), 0);
  EXPECT_EQ(device_users_head, nullptr);
  // Loaded again, the module holds what it held before the open.
  ASSERT_EQ(u_insmod("kov"), 0);
  EXPECT_EQ(host_kmalloc_live(), live);
}

// A replica write of a tracked snapshot that is inside the snapshot path
// when the stop's shutdown removes the replica's disk: its change record
// names the replica, read from the disk of the device the agent has open.
class ReplicaWriteAtStop : public TrackedAgentTest {};

TEST_F(ReplicaWriteAtStop, RecordsTheWriteUnderTheReplicasNumbers) {
  start_tracked();
  lend_started(1);
  replica();  // the agent's open
  struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, kSessionId));
  ASSERT_NE(bdev, nullptr);
  // What is queued already (a fetch waits for as many as it asks for).
  agent_fetch drained = agent_fetch_records(ctl_, 2, atomic_read(&record_list_lenght));
  ASSERT_GE(drained.ret, 0);
  ASSERT_EQ(atomic_read(&record_list_lenght), 0);

  down(&workLock);
  ASSERT_EQ(blkdev_shutdown(kSessionId), 0);
  up(&workLock);
  ASSERT_NE(bdev->bd_disk, nullptr) << "the open replica lost its disk at the shutdown";

  // The write has passed the block layer's checks: it goes straight into
  // the replica's request function.
  std::atomic<int> ended{-100};
  struct page *page = alloc_page(GFP_KERNEL);
  memset(page_address(page), 0x5a, PAGE_SIZE);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_bdev = bdev;
  bio->bi_sector = 16;
  bio->bi_rw = WRITE;
  bio->bi_end_io = [](struct bio *b, int err) { ((std::atomic<int> *)b->bi_private)->store(err); };
  bio->bi_private = &ended;
  bio->bi_io_vec[0] = {page, PAGE_SIZE, 0};
  bio->bi_vcnt = 1;
  bio->bi_size = PAGE_SIZE;
  virt_request(nullptr, bio);
  ASSERT_TRUE(eventually([&] { return ended.load() != -100; })) << "the replica write never ended";
  EXPECT_EQ(ended.load(), 0);
  bio_put(bio);
  __free_page(page);

  ASSERT_EQ(atomic_read(&record_list_lenght), 1);
  agent_fetch f = agent_fetch_records(ctl_, 2, 1);
  ASSERT_EQ(f.ret, 1);
  EXPECT_EQ(f.records[0].major, (unsigned)CLONE_MAJOR);
  EXPECT_EQ(f.records[0].minor, (unsigned)kSessionId);
  EXPECT_EQ(f.records[0].start_sector, 16u);
  EXPECT_EQ(f.records[0].num_sectors, PAGE_SIZE / 512);
  bdput(bdev);
}

}  // namespace
