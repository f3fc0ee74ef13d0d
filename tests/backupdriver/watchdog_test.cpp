// The lock watchdog's check pass on live sessions: the listing of the I/O
// threads, the "LOCKED" report of each lock a stuck holder keeps, the read
// gates and in-flight records found by the chunk walk, and the idle rule
// (continuous lock activity runs no pass).
//
// Time runs a thousand times faster: the 60 s idle period lasts 60 ms and
// one probe of a held lock 6 ms. Unless a test says otherwise a ticker keeps
// acquiring an instrumented semaphore, so that no idle pass runs and every
// pass a test sees is one it asked for with the list-locks command.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/klog.h"
#include "host/user.h"
#include "support/session_fixture.h"

namespace {

using namespace std::chrono_literals;

const char kHeader[] = "kov: ERROR: -- listing kov debug info --";

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

std::string io_line(int slot, const char *what, int value) {
  return fmt("kov: ERROR: kov_watchdog: io_thread[%d]->%s: %d", slot, what, value);
}

// Keeps acquiring an instrumented semaphore of its own, as a busy driver
// does, until stopped.
class lock_ticker {
 public:
  lock_ticker() {
    sema_init(&sem_, 1);
    th_ = std::thread([this] {
      while (!stop_) {
        down_instrumented(&sem_);
        up(&sem_);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~lock_ticker() { stop(); }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }

 private:
  struct semaphore sem_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A thread stuck while holding a lock: a semaphore taken the driver's way,
// or a spinlock held with interrupts disabled by a thread that spins and
// never sleeps. The lock is held once the constructor returns.
class stuck_holder {
 public:
  explicit stuck_holder(struct semaphore *sem) {
    th_ = std::thread([this, sem] {
      down_instrumented(sem);
      hold();
      up(sem);
    });
    while (!held_) std::this_thread::yield();
  }
  explicit stuck_holder(spinlock_t *lock) {
    th_ = std::thread([this, lock] {
      unsigned long flags;
      spin_lock_irqsave(lock, flags);
      hold();
      spin_unlock_irqrestore(lock, flags);
    });
    while (!held_) std::this_thread::yield();
  }
  ~stuck_holder() { release(); }
  void release() {
    release_ = true;
    if (th_.joinable()) th_.join();
  }

 private:
  void hold() {
    held_ = true;
    while (!release_) std::this_thread::yield();
  }
  std::atomic<bool> held_{false}, release_{false};
  std::thread th_;
};

class WatchdogTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    host_set_time_scale(0.001);
    ticker_ = std::make_unique<lock_ticker>();
    fd_ = u_open("/dev/kovdriver", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) u_close(fd_);
    ticker_.reset();
    SessionTest::TearDown();
    host_set_time_scale(1.0);
  }

  struct cow_session *start(dev_t dev) {
    struct cow_session *cs = fixture_make_session(dev);
    if (cs && fixture_start_session(cs) != 0) {
      fixture_stop_session(cs);
      cs = nullptr;
    }
    return cs;
  }

  long list_locks() { return u_ioctl(fd_, KOV_IOC_LIST_LOCKS, 0); }

  std::vector<std::string> lines_since(size_t mark) const {
    std::vector<std::string> out;
    for (const klog_line &l : klog_since(mark)) out.push_back(l.text);
    return out;
  }
  size_t count(size_t mark, const std::string &text) const { return fixture_log_count(mark, text); }
  size_t count_prefix(size_t mark, const std::string &prefix) const {
    size_t n = 0;
    for (const klog_line &l : klog_since(mark))
      if (l.text.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
  }

  static bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 20000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A pass is over once its last line is out and it has dropped its session
  // references.
  bool wait_passes(size_t mark, const std::vector<std::string> &last_lines, size_t n,
                   const std::vector<struct cow_session *> &sessions) {
    bool out = wait_until([&] {
      for (const std::string &l : last_lines)
        if (count(mark, l) < n) return false;
      return true;
    });
    return out && wait_until([&] {
             for (struct cow_session *cs : sessions)
               if (get_users(cs) != 0) return false;
             return true;
           });
  }

  std::unique_ptr<lock_ticker> ticker_;
  int fd_ = -1;
};

// The listing: header, then per session in registry order slot 0 and every
// started slot. The command returns before any of it is printed: here
// workLock is held by the caller, so the pass cannot get past its probe.
TEST_F(WatchdogTest, ListingShowsSlotZeroAndStartedThreadsInRegistryOrder) {
  struct cow_session *a = start(kSda1), *b = start(kSda2);
  ASSERT_TRUE(a && b);
  struct slot {
    struct cow_session *cs;
    int i, started, pending, anon;
  } slots[] = {
      {a, 0, 0, 11, 12}, {a, 5, 1, 51, 52}, {a, 7, 0, 71, 72}, {a, 63, 2, 631, 632}, {b, 0, 0, 21, 22},
  };
  for (const slot &s : slots) {
    struct io_thread *t = s.cs->thread_info->io_threads[s.i];
    atomic_set(&t->started, s.started);
    atomic_set(&t->pending_io, s.pending);
    atomic_set(&t->pending_anon_io, s.anon);
  }

  size_t mark = klog_mark();
  down(&workLock);
  EXPECT_EQ(list_locks(), 0);
  EXPECT_EQ(count_prefix(mark, "kov: ERROR: kov_watchdog: io_thread["), 0u);
  const std::string locked = "kov_watchdog[270]: LOCKED(workLock) ";
  EXPECT_TRUE(wait_until([&] { return count(mark, locked) == 1; }));
  up(&workLock);
  ASSERT_TRUE(wait_passes(mark, {io_line(0, "pending_anon_io", 22)}, 1, {a, b}));

  std::vector<std::string> want = {
      kHeader,
      "kov: ERROR: kov_watchdog: total_cow_pages: 0",
      locked,
      io_line(0, "pendign_io", 11),
      io_line(0, "pending_anon_io", 12),
      io_line(5, "pendign_io", 51),
      io_line(5, "pending_anon_io", 52),
      io_line(63, "pendign_io", 631),
      io_line(63, "pending_anon_io", 632),
      io_line(0, "pendign_io", 21),
      io_line(0, "pending_anon_io", 22),
  };
  EXPECT_EQ(lines_since(mark), want);
  for (const klog_line &l : klog_since(mark)) EXPECT_EQ(l.level, 3) << l.text;
  EXPECT_EQ(atomic_read(&lock_print_count), 0);
}

// Each lock a stuck thread holds is reported once per pass, with its own
// text; two commands give two verbose passes. The global locks first: the
// session list ends the pass at once.
TEST_F(WatchdogTest, EveryStuckLockIsReportedOncePerPass) {
  struct cow_session *cs = start(kSda1);
  ASSERT_NE(cs, nullptr);
  const int id = cs->clone_id;
  struct lock_case {
    const char *name;
    struct semaphore *sem;
    spinlock_t *spin;
    std::vector<std::string> lines;  // per pass
    bool session_part;               // the pass reaches the session's lines
  } cases[] = {
      {"session_list_lock",
       &session_list_lock,
       nullptr,
       {"kov: ERROR: kov_watchdog: could not get session_list_lock!"},
       false},
      {"session_work_lock",
       &session_work_lock,
       nullptr,
       {"kov_watchdog[270]: LOCKED(session_work_lock) "},
       true},
      {"workLock", &workLock, nullptr, {"kov_watchdog[270]: LOCKED(workLock) "}, true},
      {"record_list_lock", nullptr, &record_list_lock, {"kov_watchdog[270] LOCKED(record_list_lock) "}, true},
      {"chunk_lock",
       nullptr,
       &cs->chunk_lock,
       {fmt("kov_watchdog[270] LOCKED(cs->chunk_lock) id(%d)", id)},
       true},
      {"io_threads_lock",
       nullptr,
       &cs->thread_info->io_threads_lock,
       {fmt("kov_watchdog[270] LOCKED(cs->thread_info->io_threads_lock) id(%d)", id)},
       true},
      // The walk waits for a stuck write_list_lock once, not once per
      // chunk: 131072 probes of 6 ms each would outlast the test by far.
      {"write_list_lock",
       nullptr,
       &cs->write_list_lock,
       {fmt("kov_watchdog[270] LOCKED(cs->write_list_lock) id(%d)", id),
        fmt("kov: ERROR: could not get write_list_lock for chunk: 0 on session: %d", id)},
       true},
  };

  for (const lock_case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    {
      stuck_holder h = c.sem ? stuck_holder(c.sem) : stuck_holder(c.spin);
      EXPECT_EQ(list_locks(), 0);
      EXPECT_EQ(list_locks(), 0);
      ASSERT_TRUE(wait_passes(mark, c.lines, 2, {cs}));
    }
    EXPECT_EQ(count(mark, kHeader), 2u);
    for (const std::string &l : c.lines) EXPECT_EQ(count(mark, l), 2u) << l;
    size_t locked = 0;
    for (const std::string &l : c.lines) locked += l.compare(0, 13, "kov_watchdog[") == 0;
    EXPECT_EQ(count_prefix(mark, "kov_watchdog["), 2 * locked) << "no other lock reported";
    EXPECT_EQ(count(mark, io_line(0, "pendign_io", 0)), c.session_part ? 2u : 0u);
  }

  // Nothing held: a pass reports nothing but the listing.
  size_t mark = klog_mark();
  EXPECT_EQ(list_locks(), 0);
  ASSERT_TRUE(wait_passes(mark, {io_line(0, "pending_anon_io", 0)}, 1, {cs}));
  EXPECT_EQ(lines_since(mark).size(), 4u);
}

// The chunk walk, from chunk 0 to the table's last bucket: read gates in
// both trees with their counts, and the gates of in-flight records that are
// still shut. It leaves everything as it found it.
TEST_F(WatchdogTest, ChunkWalkReportsReadGatesAndShutRecordGates) {
  struct cow_session *cs = start(kSda1);
  ASSERT_NE(cs, nullptr);
  const int id = cs->clone_id;
  const u64 last = cs->chunk_table.hash_mask;

  // Gates as replica reads and origin writes leave them: chunk 5 shut with
  // two reads and a writer waiting, chunk 9 opened with its writer still to
  // pass, the last walked chunk shut with one read.
  down_instrumented(&session_work_lock);
  struct rb_wl *g5 = register_read_gate(cs, 5);
  register_read_gate(cs, 5);
  ASSERT_EQ(attach_read_gate(cs, 5), g5);
  struct rb_wl *g9 = register_read_gate(cs, 9);
  ASSERT_EQ(attach_read_gate(cs, 9), g9);
  complete_read_gate(cs, g9);
  struct rb_wl *glast = register_read_gate(cs, last);
  up(&session_work_lock);
  ASSERT_TRUE(g5 && g9 && glast);

  // In-flight records, one reference each, gates as their holders leave them.
  struct record_case {
    sector_t chunk;
    bool real_open, virt_open;
    struct if_chunk *ic;
  } records[] = {
      {12, false, false, nullptr},  // its copy is still being made
      {13, true, false, nullptr},   // its I/O thread works on it
      {14, true, true, nullptr},
  };
  for (record_case &r : records) {
    r.ic = alloc_if_chunk(r.chunk);
    ASSERT_NE(r.ic, nullptr);
    r.ic->created = 1;
    add_and_inc_if(cs, r.ic);
    if (r.real_open) up(&r.ic->real_lock);
    if (r.virt_open) up(&r.ic->virt_lock);
  }

  size_t mark = klog_mark();
  EXPECT_EQ(list_locks(), 0);
  ASSERT_TRUE(
      wait_passes(mark, {fmt("kov_watchdog[270]: LOCKED(ic->virt_lock) id(%d), chunk(13)", id)}, 1, {cs}));

  std::vector<std::string> want = {
      kHeader,
      "kov: ERROR: kov_watchdog: total_cow_pages: 0",
      io_line(0, "pendign_io", 0),
      io_line(0, "pending_anon_io", 0),
      fmt("kov: ERROR: found rbwl in locks on session %d for chunk 5: writes(1) reads(2)", id),
      fmt("kov: ERROR: found rbwl in locked on session %d for chunk 9: writes(1) reads(0)", id),
      fmt("kov_watchdog[270]: LOCKED(ic->real_lock) id(%d), chunk(12)", id),
      fmt("kov_watchdog[270]: LOCKED(ic->virt_lock) id(%d), chunk(12)", id),
      fmt("kov_watchdog[270]: LOCKED(ic->virt_lock) id(%d), chunk(13)", id),
      fmt("kov: ERROR: found rbwl in locks on session %d for chunk %llu: writes(0) reads(1)", id,
          (unsigned long long)last),
  };
  EXPECT_EQ(lines_since(mark), want);

  // Untouched: references, gate counts, the gates' trees.
  for (record_case &r : records) {
    SCOPED_TRACE(r.chunk);
    EXPECT_EQ(atomic_read(&r.ic->count), 1);
    EXPECT_EQ(r.ic->real_lock.count, r.real_open ? 1u : 0u);
    EXPECT_EQ(r.ic->virt_lock.count, r.virt_open ? 1u : 0u);
  }
  EXPECT_EQ(g5->reads, 2u);
  EXPECT_EQ(g5->writes, 1u);
  EXPECT_EQ(rb_serach_wl(&cs->write_locks, 5), g5);
  EXPECT_EQ(rb_serach_wl(&cs->write_locked, 9), g9);

  for (record_case &r : records) {
    if (!r.real_open) up(&r.ic->real_lock);
    if (!r.virt_open) up(&r.ic->virt_lock);
    put_and_dec_if(cs, r.ic);
  }
  complete_read_gate(cs, g5);
  complete_read_gate(cs, g5);
  pass_read_gate(cs, g5);
  pass_read_gate(cs, g9);
  complete_read_gate(cs, glast);
  EXPECT_EQ(cs->write_locks.rb_node, nullptr);
  EXPECT_EQ(cs->write_locked.rb_node, nullptr);
}

// A real copy of an origin write waits on thread 0's queue: the listing
// shows it as pending, and the record's virt_lock, held by an I/O thread
// that got stuck on it, is reported.
TEST_F(WatchdogTest, QueuedCopyOfAWriteIsListedAndItsStuckThreadReported) {
  struct cow_session *cs = start(kSda1);
  ASSERT_NE(cs, nullptr);
  const int id = cs->clone_id;
  std::vector<uint8_t> buf(4096, 0x5a);
  ASSERT_EQ(fixture_pwrite(kSda1, buf.data(), buf.size(), 3 * COW_CHUNK_SIZE), 4096);
  ASSERT_EQ(fixture_queued(cs), 1u);
  struct if_chunk *ic = get_and_inc_if(cs, 3);
  ASSERT_NE(ic, nullptr);

  size_t mark = klog_mark();
  {
    stuck_holder h(&ic->virt_lock);
    EXPECT_EQ(list_locks(), 0);
    ASSERT_TRUE(
        wait_passes(mark, {fmt("kov_watchdog[270]: LOCKED(ic->virt_lock) id(%d), chunk(3)", id)}, 1, {cs}));
  }
  std::vector<std::string> want = {
      kHeader,
      fmt("kov: ERROR: kov_watchdog: total_cow_pages: %d", atomic_read(&total_cow_pages)),
      io_line(0, "pendign_io", 1),
      io_line(0, "pending_anon_io", 0),
      fmt("kov_watchdog[270]: LOCKED(ic->virt_lock) id(%d), chunk(3)", id),
  };
  EXPECT_EQ(lines_since(mark), want);
  EXPECT_GT(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(atomic_read(&ic->count), 2) << "the thread's reference and ours";
  put_and_dec_if(cs, ic);
}

// Idle passes: silent while every lock can be had (even with a queued copy
// for the walk to probe), and not verbose when a lock is stuck.
TEST_F(WatchdogTest, IdlePassesAreSilentUntilALockIsStuck) {
  struct cow_session *cs = start(kSda1);
  ASSERT_NE(cs, nullptr);
  std::vector<uint8_t> buf(4096, 0x33);
  ASSERT_EQ(fixture_pwrite(kSda1, buf.data(), buf.size(), 0), 4096);
  ticker_->stop();

  size_t mark = klog_mark();
  std::this_thread::sleep_for(400ms);  // several idle periods
  EXPECT_EQ(lines_since(mark).size(), 0u);

  const std::string locked = "kov_watchdog[270]: LOCKED(session_work_lock) ";
  stuck_holder h(&session_work_lock);
  EXPECT_TRUE(wait_until([&] { return count(mark, locked) >= 2; }));
  h.release();
  EXPECT_TRUE(wait_until([&] { return get_users(cs) == 0; }));
  EXPECT_EQ(count_prefix(mark, "kov: ERROR:"), 0u) << "no listing without a request";
}

// While lock acquisitions keep coming no pass runs, however long a lock
// stays held; once they stop the idle period runs out and the lock is
// reported.
TEST_F(WatchdogTest, ContinuousLockActivityRunsNoPass) {
  struct cow_session *cs = start(kSda1);
  ASSERT_NE(cs, nullptr);
  size_t mark = klog_mark();
  stuck_holder h(&session_work_lock);
  std::this_thread::sleep_for(400ms);  // several idle periods
  EXPECT_EQ(lines_since(mark).size(), 0u);

  ticker_->stop();
  EXPECT_TRUE(wait_until([&] { return count(mark, "kov_watchdog[270]: LOCKED(session_work_lock) ") >= 1; }));
  h.release();
  EXPECT_TRUE(wait_until([&] { return get_users(cs) == 0; }));
}

}  // namespace
