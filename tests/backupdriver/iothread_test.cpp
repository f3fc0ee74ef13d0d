// The lent backing-file I/O threads, driven through the control device by a
// host process of the agent: when they wake, where they put each chunk, how
// they end a failed session, and the two commands that supervise them.
#include <signal.h>

#include "agent_fixture.h"
#include "host/faults.h"

using namespace std::chrono_literals;

namespace {

class IoThreadTest : public AgentTest {};

// A thread sleeps until more than half its share (160 / threads) of copies is
// queued. Chunks k * threads all belong to thread 0.
TEST_F(IoThreadTest, WakesWhenMoreThanHalfItsShareIsQueued) {
  struct Case {
    int threads;
    int quiet;  // copies that must not wake thread 0
  };
  const Case cases[] = {{1, 80}, {64, 1}};
  // The idle wait lasts 50 s: within the test only a wake-up starts a cycle.
  host_set_time_scale(10);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads");
    start();
    lend_started(c.threads);
    for (int k = 0; k < c.quiet; k++) write_origin((uint64_t)k * c.threads * kChunk, 4096, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(atomic_read(&queue(0)->pending_io), c.quiet);
    EXPECT_EQ(backing_size(0), 0u);

    write_origin((uint64_t)c.quiet * c.threads * kChunk, 4096, 1);
    EXPECT_TRUE(eventually([&] { return atomic_read(&queue(0)->pending_io) == 0; }));
    EXPECT_EQ(backing_size(0), (uint64_t)(c.quiet + 1) * kChunk);

    stop();
    for (auto &t : threads_) EXPECT_EQ(t->result, 0);
    threads_.clear();
  }
}

TEST_F(IoThreadTest, IdleThreadWritesItsCopiesWithinFiveSeconds) {
  host_set_time_scale(0.2);  // 5 s are one second
  start();
  lend_started(1);
  unsigned long queued_at = jiffies;
  for (int k = 0; k < 3; k++) write_origin((uint64_t)k * kChunk, 4096, 1);
  // The thread counts a copy as done only after writing it, so the file can
  // be complete a moment before the count drops: wait for both.
  ASSERT_TRUE(eventually(
      [&] { return backing_size(0) == 3 * kChunk && atomic_read(&queue(0)->pending_io) == 0; }));
  EXPECT_LE(jiffies - queued_at, 5000u + 1000u);
}

// Each chunk lands whole in slot new_chunk of the file of thread `thread`,
// and the slots of one thread follow the order of first preservation.
TEST_F(IoThreadTest, BackingFilesHoldEachChunkAtItsThreadAndSlot) {
  start();
  lend_started(3);
  const int chunks = 9;
  for (int c = 0; c < chunks; c++) write_origin((uint64_t)c * kChunk, 4096, 1);
  struct cow_chunk placed[chunks];
  for (int c = 0; c < chunks; c++) {
    placed[c] = chunk_of(c);
    EXPECT_EQ(placed[c].thread, c % 3) << c;
    EXPECT_EQ(placed[c].new_chunk, (sector_t)(c / 3)) << c;
  }
  // Below the wake threshold: the stop makes the threads write everything.
  stop();
  for (auto &t : threads_) EXPECT_EQ(t->result, 0);
  for (int c = 0; c < chunks; c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(read_backing(placed[c].thread, placed[c].new_chunk * kChunk, kChunk),
              pattern(c * kChunk, kChunk, 0));
    EXPECT_EQ(read_origin_raw(c * kChunk, 4096), pattern(c * kChunk, 4096, 1));
  }
  for (int t = 0; t < 3; t++) EXPECT_EQ(backing_size(t), 3 * kChunk);
}

// A failing thread fails the session, drains its queue (every queued copy is
// ended and its pages released) and returns 0 without a stop.
TEST_F(IoThreadTest, FailureEndsSessionAndThreadDrains) {
  struct Case {
    const char *name;
    int queued;        // copies queued before the thread is lent
    bool bad_fd;       // lend a descriptor that is not open
    bool fail_write;   // the backing file system is full
    long long bavail;  // statfs override, -1 for none
    unsigned long long bfree;
    const char *reason;  // none: the session must stay valid
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"bad descriptor",
       2,
       true,
       false,
       -1,
       0,
       "FILE ERROR",
       {"kov: ERROR: COW Thread (0) could not get file handel.",
        "kov: ERROR: Didsabling kov session (1) due to file error."}},
      {"write fails", 2, false, true, -1, 0, "FILE IO ERROR", {"kov: ERROR: Error while doing IO on file!"}},
      {"quota reached",
       161,
       false,
       false,
       10,
       1000,
       "USER QUOTA REACHED",
       {"kov: ERROR: user specified quota reached, kovanet session kov1 ending."}},
      {"quota not reached", 161, false, false, 1000, 1000, nullptr, {}},
  };
  host_set_time_scale(0.01);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    start(c.bfree);
    for (int k = 0; k < c.queued; k++) write_origin((uint64_t)k * kChunk, 4096, 1);
    if (c.bavail >= 0) u_statfs_override(dir_.c_str(), c.bavail);
    if (c.fail_write) fault_inject("file_write", 1, false, -28);
    lent_thread *t = lend((int)kChunk, c.bad_fd ? 987 : -2);

