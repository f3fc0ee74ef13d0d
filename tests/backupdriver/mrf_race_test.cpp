// Requests that meet the take-over while it comes and goes: a request still
// inside the take-over function when the next one begins, and requests that
// another module's function, stacked above ours and left in place when the
// take-over ended, keeps sending to ours.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/klog.h"
#include "tests/backupdriver/takeover_util.h"
#include "tests/support/session_fixture.h"
#include "tests/support/test_util.h"

namespace {

bool on_disk(host_disk *disk, sector_t sector, const std::vector<uint8_t> &want) {
  std::vector<uint8_t> got(want.size());
  if (host_disk_read_raw(disk, sector, got.data(), got.size()) != 0) return false;
  return got == want;
}

class TakeOverRaceTest : public SessionTest {};

// A write entered cow_request before the take-over ended and looks its record
// up only once the next take-over of the disk has linked a fresh record, but
// has not yet installed itself on the queue. The fresh record must already
// say where requests go.
TEST_F(TakeOverRaceTest, StragglerOfTheLastTakeOverMeetsTheNextOne) {
  struct request_queue *q = sda_queue(disk_);
  make_request_fn *original = queue_fn(q);
  struct block_device *part = bdget(kSda2);
  ASSERT_NE(part, nullptr);
  struct saved_mrf *first = get_smrf(part);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(set_mrf_locked(first, part, cow_request), 0);

  // The write stops in the origin path right before its lookup.
  down(&session_list_lock);
  std::vector<uint8_t> buf(4096, 0xa5);
  std::atomic<ssize_t> written{-2};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    written = fixture_pwrite(kSda2, buf.data(), buf.size(), 3 * 65536);
    done = true;
  });
  bool waiting = eventually([] { return sem_waiters(&session_list_lock) > 0; }, 20000);
  if (!waiting) {
    up(&session_list_lock);
    writer.join();
  }
  ASSERT_TRUE(waiting) << "the write never reached the origin path: " << written.load();

  // The take-over ends: the disk's function is back and the record is gone.
  EXPECT_EQ(unset_mrf_locked(first), 0);
  put_smrf(first);
  EXPECT_EQ(queue_fn(q), original);

  // The next take-over links its record, then waits for the queue's lock,
  // which the test holds.
  struct saved_mrf *next = get_smrf(part);
  ASSERT_NE(next, nullptr);
  std::atomic<int> set_rc{-1};
  unsigned long qflags;
  spin_lock_irqsave(q->queue_lock, qflags);
  std::thread starter([&] { set_rc = set_mrf_locked(next, part, cow_request); });
  bool linked = eventually([&] { return find_smrf(part) == next; }, 20000);
  up(&session_list_lock);  // the write looks its record up now
  bool finished = linked && eventually([&] { return done.load(); }, 20000);
  spin_unlock_irqrestore(q->queue_lock, qflags);
  starter.join();
  writer.join();

  ASSERT_TRUE(linked) << "the next take-over never linked its record";
  EXPECT_TRUE(finished) << "the write did not end while the next take-over was held";
  EXPECT_EQ(written.load(), 4096);
  EXPECT_TRUE(on_disk(disk_, kSda2Start + 3 * 128, buf));
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: could not find MRF."), 0u);
  EXPECT_EQ(set_rc.load(), 0);
  EXPECT_EQ(queue_fn(q), (make_request_fn *)cow_request);
  EXPECT_EQ(next->mrf, original);

  EXPECT_EQ(unset_mrf_locked(next), 0);
  put_smrf(next);
  EXPECT_EQ(queue_fn(q), original);
  bdput(part);
}

// Another module that takes the queue over after us and passes its requests
// on to the function it replaced. The depth guard turns a request that
// loops through it into an error instead of a stack overflow.
make_request_fn *stacked_below;
std::atomic<int> stacked_loops{0};
thread_local int stacked_depth = 0;

void stacked_fn(struct request_queue *q, struct bio *bio) {
  if (stacked_depth >= 4) {
    stacked_loops++;
    bio_endio(bio, -ELOOP);
    return;
  }
  stacked_depth++;
  stacked_below(q, bio);
  stacked_depth--;
}

// After "Not resetting ...", whatever the other module does with the queue,
// every request reaches the disk, and the next session on the disk is
// offered its writes (a copy is made) without a request looping through the
// other module's function back into ours.
TEST_F(TakeOverRaceTest, RequestsGoOnAfterAStackedFunctionWasLeftInPlace) {
  struct request_queue *q = sda_queue(disk_);
  make_request_fn *original = queue_fn(q);
  struct {
    const char *name;
    make_request_fn *then;   // what the other module leaves on the queue (none: its own)
    make_request_fn *during; // the queue's function while the next session runs
    make_request_fn *after;  // and once it has stopped
  } const cases[] = {
      {"stacked function stays", nullptr, stacked_fn, stacked_fn},
      {"ours put back by the other module", cow_request, cow_request, original},
      {"disk's own put back by the other module", original, cow_request, original},
  };
  int chunk = 2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    stacked_loops = 0;
    struct cow_session *s = fixture_make_session(kSda1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(fixture_start_session(s), 0);
    stacked_below = queue_fn(q);
    ASSERT_EQ(stacked_below, (make_request_fn *)cow_request);
    install(q, stacked_fn);
    fixture_stop_session(s);
    EXPECT_EQ(fixture_log_count(mark, "kov: INFO: Not resetting mapping because mapping has changed on device (8,0)!"),
              1u);
    if (c.then) install(q, c.then);

    // Without any session.
    std::vector<uint8_t> a(4096, (uint8_t)(0x30 + chunk));
    EXPECT_EQ(fixture_pwrite(kSda1, a.data(), a.size(), (uint64_t)chunk * 65536), 4096);
    EXPECT_TRUE(on_disk(disk_, kSda1Start + (sector_t)chunk * 128, a));
    chunk++;

    // The next session of the disk.
    struct cow_session *s2 = fixture_make_session(kSda1);
    ASSERT_NE(s2, nullptr);
    ASSERT_EQ(fixture_start_session(s2), 0);
    EXPECT_EQ(queue_fn(q), c.during);
    std::vector<uint8_t> b(4096, (uint8_t)(0x30 + chunk));
    EXPECT_EQ(fixture_pwrite(kSda1, b.data(), b.size(), (uint64_t)chunk * 65536), 4096);
    EXPECT_TRUE(on_disk(disk_, kSda1Start + (sector_t)chunk * 128, b));
    EXPECT_EQ(fixture_queued(s2), 1u) << "the write was not offered to the session";
    chunk++;
    fixture_stop_session(s2);
    EXPECT_EQ(queue_fn(q), c.after);

    std::vector<uint8_t> d(4096, (uint8_t)(0x30 + chunk));
    EXPECT_EQ(fixture_pwrite(kSda1, d.data(), d.size(), (uint64_t)chunk * 65536), 4096);
    EXPECT_TRUE(on_disk(disk_, kSda1Start + (sector_t)chunk * 128, d));
    chunk++;

    EXPECT_EQ(stacked_loops.load(), 0);
    EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: could not find MRF."), 0u);
    install(q, original);
  }
}

}  // namespace
