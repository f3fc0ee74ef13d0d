// Flow control of first writes: a write that would copy a chunk waits while
// its session's copy backlog is at the bound, until the lent threads have
// written enough, and goes on at once when waiting can no longer help.
//
// The budget is lowered to 8 copies so that a backlog is quick to build.
// A lent thread is held at its first copy by taking that record's virt_lock
// before the thread is lent: the thread then waits there with every later
// copy still counted, which pins the backlog where the test puts it.
#include <signal.h>

#include <memory>
#include <set>

#include "agent_fixture.h"
#include "host/klog.h"
#include "support/test_bio.h"

namespace {

constexpr unsigned long kBound = 8;

class CopyFlowTest : public AgentTest {
 protected:
  struct writer {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<ssize_t> result{-100};
    std::atomic<struct task_struct *> task{nullptr};
  };

  void SetUp() override {
    AgentTest::SetUp();
    saved_budget_ = z9_max_chunk_buffer;
    z9_max_chunk_buffer = kBound;
  }

  void TearDown() override {
    release();
    for (auto &w : writers_)
      if (w->thread.joinable()) w->thread.join();
    AgentTest::TearDown();
    z9_max_chunk_buffer = saved_budget_;
  }

  // Starts the session, lends one thread held at its first copy (chunk 0)
  // and writes chunks 1 .. kBound - 1: the backlog is at its bound.
  void fill_held() {
    start();
    write_origin(0, 4096, 1);
    held_cs_ = cs_;
    held_ = get_and_inc_if(cs_, 0);
    ASSERT_NE(held_, nullptr);
    down(&held_->virt_lock);
    lend_started(1);
    for (uint64_t c = 1; c < kBound; c++) write_origin(c * kChunk, 4096, 1);
    ASSERT_EQ(copy_backlog(cs_), (long)kBound);
  }

  // Lets the held thread go on.
  void release() {
    if (!held_) return;
    up(&held_->virt_lock);
    put_and_dec_if(held_cs_, held_);
    held_ = nullptr;
  }

  // A write of the origin by another process, on a thread of its own; with
  // `registered` the thread is registered as a lent thread is.
  writer *write_async(uint64_t off, size_t len, uint32_t gen, bool registered = false, bool read = false) {
    auto w = std::make_unique<writer>();
    writer *raw = w.get();
    host_process *p = other_process();
    raw->thread = std::thread([raw, p, off, len, gen, registered, read] {
      u_task_enter(p, "dd");
      raw->task = u_current_task();
      if (registered) {
        EXPECT_EQ(add_cow_thread(), 0);
      }
      std::vector<uint8_t> d = pattern(off, len, gen);
      int fd = u_open_blkdev(kSda1, O_RDWR);
      raw->result = read ? upread(fd, d.data(), len, off) : upwrite(fd, d.data(), len, off);
      u_close(fd);
      if (registered) remove_cow_thread();
      raw->done = true;
      u_task_leave();
    });
    writers_.push_back(std::move(w));
    return raw;
  }

  int waiters() { return atomic_read(&cs_->thread_info->copy_flow_waiters); }
  bool stalled() { return atomic_read(&cs_->thread_info->copy_flow_stall) != 0; }

