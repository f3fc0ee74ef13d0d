// Take-over of a disk's request function: one saved record per disk shared by
// the sessions of its partitions, the holds that keep the take-over in place,
// records that must not be freed while reachable, the bucket of a disk, and
// requests that race the end of a take-over.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/klog.h"
#include "host/user.h"
#include "tests/backupdriver/takeover_util.h"
#include "tests/support/session_fixture.h"

namespace {

constexpr int kInfo = 6, kWarn = 4, kErr = 3;

// Stands for another module that takes the queue over after us.
void foreign_fn(struct request_queue *, struct bio *bio) { bio_endio(bio, -EIO); }

class TakeOverTest : public SessionTest {};

TEST_F(TakeOverTest, PartitionsOfOneDiskShareOneRecordAndHolds) {
  struct request_queue *q = sda_queue(disk_);
  make_request_fn *original = queue_fn(q);
  // Sessions are created and started one after the other (the start command
  // does both): the second creation finds the record the first start linked.
  struct cow_session *s1 = fixture_make_session(kSda1);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(fixture_start_session(s1), 0);
  struct cow_session *s2 = fixture_make_session(kSda2);
  ASSERT_NE(s2, nullptr);
  ASSERT_EQ(s1->smrf, s2->smrf);
  struct saved_mrf *smrf = s1->smrf;
  EXPECT_EQ(atomic_read(&smrf->count), 2);
  EXPECT_EQ(smrf->major, 8);
  EXPECT_EQ(smrf->minor, 0);
  ASSERT_EQ(fixture_start_session(s2), 0);
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);
  EXPECT_EQ(queue_fn(q), (make_request_fn *)cow_request);
  EXPECT_EQ(smrf->mrf, original);
  EXPECT_EQ(smrf->omrf, (make_request_fn *)cow_request);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Using parent block device for mapping.", kInfo), 2u);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Starting mapping.", kInfo), 1u);
  // The second session finds the queue already taken over and only adds a hold.
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Mapping unchanged.", kInfo), 1u);

  struct block_device *whole = bdget(kSda);
  ASSERT_NE(whole, nullptr);
  fixture_stop_session(s1);
  EXPECT_EQ(atomic_read(&smrf->mapped), 1);
  EXPECT_EQ(atomic_read(&smrf->count), 1);
  EXPECT_EQ(queue_fn(q), (make_request_fn *)cow_request);
  EXPECT_EQ(find_smrf(whole), smrf);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Stopping mapping (8,0).", kInfo), 0u);

  fixture_stop_session(s2);
  EXPECT_EQ(queue_fn(q), original);
  EXPECT_EQ(find_smrf(whole), nullptr);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Stopping mapping (8,0).", kInfo), 1u);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Flusing devices (8,0)->(15)", kInfo), 1u);
  bdput(whole);
}