    if (c.reason) {
      EXPECT_TRUE(eventually([&] { return t->done.load(); }));
      EXPECT_EQ(t->result, 0);
      EXPECT_EQ(error_text(), c.reason);
      for (const std::string &l : c.lines) EXPECT_EQ(fixture_log_count(mark, l, 3), 1u) << l;
      EXPECT_EQ(atomic_read(&queue(0)->pending_io), 0);
      EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
      EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    } else {
      // Half a minute of driver time with the quota tested in every cycle.
      EXPECT_TRUE(eventually([&] { return atomic_read(&queue(0)->pending_io) == 0; }));
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(t->done);
      EXPECT_TRUE(is_valid_session(cs_));
      EXPECT_EQ(backing_size(0), (uint64_t)c.queued * kChunk);
    }
    stop();
    EXPECT_EQ(t->result, 0);
    fault_clear_all();
    u_statfs_override(dir_.c_str(), -1);
    threads_.clear();
  }
}

TEST_F(IoThreadTest, RunCommandRefusedBeforeTakingASlot) {
  struct Case {
    const char *name;
    int buffer_size;
    int session_id;
    std::string line;
    bool fails_wait;  // the session's next thread-wait answers the refusal
  };
  const Case cases[] = {
      {"no such session", (int)kChunk, 9,
       "kov: ERROR: started new thread without a session, thread exiting.", false},
      {"buffer below a page", 4095, kSessionId,
       "kov: ERROR: COW Thread (0) staging buffer of 4095 bytes is smaller than a page, thread exiting.", true},
  };
  start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    lent_thread *t = lend(c.buffer_size, -2, c.session_id);
    EXPECT_TRUE(eventually([&] { return t->done.load(); }));
    EXPECT_EQ(t->result, 0);
    EXPECT_EQ(fixture_log_count(mark, c.line, 3), 1u);
    EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
    EXPECT_TRUE(is_valid_session(cs_));
    if (c.fails_wait) {
      EXPECT_EQ(thread_wait(), -1);
    }
    threads_.back()->thread.join();
    threads_.pop_back();
  }
  // The session still takes a proper thread in slot 0.
  lend_started(1);
  EXPECT_EQ(atomic_read(&queue(0)->started), 1);
}

TEST_F(IoThreadTest, SixtyFifthThreadIsTurnedAwayAndEveryStartSatisfiesOneWait) {
  start();
  for (int i = 0; i < COW_IO_THREADS; i++) lend();
  ASSERT_TRUE(
      eventually([&] { return atomic_read(&cs_->thread_info->io_threads_started) == COW_IO_THREADS; }));
  lent_thread *extra = lend();
  EXPECT_TRUE(eventually([&] { return extra->done.load(); }));
  EXPECT_EQ(extra->result, 0);
  EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), COW_IO_THREADS);

  for (int i = 0; i <= COW_IO_THREADS; i++) ASSERT_EQ(thread_wait(), 0) << i;

  host_set_time_scale(0.001);  // 30 s are 30 ms
  size_t mark = klog_mark();
  unsigned long before = jiffies;
  EXPECT_EQ(thread_wait(), -1);
  EXPECT_GE(jiffies - before, 30000u);
  EXPECT_EQ(
      fixture_log_count(mark, "kov: ERROR: Backing thread for session 1 did not start after 30000 msecs!", 3),
      1u);
  EXPECT_EQ(thread_wait(9), -1);  // no such session: at once, no message
  EXPECT_TRUE(is_valid_session(cs_));

  stop();
  for (auto &t : threads_) EXPECT_EQ(t->result, 0);
}

