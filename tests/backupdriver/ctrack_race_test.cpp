// Change tracking on a live disk: which tracked devices an origin write is
// recorded for, and the lifetime of change-tracking sessions and cow
// sessions against the paths that still use them when the driver unloads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/klog.h"
#include "support/test_bio.h"
#include "support/test_util.h"
#include "tests/backupdriver/agent_fixture.h"

namespace {

bool ct_list_is_empty() {
  return __atomic_load_n(&ct_list_head.next, __ATOMIC_ACQUIRE) == &ct_list_head;
}

// A listed change-tracking session of one device of sda.
struct ct_session *track(dev_t dev, sector_t start, sector_t nr) {
  struct ct_session *cts = alloc_cts_session();
  EXPECT_NE(cts, nullptr);
  cts->dev = dev;
  cts->major = 8;
  cts->first_minor = 0;
  cts->start_sect = start;
  cts->nr_sects = nr;
  start_cts(cts);
  return cts;
}

size_t queued_records_now() {
  size_t n = 0;
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  struct list_head *p;
  list_for_each(p, &record_list) n++;
  spin_unlock_irqrestore(&record_list_lock, flags);
  return n;
}

struct rec {
  u64 major, minor;
  sector_t start, num;
  bool operator==(const rec &o) const {
    return major == o.major && minor == o.minor && start == o.start && num == o.num;
  }
};

std::string show(const std::vector<rec> &v) {
  std::string s;
  for (const rec &r : v)
    s += "(" + std::to_string(r.major) + "," + std::to_string(r.minor) + " " + std::to_string(r.start) + "+" +
         std::to_string(r.num) + ")";
  return s.empty() ? "none" : s;
}

// What the agent's next fetch gets, without waiting for a full batch.
std::vector<rec> fetch_all(int *tracking) {
  struct change_record_usr_v2 cru[16] = {};
  struct change_recrod_request_v2 crr = {};
  crr.size = 16;
  crr.cru = cru;
  atomic_inc(&record_list_unblock);
  int n = ioctl_get_changed_records_v2(&crr, cru);
  std::vector<rec> out;
  for (int i = 0; i < n; i++) out.push_back({cru[i].major, cru[i].minor, cru[i].start_sector, cru[i].num_sectors});
  *tracking = crr.tracking;
  return out;
}

class TrackedWrites : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    sda_ = bdget(kSda);
    ASSERT_NE(sda_, nullptr);
  }
  void TearDown() override {
    if (sda_) bdput(sda_);
    SessionTest::TearDown();
  }

  // A live snapshot of `dev` (the take-over of sda), tracked by `cts` or not.
  struct cow_session *snapshot(dev_t dev, struct ct_session *cts) {
    struct cow_session *cs = fixture_make_session(dev);
    EXPECT_NE(cs, nullptr);
    if (!cs) return nullptr;
    cs->cts = cts;
    EXPECT_EQ(fixture_start_session(cs), 0);
    return cs;
  }

  int write_abs(sector_t sector, size_t len) {
    std::vector<uint8_t> d(len, 0x5a);
    test_bio w(sda_, sector, len, true, d.data());
    return w.run();
  }

  struct block_device *sda_ = nullptr;
};