TEST_F(TakeOverTest, SetTwiceWithTheSameFunctionAddsAHold) {
  struct cow_session *s = fixture_make_session(kSda1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(fixture_start_session(s), 0);
  EXPECT_EQ(set_mrf_locked(s->smrf, s->bdev, cow_request), 0);
  EXPECT_EQ(atomic_read(&s->smrf->mapped), 2);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Mapping unchanged.", kInfo), 1u);
  // The extra hold keeps the take-over when the session's own is released.
  EXPECT_EQ(unset_mrf(s->smrf), 0);
  EXPECT_EQ(queue_fn(sda_queue(disk_)), (make_request_fn *)cow_request);
  fixture_stop_session(s);
}

TEST_F(TakeOverTest, FunctionReplacedAfterTakeOverIsLeftButRecordUnlinked) {
  struct request_queue *q = sda_queue(disk_);
  make_request_fn *original = queue_fn(q);
  struct cow_session *s = fixture_make_session(kSda1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(fixture_start_session(s), 0);
  install(q, foreign_fn);

  struct block_device *whole = bdget(kSda);
  struct saved_mrf *smrf = s->smrf;
  grab_smrf(smrf);  // keep it for the checks below
  fixture_stop_session(s);
  EXPECT_EQ(queue_fn(q), (make_request_fn *)foreign_fn);
  EXPECT_EQ(fixture_log_count(mark_, "kov: INFO: Not resetting mapping because mapping has changed on device (8,0)!",
                              kInfo),
            1u);
  EXPECT_EQ(find_smrf(whole), nullptr);
  EXPECT_EQ(atomic_read(&smrf->mapped), 0);
  put_smrf(smrf);  // unlinked and unmapped: freed (ASan reports a leak otherwise)
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: Freeing of smrf while mapped, will not allow!"), 0u);
  install(q, original);
  bdput(whole);
}

TEST_F(TakeOverTest, LastReferenceDoesNotFreeAReachableRecord) {
  struct {
    const char *name;
    bool mapped;
    int users;
    const char *message;
  } const cases[] = {
      {"mapped", true, 0, "kov: ERROR: Freeing of smrf while mapped, will not allow!"},
      {"users", false, 1, "kov: ERROR: Freeing of smrf while users, will not allow!"},
  };
  struct block_device *part = bdget(kSda1);
  ASSERT_NE(part, nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    struct saved_mrf *smrf = get_smrf(part);
    ASSERT_NE(smrf, nullptr);
    EXPECT_EQ(atomic_read(&smrf->count), 1);
    atomic_set(&smrf->users, c.users);
    if (c.mapped) {
      ASSERT_EQ(set_mrf_locked(smrf, part, cow_request), 0);
    }

    put_smrf(smrf);
    EXPECT_EQ(fixture_log_count(mark, c.message, kErr), 1u);
    // Still allocated, and still found while linked.
    EXPECT_EQ(atomic_read(&smrf->count), 0);
    if (c.mapped) {
      EXPECT_EQ(find_smrf(part), smrf);
    }

    if (c.mapped) {

      EXPECT_EQ(unset_mrf(smrf), 0);

    }
    atomic_set(&smrf->users, 0);
    grab_smrf(smrf);
    put_smrf(smrf);  // now it goes
    EXPECT_EQ(find_smrf(part), nullptr);
  }
  bdput(part);
}

// A disk that goes away while taken over leaves its record linked (the
// take-over cannot be given back); the record must still not outlive the
// driver.
TEST_F(TakeOverTest, RecordOfADiskRemovedWhileTakenOverIsFreedAtUnload) {
  struct block_device *part = bdget(kSda1);
  ASSERT_NE(part, nullptr);
  struct saved_mrf *smrf = get_smrf(part);
  ASSERT_NE(smrf, nullptr);
  ASSERT_EQ(set_mrf_locked(smrf, part, cow_request), 0);
  bdput(part);

  host_disk_destroy(disk_);
  disk_ = nullptr;
  size_t mark = klog_mark();
  EXPECT_EQ(unset_mrf_locked(smrf), 0);
  EXPECT_EQ(fixture_log_count(mark, "kov: INFO: Could not find (8,0) for unmapping!", kWarn), 1u);
  put_smrf(smrf);
  EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: Freeing of smrf while mapped, will not allow!", kErr), 1u);

  // The record is still linked; the unload frees it with the table (the
  // AddressSanitizer build's leak check fails this test otherwise).
  EXPECT_EQ(atomic_read(&smrf->count), 0);
  ASSERT_EQ(u_rmmod("kov"), 0);
}

TEST_F(TakeOverTest, DiskKeyLandsInItsHashBucket) {
  // (8,0): key 8 << 20; times the golden-ratio prime, top 12 bits.
  EXPECT_EQ(hash_64((u64)8 << 20, MRF_HASH_BITS), 4095u);
  struct cow_session *s = fixture_make_session(kSda2);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(fixture_start_session(s), 0);
  bool in_bucket = false;
  struct saved_mrf *pos;
  list_for_each_entry(pos, &mrf_hash[4095], list) in_bucket |= (pos == s->smrf);
  EXPECT_TRUE(in_bucket);
  struct block_device *part = bdget(kSda2);
  EXPECT_EQ(find_smrf(part), s->smrf);
  EXPECT_EQ(get_mrf_fn(part), s->smrf->mrf);
  bdput(part);
  fixture_stop_session(s);
}

TEST_F(TakeOverTest, MissingRecordIsReportedWithTheParentDevice) {
  struct block_device *part = bdget(kSda1);
  EXPECT_EQ(get_mrf_fn(part), nullptr);
  EXPECT_EQ(get_mrf_fn(nullptr), nullptr);
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: Could not find mrf for device (8,0)", kErr), 1u);
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: Get make request function for null block device!", kErr), 1u);
  EXPECT_EQ(set_mrf(nullptr, part, cow_request), 1);
  struct saved_mrf *fresh = get_smrf(part);
  EXPECT_EQ(set_mrf(fresh, part, nullptr), 1);
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: Starting mapping with no smrf!", kErr), 1u);
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: Starting mappig to NULL!.", kErr), 1u);
  EXPECT_EQ(find_smrf(part), nullptr);  // a failed set_mrf links nothing
  put_smrf(fresh);
  bdput(part);
}

// ---------------------------------------------------------------------------
// Requests racing the end of a take-over
// ---------------------------------------------------------------------------

// A take-over function of the test's own that follows the interception's
// lookup rule, but first waits until the test lets it go: the request has
// entered the take-over function, and looks its record up only later.
std::mutex gate_mu;
std::condition_variable gate_cv;
bool gate_entered = false, gate_open = false;

void held_takeover(struct request_queue *q, struct bio *bio) {
  {
    std::unique_lock<std::mutex> l(gate_mu);
    gate_entered = true;
    gate_cv.notify_all();
    gate_cv.wait(l, [] { return gate_open; });
  }
  make_request_fn *fn = get_mrf_fn_or_restored(bio->bi_bdev, held_takeover);
  if (fn)
    fn(q, bio);
  else
    bio_endio(bio, -EIO);
}

TEST_F(TakeOverTest, RequestInsideTakeOverWhenItEndsStillReachesTheDisk) {
  struct request_queue *q = sda_queue(disk_);
  make_request_fn *original = queue_fn(q);
  struct block_device *part = bdget(kSda2);
  struct saved_mrf *smrf = get_smrf(part);
  ASSERT_NE(smrf, nullptr);
  ASSERT_EQ(set_mrf(smrf, part, held_takeover), 0);
  gate_entered = gate_open = false;

  std::vector<uint8_t> buf(4096, 0x5a);
  ssize_t written = -2;
  std::thread writer([&] { written = fixture_pwrite(kSda2, buf.data(), buf.size(), 8192); });
  bool entered;
  {
    std::unique_lock<std::mutex> l(gate_mu);
    entered = gate_cv.wait_for(l, std::chrono::seconds(20), [] { return gate_entered; });
  }
  if (!entered) writer.join();
  ASSERT_TRUE(entered) << "the write never reached the take-over function: " << written;
  ASSERT_EQ(unset_mrf(smrf), 0);  // the last hold: function back, record unlinked
  EXPECT_EQ(queue_fn(q), original);
  EXPECT_EQ(find_smrf(part), nullptr);
  {
    std::lock_guard<std::mutex> l(gate_mu);
    gate_open = true;
  }
  gate_cv.notify_all();
  writer.join();

  EXPECT_EQ(written, 4096);
  std::vector<uint8_t> on_disk(4096);
  ASSERT_EQ(host_disk_read_raw(disk_, kSda2Start + 16, on_disk.data(), on_disk.size()), 0);
  EXPECT_EQ(on_disk, buf);
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: Could not find mrf for device (8,0)"), 0u);
  put_smrf(smrf);
  bdput(part);
}

// Once the record is gone the request goes to the function beneath ours,
// whether that was put back or another module's function above ours stayed.
TEST_F(TakeOverTest, LookupAfterTheTakeOverEndedFindsTheFunctionBeneath) {
  struct request_queue *q = sda_queue(disk_);
  make_request_fn *original = queue_fn(q);
  struct block_device *part = bdget(kSda1);
  struct {
    const char *name;
    bool foreign_after;  // another function installed after the take-over
    bool retake;         // taken over again before the lookup
    bool found;
  } const cases[] = {
      {"restored", false, false, true},
      {"replaced by another function", true, false, true},
      {"taken over again", false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    struct saved_mrf *smrf = get_smrf(part);
    ASSERT_EQ(set_mrf(smrf, part, held_takeover), 0);
    if (c.foreign_after) install(q, foreign_fn);
    ASSERT_EQ(unset_mrf(smrf), 0);
    if (c.retake) {
      ASSERT_EQ(set_mrf(smrf, part, held_takeover), 0);
    }

    make_request_fn *fn = get_mrf_fn_or_restored(part, held_takeover);
    EXPECT_EQ(fn != nullptr, c.found);
    if (fn) {
      EXPECT_EQ(fn, original);
    }
    EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: Could not find mrf for device (8,0)", kErr), c.found ? 0u : 1u);
    // Without the rule, the window is there: the plain lookup finds nothing.
    if (!c.retake) {
      EXPECT_EQ(get_mrf_fn(part), nullptr);
    }

    if (c.retake) {

      ASSERT_EQ(unset_mrf(smrf), 0);

    }
    install(q, original);
    put_smrf(smrf);
  }
  bdput(part);
}

// Writers through the real interception while the take-over comes and goes:
// none of them may be failed.
TEST_F(TakeOverTest, WritesRacingRepeatedStartAndStopAllReachTheDisk) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&, w] {
      std::vector<uint8_t> buf(4096, (uint8_t)(0x10 + w));
      uint64_t off = (uint64_t)(w + 1) * 65536;  // clear of sda1's inclusive end
      while (!stop.load()) {
        // sda2 has no session: the requests pass the interception unchanged.
        if (fixture_pwrite(kSda2, buf.data(), buf.size(), off) != 4096) failures++;
        writes++;
      }
    });
  }
  for (int round = 0; round < 30; round++) {
    struct cow_session *s = fixture_make_session(kSda1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(fixture_start_session(s), 0);
    std::this_thread::yield();
    fixture_stop_session(s);
  }
  stop = true;
  for (auto &t : writers) t.join();
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fixture_log_count(mark_, "kov: ERROR: could not find MRF."), 0u);
}

}  // namespace