  unsigned long saved_budget_ = 0;
  struct if_chunk *held_ = nullptr;
  struct cow_session *held_cs_ = nullptr;
  std::vector<std::unique_ptr<writer>> writers_;
};

TEST_F(CopyFlowTest, FirstWriteWaitsAtTheBoundAndGoesOnWhenTheThreadWrites) {
  ASSERT_NO_FATAL_FAILURE(fill_held());
  writer *w = write_async(kBound * kChunk, 4096, 2);
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  EXPECT_FALSE(w->done);
  // It waits before making a record: nobody else is held up by its chunk.
  EXPECT_FALSE(in_flight(kBound));
  EXPECT_EQ(copy_backlog(cs_), (long)kBound);

  release();
  ASSERT_TRUE(eventually([&] { return w->done.load(); }));
  EXPECT_EQ(w->result, 4096);
  EXPECT_EQ(waiters(), 0);
  EXPECT_FALSE(stalled());
  EXPECT_TRUE(is_valid_session(cs_));
  // The chunk was copied before it was written.
  EXPECT_EQ(read_replica(kBound * kChunk, 4096), pattern(kBound * kChunk, 4096, 0));
  EXPECT_EQ(read_origin_raw(kBound * kChunk, 4096), pattern(kBound * kChunk, 4096, 2));
}

// Once the session copies nothing more, or is going away, a held writer
// must not wait for the thread: it goes on long before the drain would count
// as stalled, and makes no copy of a failed session.
TEST_F(CopyFlowTest, HeldWriterGoesOnAtOnceWhenTheSessionFailsOrStops) {
  enum class how { invalidated, stopped };
  for (how h : {how::invalidated, how::stopped}) {
    SCOPED_TRACE(h == how::invalidated ? "invalidated" : "stopped");
    ASSERT_NO_FATAL_FAILURE(fill_held());
    writer *w = write_async(kBound * kChunk, 4096, 2);
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
    struct cow_session *cs = cs_;

    std::thread stopper;
    std::atomic<long> stop_result{-100};
    if (h == how::invalidated) {
      invalidate_session(cs, "FILE IO ERROR");
    } else {
      host_process *p = proc_;
      int ctl = ctl_;
      stopper = std::thread([&stop_result, p, ctl] {
        u_task_enter(p, "qel_stop");
        auto *ssr = (struct snap_shot_request *)u_alloc(sizeof(struct snap_shot_request));
        ssr->id = kSessionId;
        stop_result = u_ioctl(ctl, KOV_IOC_STOP, (unsigned long)ssr);
        u_task_leave();
      });
    }
    // Well within the time after which a drain counts as stalled.
    EXPECT_TRUE(eventually([&] { return w->done.load(); }, COW_FLOW_STALL_MSECS / 2));
    EXPECT_EQ(w->result, 4096);
    EXPECT_EQ(atomic_read(&cs->thread_info->copy_flow_stall), 0);
    if (h == how::invalidated) {
      EXPECT_FALSE(in_flight(kBound));
      EXPECT_EQ(chunk_of(kBound).thread, -2);
    }

    // The stop waits for the held thread, which now drains and leaves.
    release();
    if (h == how::stopped) {
      stopper.join();
      EXPECT_EQ(stop_result, 0);
      started_ = false;
      cs_ = nullptr;
      for (auto &t : threads_) t->thread.join();
    } else {
      stop();
    }
    threads_.clear();
    for (auto &wr : writers_) wr->thread.join();
    writers_.clear();
  }
}

// What makes no copy is never held back, even with the backlog at its bound:
// a write to a chunk whose copy is in flight, a read, and a lent thread's own
// write (the threads are what lowers the backlog).
TEST_F(CopyFlowTest, RequestsThatMakeNoCopyAreNotHeld) {
  struct Case {
    const char *name;
    uint64_t off;
    bool registered;
    bool read;
  };
  const Case cases[] = {
      {"write to a chunk in flight", 1 * kChunk + 8192, false, false},
      {"read of an untouched chunk", 20 * kChunk, false, true},
      {"write of a lent thread", 30 * kChunk, true, false},
  };
  ASSERT_NO_FATAL_FAILURE(fill_held());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writer *w = write_async(c.off, 4096, 3, c.registered, c.read);
    // A held write would go on only once the drain counted as stalled.
    EXPECT_TRUE(eventually([&] { return w->done.load(); }, COW_FLOW_STALL_MSECS / 2));
    EXPECT_EQ(w->result, 4096);
    EXPECT_FALSE(stalled());
  }
  // The lent thread's write was not copied either.
  EXPECT_FALSE(in_flight(30));
  EXPECT_EQ(copy_backlog(cs_), (long)kBound);
}

// Without a thread nothing would lower the backlog: writers are not held,
// and the copies wait on queue 0 for the first thread, which writes them.
TEST_F(CopyFlowTest, SessionWithoutThreadsDoesNotHoldItsWriters) {
  start();
  for (uint64_t c = 0; c < 3 * kBound; c++) write_origin(c * kChunk, 4096, 1);
  EXPECT_EQ(copy_backlog(cs_), (long)(3 * kBound));
  EXPECT_EQ(atomic_read(&queue(0)->pending_io), (int)(3 * kBound));
  lend_started(1);
  EXPECT_TRUE(eventually([&] { return copy_backlog(cs_) == 0; }, 10000));
  EXPECT_EQ(read_replica(5 * kChunk, 4096), pattern(5 * kChunk, 4096, 0));
}

