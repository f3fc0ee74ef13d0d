// The lent I/O threads at the edges of their life: a thread lent to a session
// whose queued work was already failed, work that reaches a queue after its
// thread has left, a draining thread waiting for copies still in flight, and
// a run command refused while the agent waits for its thread.
#include "agent_fixture.h"
#include "host/fs_standin.h"
#include "support/test_bio.h"

using namespace std::chrono_literals;

namespace {

// Chunk-copy reads of the origin, held until the test lets them go;
// everything else passes.
using copy_read_parking = origin_bio_parking<cow_bio_endIO>;

class IoThreadRaceTest : public AgentTest {
 protected:
  void TearDown() override {
    if (cs_) copy_read_parking::uninstall(cs_);
    if (replica_fs_) unmount_replica();
    AgentTest::TearDown();
  }

  // Mounts the replica from a process that is not the agent's, so that a
  // stop is refused.
  void mount_replica() {
    std::thread([&] { replica_fs_ = fs_mount("/dev/kov1"); }).join();
    ASSERT_NE(replica_fs_, nullptr);
  }
  void unmount_replica() {
    std::thread([&] { EXPECT_EQ(fs_umount(replica_fs_), 0); }).join();
    replica_fs_ = nullptr;
  }

  // The no-thread shutdown; its stop is refused while the replica is mounted.
  long no_thread_shutdown() {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = kSessionId;
    return u_ioctl(ctl_, KOV_IOC_NO_THREAD_SHUTDOWN, (unsigned long)ssr_);
  }

  // If a lent thread cannot leave, the stop would wait for it forever: give
  // it counts that let it go, so that the test fails instead of hanging.
  void unstick(int q) {
    atomic_set(&queue(q)->pending_io, 0);
    atomic_set(&queue(q)->pending_anon_io, 0);
    wake_up(&queue(q)->io_wait);
  }

  struct cow_chunk *table_chunk(sector_t chunk) {
    unsigned long flags;
    spin_lock_irqsave(&cs_->chunk_lock, flags);
    struct cow_chunk *cc = get_cow_chunk(&cs_->chunk_table, chunk);
    spin_unlock_irqrestore(&cs_->chunk_lock, flags);
    return cc;
  }

  fs_standin *replica_fs_ = nullptr;
};

// The no-thread shutdown fails the work waiting on queue 0. A thread lent to
// the session afterwards (here: the shutdown's stop was refused because
// another process has the replica mounted) has an empty queue; its pending
// counts must say so, or it never passes its exit test and the stop then
// waits for it forever.
TEST_F(IoThreadRaceTest, ThreadLentAfterNoThreadShutdownLeaves) {
  host_set_time_scale(0.01);  // the stop's five 1000 ms retries
  start();
  write_origin(0, 4096, 1);
  write_origin(kChunk, 4096, 1);
  ASSERT_EQ(atomic_read(&queue(0)->pending_io), 2);
  mount_replica();

  size_t mark = klog_mark();
  EXPECT_EQ(no_thread_shutdown(), -1);
  EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: Can not stop mounted kov session kov1, please unmount and try again."),
            1u);
  ASSERT_EQ(error_text(), "NO THREADS");
  // The failed copies are gone, and so are their counts.
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
  EXPECT_EQ(atomic_read(&queue(0)->pending_io), 0);

  lent_thread *t = lend();
  bool left = eventually([&] { return t->done.load(); });
  EXPECT_TRUE(left) << "the thread lent to the failed session never left";
  if (!left) unstick(0);
  ASSERT_TRUE(eventually([&] { return t->done.load(); }));
  EXPECT_EQ(t->result, 0);
  EXPECT_EQ(atomic_read(&queue(0)->started), 1);
  EXPECT_EQ(get_users(cs_), 0u);

  unmount_replica();
  stop();
}