TEST_F(IoThreadTest, LentThreadBecomesWorkerAndAgentIgnoresSignals) {
  start();
  std::atomic<struct task_struct *> other{nullptr};
  std::atomic<bool> quit{false};
  std::thread helper([&] {
    u_task_enter(proc_, "qel_worker");
    other = u_current_task();
    while (!quit) std::this_thread::sleep_for(1ms);
    u_task_leave();
  });
  ASSERT_TRUE(eventually([&] { return other.load() != nullptr; }));
  struct task_struct *o = other.load();

  // Before any thread is lent a signal reaches the agent's thread.
  ASSERT_EQ(u_kill(o->pid, SIGUSR1), 0);
  EXPECT_TRUE(test_tsk_thread_flag(o, TIF_SIGPENDING));
  clear_tsk_thread_flag(o, TIF_SIGPENDING);

  lend_started(1);
  for (int sig : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EQ(u_kill(o->pid, sig), 0);
    EXPECT_FALSE(test_tsk_thread_flag(o, TIF_SIGPENDING)) << sig;
    EXPECT_EQ(u_kill(threads_[0]->tid, sig), 0);
    EXPECT_FALSE(test_tsk_thread_flag(threads_[0]->task, TIF_SIGPENDING)) << sig;
  }
  // Only the host's table changed: this program keeps its own dispositions.
  struct sigaction sa;
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);

  struct task_struct *io = threads_[0]->task;
  char comm[TASK_COMM_LEN];
  EXPECT_STREQ(get_task_comm(comm, io), "kov_io/1/0");
  EXPECT_EQ(io->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), (unsigned)(PF_NOFREEZE | PF_LESS_THROTTLE));
  EXPECT_EQ(task_nice(io), 0);

  quit = true;
  helper.join();
  stop();
  EXPECT_EQ(threads_[0]->result, 0);
}

TEST_F(IoThreadTest, NoThreadShutdown) {
  struct Case {
    const char *name;
    int threads;
    int id;
    long result;
  };
  const Case cases[] = {
      {"session without threads", 0, kSessionId, -1},
      {"session with a thread", 1, kSessionId, 0},
      {"no such session", 0, 9, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    start();
    lend_started(c.threads);
    // A copy waits on queue 0 (with or without a thread: below the threshold).
    write_origin(0, 4096, 1);
    ASSERT_GT(atomic_read(&total_cow_pages), 0);

    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = c.id;
    EXPECT_EQ(u_ioctl(ctl_, KOV_IOC_NO_THREAD_SHUTDOWN, (unsigned long)ssr_), c.result);

    down(&workLock);
    struct cow_session *found = get_cow_session_by_id(kSessionId);
    up(&workLock);
    const std::string line = "kov: ERROR: kovanet session kov1 had no threads running, shutting down!";
    if (c.result == -1) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(fixture_log_count(mark, line, 3), 1u);
      // The queued copy was failed and its pages released.
      EXPECT_EQ(atomic_read(&total_cow_pages), 0);
      started_ = false;
      cs_ = nullptr;
    } else {
      EXPECT_EQ(found, cs_);
      EXPECT_TRUE(is_valid_session(cs_));
      EXPECT_EQ(fixture_log_count(mark, line), 0u);
      if (c.threads) {
        stop();
      } else {
        // Nothing serves the queued copy: end the session the way the agent
        // ends one without threads.
        ssr_->id = kSessionId;
        EXPECT_EQ(u_ioctl(ctl_, KOV_IOC_NO_THREAD_SHUTDOWN, (unsigned long)ssr_), -1);
        started_ = false;
        cs_ = nullptr;
      }
    }
    for (auto &t : threads_) EXPECT_EQ(t->result, 0);
    threads_.clear();
  }
}

}  // namespace