// The free-space quota is tested while the copy backlog is above the budget.
// With writers held at the bound, a thread's own backlog no longer gets
// there; a hold of the writers makes its next cycle test the quota instead.
TEST_F(CopyFlowTest, HeldWritersMakeTheThreadTestTheQuota) {
  ASSERT_NO_FATAL_FAILURE(start(1000));
  write_origin(0, 4096, 1);
  held_cs_ = cs_;
  held_ = get_and_inc_if(cs_, 0);
  ASSERT_NE(held_, nullptr);
  down(&held_->virt_lock);
  lend_started(1);
  for (uint64_t c = 1; c < kBound; c++) write_origin(c * kChunk, 4096, 1);
  u_statfs_override(dir_.c_str(), 10);
  writer *w = write_async(kBound * kChunk, 4096, 2);
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  release();
  ASSERT_TRUE(eventually([&] { return w->done.load(); }));
  // More copies wake the thread for its next cycle.
  for (uint64_t c = kBound + 1; c < 2 * kBound && is_valid_session(cs_); c++) write_origin(c * kChunk, 4096, 1);
  EXPECT_TRUE(eventually([&] { return !is_valid_session(cs_); }, 10000));
  EXPECT_EQ(error_text(), "USER QUOTA REACHED");
}

// A write is a request that cannot be given up half-way: a signal neither
// ends the wait nor is lost.
TEST_F(CopyFlowTest, SignalDoesNotEndTheWait) {
  ASSERT_NO_FATAL_FAILURE(fill_held());
  writer *w = write_async(kBound * kChunk, 4096, 2);
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  ASSERT_TRUE(eventually([&] { return w->task.load() != nullptr; }));
  struct task_struct *task = w->task;
  send_sig(SIGUSR1, task, 0);
  ASSERT_TRUE(test_tsk_thread_flag(task, TIF_SIGPENDING));
  // Several rechecks later it still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * COW_FLOW_RECHECK_MSECS));
  EXPECT_EQ(waiters(), 1);
  EXPECT_FALSE(w->done);
  // Still pending for the return to user space.
  EXPECT_TRUE(test_tsk_thread_flag(task, TIF_SIGPENDING));

  release();
  ASSERT_TRUE(eventually([&] { return w->done.load(); }));
  EXPECT_EQ(w->result, 4096);
  EXPECT_EQ(read_replica(kBound * kChunk, 4096), pattern(kBound * kChunk, 4096, 0));
}

// A thread that ends no copy waits for something, and the held writers may
// be what it waits for (the write-back of a freeze of the file system that
// holds its backing file): after the stall time they go on, and so does
// every writer after them until a copy ends again.
TEST_F(CopyFlowTest, StalledDrainLetsWritersGoOn) {
  ASSERT_NO_FATAL_FAILURE(fill_held());
  size_t mark = klog_mark();
  auto t0 = std::chrono::steady_clock::now();
  writer *w = write_async(kBound * kChunk, 4096, 2);
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  ASSERT_TRUE(eventually([&] { return w->done.load(); }, 4 * COW_FLOW_STALL_MSECS));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(COW_FLOW_STALL_MSECS));
  EXPECT_EQ(w->result, 4096);
  EXPECT_TRUE(stalled());
  EXPECT_EQ(fixture_log_count(mark,
                              "kov: INFO: kov1: no copy written for 1000 msecs, origin writes go on without waiting",
                              4),
            1u);

  // The next first write does not wait the stall time out again.
  writer *w2 = write_async((kBound + 1) * kChunk, 4096, 2);
  EXPECT_TRUE(eventually([&] { return w2->done.load(); }, COW_FLOW_STALL_MSECS / 2));
  EXPECT_EQ(copy_backlog(cs_), (long)kBound + 2);

  release();
  EXPECT_TRUE(eventually([&] { return copy_backlog(cs_) == 0; }, 10000));
  EXPECT_TRUE(is_valid_session(cs_));
  EXPECT_EQ(read_replica((kBound + 1) * kChunk, 4096), pattern((kBound + 1) * kChunk, 4096, 0));
}