// A snapshot-device item is built only after the request path's decision
// under session_work_lock, so it can reach a queue whose thread has already
// passed its exit test and left, or a session whose queued work was failed
// because it has no thread. Nothing would ever take it off the queue: it must
// end at once with -EIO, its file_copy released.
TEST_F(IoThreadRaceTest, ItemSubmittedAfterItsQueueLostItsThreadEndsAtOnce) {
  enum How { THREAD_LEFT_AFTER_FAILURE, NO_THREAD_SHUTDOWN_STOP_REFUSED };
  struct Case {
    const char *name;
    How how;
    u64 rw;  // the item's direction: 0 reads the backing file, 1 writes it
  };
  const Case cases[] = {
      {"read, thread left a failed session", THREAD_LEFT_AFTER_FAILURE, 0},
      {"write, thread left a failed session", THREAD_LEFT_AFTER_FAILURE, 1},
      {"read, session shut down for want of threads", NO_THREAD_SHUTDOWN_STOP_REFUSED, 0},
  };
  host_set_time_scale(0.01);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.how == THREAD_LEFT_AFTER_FAILURE) {
      lend_started(1);
      write_origin(0, 4096, 1);
      // The failure does not wake the thread by itself.
      invalidate_session(cs_, "FILE IO ERROR");
      wake_up(&queue(0)->io_wait);
      ASSERT_TRUE(eventually([&] { return threads_[0]->done.load(); }));
    } else {
      write_origin(0, 4096, 1);
      mount_replica();
      EXPECT_EQ(no_thread_shutdown(), -1);
    }
    struct cow_chunk *cc = table_chunk(0);
    ASSERT_NE(cc, nullptr);
    ASSERT_EQ(cc->thread, 0);
    ASSERT_EQ(atomic_read(&cs_->fc_count), 0);

    // What the snapshot path queues for a preserved chunk.
    test_bio piece(nullptr, 0, 4096, c.rw == 1);
    struct if_chunk *ic = alloc_anon_if_chunk(cc);
    struct file_copy *fc = alloc_file_copy(cs_);
    ASSERT_NE(ic, nullptr);
    ASSERT_NE(fc, nullptr);
    init_fc(fc, cc, piece.b, cs_->chunk_size, 0, cs_->sector_shift, virt_fc_end_io, c.rw);
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    submit_ic_file_io(ic, cs_);

    bool ended = wait_for_completion_timeout(&piece.done, msecs_to_jiffies(20000)) != 0;
    EXPECT_TRUE(ended) << "the item waits on a queue that no thread serves";
    EXPECT_EQ(piece.error, ended ? -EIO : 1);
    EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
    EXPECT_EQ(atomic_read(&queue(0)->pending_anon_io), 0);

    // The stop fails whatever is still queued: the piece must not outlive it.
    if (replica_fs_) unmount_replica();
    stop();
    if (!ended) {
      ASSERT_TRUE(wait_for_completion_timeout(&piece.done, msecs_to_jiffies(20000)));
    }
    for (auto &t : threads_) EXPECT_EQ(t->result, 0);
    threads_.clear();
  }
}

// A failed session's thread drains: while a chunk copy of the session is
// still being read from the origin it has nothing to do but must not leave.
// It sleeps on its queue meanwhile, and the copy's arrival wakes it to fail
// the copy and leave. The thread is lent to the session after the failure,
// so it never has a reason to wait other than draining.
TEST_F(IoThreadRaceTest, DrainingThreadSleepsWhileACopyIsInFlight) {
  start();
  copy_read_parking::install(cs_);

  host_process *writer_proc = u_process_create("dd");
  std::atomic<bool> written{false};
  std::thread writer([&] {
    u_task_enter(writer_proc, "dd");
    write_origin(0, 4096, 1);
    written = true;
    u_task_leave();
  });
  ASSERT_TRUE(eventually([&] { return copy_read_parking::count() > 0; }));
  EXPECT_GT(atomic_read(&cs_->fc_count), 0);

  invalidate_session(cs_, "FILE IO ERROR");
  lend_started(1);
  EXPECT_TRUE(eventually([&] { return waitqueue_active(&queue(0)->io_wait); }, 3000))
      << "the draining thread spins instead of sleeping";
  EXPECT_FALSE(threads_[0]->done);

  copy_read_parking::uninstall(cs_);
  EXPECT_TRUE(eventually([&] { return written.load(); }));
  writer.join();
  u_process_destroy(writer_proc);
  EXPECT_TRUE(eventually([&] { return threads_[0]->done.load(); }));
  EXPECT_EQ(threads_[0]->result, 0);
  EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(read_origin_raw(0, 4096), pattern(0, 4096, 1));
}

// A run command refused for its staging buffer answers the thread-wait at
// once with -1 instead of letting it run into its 30 s limit. A thread that
// did start is answered first.
TEST_F(IoThreadRaceTest, RefusedThreadAnswersTheThreadWaitAtOnce) {
  struct Case {
    const char *name;
    bool then_good;                 // lend a proper thread after the refused one
    std::vector<long> results;      // the thread-waits that follow, in order
  };
  const Case cases[] = {
      {"refused only", false, {-1}},
      {"refused, then a thread starts", true, {0, -1}},
  };
  host_set_time_scale(0.001);  // 30 s are 30 ms
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    lent_thread *refused = lend(2048);
    ASSERT_TRUE(eventually([&] { return refused->done.load(); }));
    if (c.then_good) {
      lend();
      ASSERT_TRUE(eventually([&] { return atomic_read(&queue(0)->started) == 1; }));
    }
    size_t mark = klog_mark();
    for (size_t i = 0; i < c.results.size(); i++) {
      unsigned long before = jiffies;
      EXPECT_EQ(thread_wait(), c.results[i]) << i;
      EXPECT_LT(jiffies - before, 30000u) << i;
    }
    EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: Backing thread for session 1 did not start after 30000 msecs!"),
              0u);
    // Every answer was used up: the next wait runs into its limit.
    unsigned long before = jiffies;
    EXPECT_EQ(thread_wait(), -1);
    EXPECT_GE(jiffies - before, 30000u);
    EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), c.then_good ? 1 : 0);
    stop();
    for (auto &t : threads_) EXPECT_EQ(t->result, 0);
    threads_.clear();
  }
}

}  // namespace