// Every tracked device a write touches gets a record of its own part of the
// write, in its own numbers; untracked snapshots and disabled sessions hide
// nothing of the others.
TEST_F(TrackedWrites, EveryTouchedDeviceGetsItsOwnRecord) {
  enum { kWhole, kP1, kP2, kNone };
  struct {
    const char *what;
    std::vector<int> tracked;        // change-tracking sessions, in listing order
    int disabled;                    // index in `tracked` marked as having missed writes, or -1
    std::vector<std::pair<dev_t, int>> snapshots;  // device, its tracking (index in `tracked`) or kNone
    sector_t sector;                 // absolute on sda
    size_t len;
    std::vector<rec> want;
    int tracking;
  } const table[] = {
      {"first sector of sda2", {kP1, kP2}, -1, {{kSda1, 0}}, kSda2Start, 4096, {{8, 2, 0, 8}}, 1},
      {"across the boundary", {kP1, kP2}, -1, {{kSda1, 0}, {kSda2, 1}}, kSda2Start - 8, 8192,
       {{8, 1, kSda1Sects - 8, 8}, {8, 2, 0, 8}}, 1},
      {"untracked snapshot listed first", {kP1}, -1, {{kSda1, kNone}, {kSda1, 0}}, kSda1Start + 800, 4096,
       {{8, 1, 800, 8}}, 1},
      {"disabled whole disk listed first", {kWhole, kP1}, 0, {{kSda2, kNone}}, kSda1Start + 800, 4096,
       {{8, 1, 800, 8}}, 0},
      {"whole disk and partition", {kWhole, kP1}, -1, {{kSda2, kNone}}, kSda1Start + 800, 4096,
       {{8, 0, kSda1Start + 800, 8}, {8, 1, 800, 8}}, 1},
      {"last sector of sda1 only", {kP1, kP2}, -1, {{kSda2, 1}}, kSda2Start - 8, 4096,
       {{8, 1, kSda1Sects - 8, 8}}, 1},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.what);
    std::vector<struct ct_session *> cts;
    for (int which : t.tracked) {
      if (which == kWhole) cts.push_back(track(kSda, 0, kSdaBytes / 512));
      if (which == kP1) cts.push_back(track(kSda1, kSda1Start, kSda1Sects));
      if (which == kP2) cts.push_back(track(kSda2, kSda2Start, kSda2Sects));
    }
    if (t.disabled >= 0) atomic_set(&cts[t.disabled]->missed_write, 1);
    std::vector<struct cow_session *> snaps;
    for (auto [dev, which] : t.snapshots) snaps.push_back(snapshot(dev, which == kNone ? nullptr : cts[which]));

    EXPECT_EQ(write_abs(t.sector, t.len), 0);
    int tracking = -1;
    std::vector<rec> got = fetch_all(&tracking);
    EXPECT_TRUE(got == t.want) << "got " << show(got) << ", want " << show(t.want);
    EXPECT_EQ(tracking, t.tracking);

    for (struct cow_session *cs : snaps)
      if (cs) fixture_stop_session(cs);
    down(&workLock);
    stop_all_cts();
    up(&workLock);
  }
}