// Several sessions on one disk: a whole-disk session and one of its
// partitions. A write waits for each session it copies chunks of, and only
// for those. The test plays the sessions' lent threads.
class CopyFlowDiskTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    saved_budget_ = z9_max_chunk_buffer;
    z9_max_chunk_buffer = 4;
    sda1_ = bdget(kSda1);
    sda2_ = bdget(kSda2);
    ASSERT_NE(sda1_, nullptr);
    ASSERT_NE(sda2_, nullptr);
  }
  void TearDown() override {
    for (auto &t : writers_)
      if (t.joinable()) t.join();
    if (sda1_) bdput(sda1_);
    if (sda2_) bdput(sda2_);
    SessionTest::TearDown();
    z9_max_chunk_buffer = saved_budget_;
  }
  struct cow_session *live(dev_t dev) {
    struct cow_session *cs = fixture_make_session(dev);
    EXPECT_NE(cs, nullptr);
    if (!cs) return nullptr;
    EXPECT_EQ(fixture_start_session(cs), 0);
    // One thread counts as lent; the test writes its copies.
    atomic_set(&cs->thread_info->io_threads_started, 1);
    atomic_set(&cs->thread_info->io_threads[0]->started, 1);
    return cs;
  }
  // A 4 KiB write at chunk `chunk` of `bdev`, on a thread of its own.
  std::atomic<bool> *write_async(struct block_device *bdev, sector_t chunk) {
    auto *done = new std::atomic<bool>(false);
    dones_.emplace_back(done);
    writers_.emplace_back([bdev, chunk, done] {
      std::vector<uint8_t> d = seeded_pattern(4096, chunk);
      test_bio tb(bdev, chunk * 128, 4096, true, d.data());
      EXPECT_EQ(tb.run(), 0);
      *done = true;
    });
    return done;
  }
  void write(struct block_device *bdev, sector_t chunk) {
    std::atomic<bool> *d = write_async(bdev, chunk);
    ASSERT_TRUE(eventually([&] { return d->load(); }));
  }
  static int waiters(struct cow_session *cs) { return atomic_read(&cs->thread_info->copy_flow_waiters); }

  unsigned long saved_budget_ = 0;
  struct block_device *sda1_ = nullptr, *sda2_ = nullptr;
  std::vector<std::thread> writers_;
  std::vector<std::unique_ptr<std::atomic<bool>>> dones_;
};

TEST_F(CopyFlowDiskTest, WriteWaitsForEachSessionItCopiesForAndOnlyThose) {
  struct cow_session *disk = live(kSda);
  ASSERT_NE(disk, nullptr);
  // Chunk 20 of sda2 is preserved for the disk's session before the
  // partition's starts.
  write(sda2_, 20);
  fixture_drain_copies(disk);
  struct cow_session *part = live(kSda2);
  ASSERT_NE(part, nullptr);

  // Four first writes of sda2 copy for both sessions: both backlogs at the
  // bound.
  for (sector_t c = 0; c < 4; c++) write(sda2_, c);
  ASSERT_EQ(copy_backlog(disk), 4);
  ASSERT_EQ(copy_backlog(part), 4);

  // Chunk 20 is copied for the partition's session only: held by it alone.
  std::atomic<bool> *only_part = write_async(sda2_, 20);
  ASSERT_TRUE(eventually([&] { return waiters(part) == 1; }));
  // Chunk 10 is new to both: held by the disk's session first.
  std::atomic<bool> *both = write_async(sda2_, 10);
  ASSERT_TRUE(eventually([&] { return waiters(disk) == 1; }));

  // The disk's copies written: the second write is held by the partition's
  // session now, with the first.
  fixture_drain_copies(disk);
  ASSERT_TRUE(eventually([&] { return waiters(disk) == 0 && waiters(part) == 2; }));
  EXPECT_FALSE(only_part->load());
  EXPECT_FALSE(both->load());

  fixture_drain_copies(part);
  EXPECT_TRUE(eventually([&] { return only_part->load() && both->load(); }));
  EXPECT_FALSE(is_error(disk));
  EXPECT_FALSE(is_error(part));
  EXPECT_EQ(atomic_read(&disk->thread_info->copy_flow_stall), 0);
  EXPECT_EQ(atomic_read(&part->thread_info->copy_flow_stall), 0);
  // Chunk 20 was copied once more, for the partition's session only.
  std::vector<fixture_copy> rest = fixture_drain_copies(part);
  std::vector<fixture_copy> rest_disk = fixture_drain_copies(disk);
  std::set<sector_t> part_chunks, disk_chunks;
  for (const fixture_copy &c : rest) part_chunks.insert(c.old_chunk);
  for (const fixture_copy &c : rest_disk) disk_chunks.insert(c.old_chunk);
  EXPECT_EQ(part_chunks, (std::set<sector_t>{10, 20}));
  EXPECT_EQ(disk_chunks, (std::set<sector_t>{kSda2Start / 128 + 10}));
}

}  // namespace