// A write recording into a change-tracking session keeps that session alive:
// the unload cannot unlink or free it until the record is queued, and the
// record then goes with its session.
TEST_F(TrackedWrites, UnloadWaitsForAWriteRecordingIntoItsSession) {
  track(kSda2, kSda2Start, kSda2Sects);
  // The take-over of sda; the write below belongs to no snapshot.
  ASSERT_NE(snapshot(kSda1, nullptr), nullptr);
  const char *alloc_point = "kmem_cache_alloc:qel_record_cache";
  unsigned long allocs = fault_calls(alloc_point);

  std::vector<uint8_t> d(4096, 0x33);
  test_bio w(sda_, kSda2Start + 800, 4096, true, d.data());
  std::atomic<bool> unloaded{false};
  std::thread unloader;

  // The write parks inside its record's queueing, its record allocated.
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  std::thread writer([&] { w.submit(); });
  bool parked = spin_until([&] { return fault_calls(alloc_point) > allocs; });
  if (parked) {
    unloader = std::thread([&] {
      down(&workLock);
      stop_all_cts();
      up(&workLock);
      unloaded = true;
    });
    bool settled = spin_until([&] { return sem_waiters(&session_list_lock) > 0 || ct_list_is_empty(); });
    EXPECT_TRUE(settled) << "the unload neither waited nor emptied the list";
    EXPECT_EQ(sem_waiters(&session_list_lock), 1u) << "the unload did not wait for the recording write";
    EXPECT_FALSE(ct_list_is_empty()) << "the session was unlinked while a write was recording into it";
    EXPECT_FALSE(unloaded.load());
  }
  spin_unlock_irqrestore(&record_list_lock, flags);
  writer.join();
  ASSERT_TRUE(parked) << "the write never allocated its record";

  EXPECT_TRUE(wait_for_completion_timeout(&w.done, msecs_to_jiffies(5000)) > 0) << "the write did not end";
  EXPECT_EQ(w.error, 0);
  EXPECT_TRUE(eventually([&] { return unloaded.load(); })) << "the unload did not end";
  if (unloader.joinable()) unloader.join();
  EXPECT_TRUE(ct_list_is_empty());
  EXPECT_EQ(queued_records_now(), 0u) << "a record outlived its session";
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// The fetch and the error-all command walk the change-tracking sessions
// while the unload may be freeing them. Whoever holds session_list_lock (here
// the test, as a walker in the middle of its walk) keeps every listed session
// alive: the unload waits for it, and so do the walks, which then find the
// list already emptied rather than sessions on their way out.
TEST_F(TrackedWrites, WalksOfTheSessionsAndTheUnloadExcludeEachOther) {
  struct ct_session *kept = track(kSda1, kSda1Start, kSda1Sects);
  struct ct_session *disabled = track(kSda2, kSda2Start, kSda2Sects);
  atomic_set(&disabled->missed_write, 1);
  const std::string disabled_line = "kov: INFO: CTS has been disabled 8.0[" + std::to_string(kSda2Start) + "+" +
                                    std::to_string(kSda2Sects) + "]";

  std::atomic<int> unload_result{-2};
  std::atomic<bool> fetched{false}, errored{false};
  int tracking = -1;
  std::vector<rec> got;

  down(&session_list_lock);
  size_t mark = klog_mark();
  std::thread unloader([&] { unload_result = kov_unload(); });
  bool unload_waits = eventually([&] { return sem_waiters(&session_list_lock) == 1 || unload_result != -2; });
  EXPECT_TRUE(unload_waits);
  EXPECT_EQ(unload_result.load(), -2) << "the unload freed the sessions under a walker";
  std::thread fetcher([&] {
    got = fetch_all(&tracking);
    fetched = true;
  });
  std::thread error_all([&] {
    error_all_cts();
    errored = true;
  });
  bool walks_wait = eventually([&] { return sem_waiters(&session_list_lock) == 3 || (fetched && errored); });
  EXPECT_TRUE(walks_wait);
  EXPECT_EQ(sem_waiters(&session_list_lock), 3u) << "a walk went on without session_list_lock";
  // Still whole while the lock is held.
  EXPECT_EQ(kept->start_sect, kSda1Start);
  EXPECT_EQ(atomic_read(&disabled->missed_write), 1);
  up(&session_list_lock);

  unloader.join();
  fetcher.join();
  error_all.join();
  EXPECT_EQ(unload_result.load(), 0);
  EXPECT_TRUE(ct_list_is_empty());
  // The unload was first in line: both walks found nothing left to read.
  EXPECT_EQ(fixture_log_count(mark, disabled_line), 0u);
  EXPECT_EQ(fixture_log_count(mark, "kov: INFO: CTS has been disabled 8.0[2048+32768]"), 0u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(tracking, 1);
}

// The unload stops every session and only then takes it off the registry, so
// a check pass of the watchdog may collect the session after the stop has
// waited for its users. The session is freed only once that reference is
// dropped.
class UnloadTest : public AgentTest {};

TEST_F(UnloadTest, WatchdogReferenceTakenDuringTheStopKeepsTheSession) {
  start();
  if (HasFatalFailure()) return;
  struct cow_session *cs = cs_;
  size_t mark = klog_mark();
  const std::string stopped = "kov: INFO: kov session kov1 stopped.";

  std::atomic<bool> unloaded{false};
  std::atomic<int> result{-2};
  down(&session_list_lock);
  std::thread unloader([&] {
    result = kov_unload();
    unloaded = true;
  });
  // The unload has stopped the session (its wait for users is behind it) and
  // now waits to take it off the registry.
  bool at_unlink = eventually([&] { return sem_waiters(&session_list_lock) == 1; });
  LIST_HEAD(refs);
  if (at_unlink) {
    EXPECT_EQ(cs->counted, 0) << "the stop has not run";
    // As the watchdog's pass collects.
    EXPECT_EQ(get_all_sessions(&refs), 1);
  }
  up(&session_list_lock);
  ASSERT_TRUE(at_unlink) << "the unload never came to the registry";

  EXPECT_TRUE(eventually([&] {
    down(&session_list_lock);
    bool gone = list_empty(&session_list_head);
    up(&session_list_lock);
    return gone;
  })) << "the session was not taken off the registry";
  // The unload now waits for the reference; give a wrong one time to finish.
  EXPECT_FALSE(eventually([&] { return unloaded.load(); }, 300)) << "the session was freed under a reference";
  EXPECT_EQ(fixture_log_count(mark, stopped), 0u);
  if (!unloaded) {
    // What the pass reads of it.
    EXPECT_EQ(cs->clone_id, kSessionId);
    EXPECT_NE(cs->thread_info, nullptr);
  }
  put_cow_sessions(&refs);

  EXPECT_TRUE(eventually([&] { return unloaded.load(); })) << "the unload did not end";
  unloader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(fixture_log_count(mark, stopped), 1u);
  started_ = false;
  cs_ = nullptr;
}

}  // namespace
