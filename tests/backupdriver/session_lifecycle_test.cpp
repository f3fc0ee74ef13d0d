// Creation, start and stop of cow sessions, called directly on a loaded
// driver with a memory disk whose first partition carries a mounted file
// system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "host/blkdev_internal.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/fs_standin.h"
#include "host/klog.h"
#include "host/user.h"

namespace {

constexpr int kMajor = 8;

// Levels follow the kernel's numbering, of which the tests use 3 for errors and 6 for information.
// Lines keep their log order, so whole vectors can be compared.
std::vector<std::string> lines_since(size_t mark, int level) {
  std::vector<std::string> out;
  for (const klog_line &l : klog_since(mark))
    if (l.level == level) out.push_back(l.text);
  return out;
}

// Stands in as the request function of replicas that exist only to occupy numbers. It completes
// each bio with an error at once, so a stray request fails instead of leaving its sender waiting.
void noop_request(struct request_queue *, struct bio *bio) { bio_endio(bio, -EIO); }

struct request_deleter {
  void operator()(snap_shot_request *r) const { delete r; }
};
using request_ptr = std::unique_ptr<snap_shot_request, request_deleter>;

// The parentheses in the new expression zero the record, so fields not set here are 0.
// start_session lets its request go on return while the session lives on, so a session must copy
// what it needs and never point into the request.
request_ptr make_request(int minor, int mode, const char *backing = "/backup/snap") {
  request_ptr r(new snap_shot_request());
  r->major = kMajor;
  r->minor = minor;
  r->mode = mode;
  // An arbitrary value that CreatedSessionIsCompleteButInert looks for again in the session.
  r->bfree = 77;
  snprintf(r->device_name, sizeof(r->device_name), "sda%d", minor);
  snprintf(r->device_path, sizeof(r->device_path), "/dev/sda%d", minor);
  snprintf(r->backing_file, sizeof(r->backing_file), "%s", backing);
  snprintf(r->backing_dev, sizeof(r->backing_dev), "/dev/sdb1");
  return r;
}

// A session passes through new_cow_session, start_cow_session, stop_cow_session and
// put_cow_session. Creation hands the caller a reference, a successful start puts the session on
// the list, the stop undoes what the start did, and the put must come last because it may free the
// session. Tests call these steps one by one to look at the state between them, or use
// start_session and end_session for the whole path.
class SessionLifecycle : public testing::Test {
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
    fs_ = fs_mount("/dev/sda1");
    ASSERT_NE(fs_, nullptr);
    queue_ = host_disk_gendisk(disk_)->queue;
    original_fn_ = queue_->make_request_fn;
    // Taken last, after the driver, disk and file system have made their own allocations. Any
    // difference from these values later on belongs to the sessions of the test.
    kmalloc_base_ = host_kmalloc_live();
    vmalloc_base_ = host_vmalloc_live();
  }

  void TearDown() override {
    u_rmmod("kov");
    if (fs_) fs_umount(fs_);
    if (disk_) host_disk_destroy(disk_);
  }

  // Created and started as the start command does it; none when either fails.
  struct cow_session *start_session(int minor, int mode, const char *backing = "/backup/snap") {
    request_ptr r = make_request(minor, mode, backing);
    struct cow_session *cs = new_cow_session(r.get());
    if (!cs) return nullptr;
    // A failed start leaves the session off the list, so there is nothing to unlink, but it may
    // still have its hold on the queue or a new change-tracking session. The stop releases those
    // before the put drops the session itself.
    if (start_cow_session(cs)) {
      stop_cow_session(cs);
      put_cow_session(cs);
      return nullptr;
    }
    return cs;
  }

  // Unlinked, stopped and released as the stop command does it.
  static int end_session(struct cow_session *cs) {
    // The list is shared with the driver, so the entry is removed under its semaphore.
    // list_del_init leaves the entry pointing to itself, so code that looks at it later does not
    // follow old neighbours.
    down(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
    // The result is kept in a variable because the put may free the session.
    int ret = stop_cow_session(cs);
    put_cow_session(cs);
    return ret;
  }

  // Only compares pointers and takes no lock, so nothing else may be changing the list during the
  // call.
  static bool listed(struct cow_session *cs) {
    struct cow_session *pos;
    list_for_each_entry(pos, &session_list_head, list) if (pos == cs) return true;
    return false;
  }

  host_disk *disk_ = nullptr;
  fs_standin *fs_ = nullptr;
  struct request_queue *queue_ = nullptr;
  make_request_fn *original_fn_ = nullptr;
  long kmalloc_base_ = 0;
  long vmalloc_base_ = 0;
};

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

TEST_F(SessionLifecycle, RefusesDeviceThatIsMissingOrNotMounted) {
  struct Case {
    const char *name;
    int minor;
    std::vector<std::string> errors;
  };
  // The two rows separate the lookups: minor 9 has no partition behind it and logs both errors,
  // while minor 2 is found and fails only the mount check.
  const Case cases[] = {
      {"no block device", 9,
       {"kov: ERROR: could not get block device info for (8,9).",
        "kov: ERROR: please check that the device (8,9) is mounted!"}},
      {"not mounted", 2, {"kov: ERROR: please check that the device (8,2) is mounted!"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    request_ptr r = make_request(c.minor, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES);
    size_t mark = klog_mark();
    EXPECT_EQ(new_cow_session(r.get()), nullptr);
    EXPECT_EQ(lines_since(mark, 3), c.errors);
    EXPECT_EQ(host_kmalloc_live(), kmalloc_base_);
    EXPECT_EQ(host_vmalloc_live(), vmalloc_base_);
  }
  // sda2 was found before it was refused, so the reference taken for the lookup has to be dropped
  // again. Nothing else holds one, hence 0.
  EXPECT_EQ(host_bdev_refs(MKDEV(kMajor, 2)), 0);
}

TEST_F(SessionLifecycle, CreatedSessionIsCompleteButInert) {
  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE);
  struct cow_session *cs = new_cow_session(r.get());
  ASSERT_NE(cs, nullptr);

  EXPECT_EQ(cs->dev, MKDEV(kMajor, 1));
  EXPECT_EQ(cs->major, kMajor);
  // The first minor is the disk's, not the partition's: sda1 has minor 1 but belongs to the disk
  // that begins at minor 0.
  EXPECT_EQ(cs->first_minor, 0);
  EXPECT_EQ(cs->part.start_sect, 2048u);
  EXPECT_EQ(cs->part.nr_sects, 40960u);
  // The three chunk values describe one size, 1 << 16, and must agree. Byte 70000, for example,
  // lies in chunk 70000 >> 16 = 1 at offset 70000 & 65535 = 4464. A chunk holds 65536 >> 9 = 128
  // sectors.
  EXPECT_EQ(cs->chunk_size, 65536u);
  EXPECT_EQ(cs->chunk_mask, 65535u);
  EXPECT_EQ(cs->chunk_shift, 16u);
  EXPECT_EQ(cs->sector_shift, 9u);
  // One less than 2 to the power of 17, so a hash ANDed with it always lands inside a table of
  // 131072 slots.
  EXPECT_EQ(cs->chunk_table.hash_mask, 131071u);
  EXPECT_EQ(cs->if_table.hash_mask, 131071u);
  EXPECT_EQ(cs->bfree, 77u);
  EXPECT_EQ(cs->mode, KOV_MODE_USER_SPACE_FILE);
  EXPECT_EQ(cs->clone_id, 0);
  EXPECT_EQ(cs->cts, nullptr);
  EXPECT_STREQ(cs->other_info->device_name, "sda1");
  EXPECT_STREQ(cs->other_info->device_path, "/dev/sda1");
  EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdb1");
  EXPECT_STREQ(cs->other_info->backing_file, "/backup/snap.cow_kov1");
  for (int i = 0; i < COW_IO_THREADS; i++) ASSERT_NE(cs->thread_info->io_threads[i], nullptr) << i;
  // Not listed, no take-over: the queue still has its own function.
  EXPECT_FALSE(listed(cs));
  EXPECT_EQ(queue_->make_request_fn, original_fn_);
  ASSERT_NE(cs->smrf, nullptr);
  // The record has two counters: count is the number of references that keep it in memory, mapped
  // the number of holds that keep the queue taken over. A session that was only created has the
  // first but not the second.
  EXPECT_EQ(atomic_read(&cs->smrf->count), 1);
  EXPECT_EQ(atomic_read(&cs->smrf->mapped), 0);
  EXPECT_EQ(host_bdev_refs(cs->dev), 2);  // the mount's and the session's

  // A session that was never started needs no stop; the put alone has to return its memory and its
  // reference on the device.
  put_cow_session(cs);
  EXPECT_EQ(host_bdev_refs(MKDEV(kMajor, 1)), 1);
  EXPECT_EQ(host_kmalloc_live(), kmalloc_base_);
  EXPECT_EQ(host_vmalloc_live(), vmalloc_base_);
}

TEST_F(SessionLifecycle, BackingFileNameTakesTheNextReplicaNumber) {
  // Two replicas exist, so the next one will be kov3.
  request_ptr holder_req = make_request(1, KOV_MODE_USER_SPACE_FILE);
  // Never started; it only serves as the owner of the two replicas, which are made directly so
  // that numbers 1 and 2 are taken.
  struct cow_session *holder = new_cow_session(holder_req.get());
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(blkdev_clone(holder->dev, holder, noop_request), 1);
  ASSERT_EQ(blkdev_clone(holder->dev, holder, noop_request), 2);

  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE, "/backup/snap");
  struct cow_session *cs = new_cow_session(r.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_STREQ(cs->other_info->backing_file, "/backup/snap.cow_kov3");
  put_cow_session(cs);

  // Over-long, unterminated request fields are cut to their destinations.
  request_ptr big = make_request(1, KOV_MODE_USER_SPACE_FILE);
  memset(big->device_name, 'n', sizeof(big->device_name));
  memset(big->device_path, 'p', sizeof(big->device_path));
  memset(big->backing_file, 'b', sizeof(big->backing_file));
  memset(big->backing_dev, 'd', sizeof(big->backing_dev));
  cs = new_cow_session(big.get());
  ASSERT_NE(cs, nullptr);
  // Each destination keeps its last byte for the terminator: 255 characters for the device name,
  // 4095 for the paths. In the backing file the copied text alone fills the space, so the
  // ".cow_kov" suffix is cut off completely.
  EXPECT_EQ(std::string(cs->other_info->device_name), std::string(255, 'n'));
  EXPECT_EQ(std::string(cs->other_info->device_path), std::string(4095, 'p'));
  EXPECT_EQ(std::string(cs->other_info->backing_device), std::string(4095, 'd'));
  EXPECT_EQ(std::string(cs->other_info->backing_file), std::string(4095, 'b'));
  put_cow_session(cs);

  // The replicas were made with the holder as their session, so they go before its last reference
  // does.
  blkdev_unclone(1);
  blkdev_unclone(2);
  put_cow_session(holder);
}

TEST_F(SessionLifecycle, SecondTrackedSessionReusesChangeTracking) {
  struct cow_session *first = start_session(1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES, "/b/one");
  ASSERT_NE(first, nullptr);
  struct ct_session *cts = first->cts;
  ASSERT_NE(cts, nullptr);
  EXPECT_EQ(atomic_read(&cts->started), 1);
  EXPECT_EQ(atomic_read(&cts->mapped), 1);

  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES, "/b/two");
  struct cow_session *second = new_cow_session(r.get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->cts, cts);
  EXPECT_EQ(second->smrf, first->smrf);
  // The first session, the second one and the change-tracking session.
  EXPECT_EQ(atomic_read(&first->smrf->count), 3);

  // The second session was only created, so its reference on the record goes with the put and the
  // take-over is not touched. The count drops from 3 to 2 here and to 1 when the first session
  // ends.
  put_cow_session(second);
  EXPECT_EQ(end_session(first), 0);
  // The change-tracking session keeps its hold: the take-over stays.
  EXPECT_EQ(queue_->make_request_fn, cow_request);
  EXPECT_EQ(atomic_read(&cts->smrf->mapped), 1);
  EXPECT_EQ(atomic_read(&cts->smrf->count), 1);
}

TEST_F(SessionLifecycle, StaleRecordOfChangeTrackingIsReplaced) {
  // A listed change-tracking session of sda1 that still refers to a record
  // the disk no longer uses (it is not in the mapping hash).
  struct saved_mrf *stale = (struct saved_mrf *)kzalloc(sizeof(struct saved_mrf), GFP_KERNEL);
  ASSERT_NE(stale, nullptr);
  stale->major = kMajor;
  stale->minor = 0;
  INIT_LIST_HEAD(&stale->list);
  // This single reference belongs to the change-tracking session set up below. When the driver
  // switches that session to the new record it has to drop it, which frees the record; the test
  // does not free it itself.
  atomic_set(&stale->count, 1);
  atomic_set(&stale->mapped, 1);
  struct ct_session *cts = alloc_cts_session();
  ASSERT_NE(cts, nullptr);
  cts->dev = MKDEV(kMajor, 1);
  cts->major = kMajor;
  cts->first_minor = 0;
  cts->start_sect = 2048;
  cts->nr_sects = 40960;
  cts->smrf = stale;
  atomic_set(&cts->mapped, 1);
  start_cts(cts);
  // Measured with the stale record and the tracking session already allocated. By the end one
  // record has been freed and one of the same type has been added, so the figure must be the same
  // again.
  long base = host_kmalloc_live();

  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES);
  size_t mark = klog_mark();
  struct cow_session *cs = new_cow_session(r.get());
  ASSERT_NE(cs, nullptr);
  std::vector<std::string> info = lines_since(mark, 6);
  const std::vector<std::string> expected = {
      "kov: INFO: Found old chage tracking with stale smrf!",
      "kov: INFO: Attempting to unmapp stale smrf!",
      "kov: INFO: CTS has been disabled 8.0[2048+40960]",
  };
  for (const std::string &line : expected)
    EXPECT_EQ(std::count(info.begin(), info.end(), line), 1) << line;
  EXPECT_EQ(cs->cts, cts);
  EXPECT_EQ(cts->smrf, cs->smrf);
  // Moving to the new record does not carry the hold over. Until a start takes it, writes go by
  // untracked, and missed_write = 1 records that the tracked changes can no longer be complete.
  EXPECT_EQ(atomic_read(&cts->mapped), 0);
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_EQ(atomic_read(&cs->smrf->count), 2);

  // The next start takes the change-tracking session's hold on the new record.
  ASSERT_EQ(start_cow_session(cs), 0);
  EXPECT_EQ(atomic_read(&cts->mapped), 1);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  // One hold for the cow session and one for the change-tracking session. Ending the cow session
  // gives back only its own.
  EXPECT_EQ(atomic_read(&cs->smrf->mapped), 2);
  struct saved_mrf *fresh = cs->smrf;
  EXPECT_EQ(end_session(cs), 0);
  EXPECT_EQ(cts->smrf, fresh);
  EXPECT_EQ(atomic_read(&fresh->count), 1);
  // The new record lives on for the change-tracking session; the stale one
  // went with its last reference.
  EXPECT_EQ(host_kmalloc_live(), base);
}

TEST_F(SessionLifecycle, InFlightTableFailureReleasesEverything) {
  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES);
  // Lets the first table through and fails the second, so the creation has to give back a table it
  // already has, together with the device reference and the tracking session.
  fault_inject("vmalloc", 2);
  size_t mark = klog_mark();
  EXPECT_EQ(new_cow_session(r.get()), nullptr);
  EXPECT_EQ(lines_since(mark, 3),
            std::vector<std::string>{"kov: ERROR: could not create in flight table for (8,1)."});
  EXPECT_EQ(host_kmalloc_live(), kmalloc_base_);
  EXPECT_EQ(host_vmalloc_live(), vmalloc_base_);
  EXPECT_EQ(host_bdev_refs(MKDEV(kMajor, 1)), 1);  // only the mount's
  EXPECT_TRUE(list_empty(&ct_list_head));
}

TEST_F(SessionLifecycle, EveryAllocationFailureDuringCreationUnwinds) {
  // Fail the 1st, 2nd, ... general allocation of a tracked creation until one
  // creation gets through; each failure must leave nothing behind.
  int failures = 0;
  // The limit of 200 only keeps the loop from running forever; it normally ends with the break
  // once nth is larger than the number of allocations a creation makes.
  for (unsigned long nth = 1; nth < 200; nth++) {
    SCOPED_TRACE(nth);
    request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES);
    fault_inject("kmalloc", nth);
    size_t mark = klog_mark();
    struct cow_session *cs = new_cow_session(r.get());
    // In the round that succeeds the fault has not fired yet. Left armed, it would hit some later
    // allocation.
    fault_clear("kmalloc");
    if (cs) {
      // As after a failed start: the stop frees the unlisted change tracking.
      stop_cow_session(cs);
      put_cow_session(cs);
      EXPECT_EQ(host_kmalloc_live(), kmalloc_base_);
      break;
    }
    failures++;
    EXPECT_GE(lines_since(mark, 3).size(), 1u);
    // These are ASSERTs because a leak would carry over into each later round and bury the
    // allocation that caused it.
    ASSERT_EQ(host_kmalloc_live(), kmalloc_base_);
    ASSERT_EQ(host_vmalloc_live(), vmalloc_base_);
    // Only the mount's: a failure that dropped the device reference twice
    // took the mount's, one that kept it left two.
    ASSERT_EQ(host_bdev_refs(MKDEV(kMajor, 1)), 1);
  }
  EXPECT_EQ(host_bdev_refs(MKDEV(kMajor, 1)), 1);
  // The session, its five buffers, the saved record, 64 queues, the
  // change-tracking session.
  EXPECT_GE(failures, 72);
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

TEST(CalcTimeDiff, SubtractsWithNanosecondBorrow) {
  struct Case {
    struct timespec start, end, want;
  };
  // In the first row the nanoseconds give 100000000 - 900000000 = -800000000, so one second is
  // borrowed: 200000000 ns remain and the seconds drop from 2 to 1. The last row borrows down to a
  // single nanosecond.
  const Case cases[] = {
      {{10, 900000000}, {12, 100000000}, {1, 200000000}},
      {{10, 100000000}, {12, 900000000}, {2, 800000000}},
      {{5, 0}, {5, 0}, {0, 0}},
      {{5, 999999999}, {6, 0}, {0, 1}},
  };
  for (const Case &c : cases) {
    // Starts at -1, which no row expects, so a field that the function leaves unwritten shows up
    // even where the right answer is 0.
    struct timespec got = {-1, -1};
    calcTimeDiff(c.start, c.end, &got);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec) << c.start.tv_sec << "." << c.start.tv_nsec;
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << c.start.tv_sec << "." << c.start.tv_nsec;
  }
}

TEST_F(SessionLifecycle, StartMakesSessionLiveAndStopUndoesIt) {
  unsigned long before = get_seconds();
  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE);
  struct cow_session *cs = new_cow_session(r.get());
  ASSERT_NE(cs, nullptr);
  // Mounting may have its own history of freezes, so the check below looks at the increase:
  // exactly one freeze for a start, and the file system must be thawed again when the start
  // returns.
  uint64_t freezes = fs_freeze_count(fs_);

  ASSERT_EQ(start_cow_session(cs), 0);
  EXPECT_EQ(cs->clone_id, 1);
  EXPECT_TRUE(listed(cs));
  EXPECT_EQ(session_count, 1);
  EXPECT_EQ(queue_->make_request_fn, cow_request);
  EXPECT_EQ(atomic_read(&cs->smrf->mapped), 1);
  EXPECT_EQ(fs_freeze_count(fs_), freezes + 1);
  EXPECT_FALSE(fs_is_frozen(fs_));
  EXPECT_GE(cs->snap_info->snap_time, before);
  EXPECT_LE(cs->snap_info->snap_time, get_seconds());
  EXPECT_LT(cs->snap_info->nsec_froze, 1000000000u);
  EXPECT_LT(cs->snap_info->nsec_get_freez, 1000000000u);
  // The frozen window contains the freeze itself.
  EXPECT_GE(cs->snap_info->sec_froze * 1000000000u + cs->snap_info->nsec_froze,
            cs->snap_info->sec_get_freez * 1000000000u + cs->snap_info->nsec_get_freez);
  EXPECT_NE(get_blkdev_replica(1), nullptr);

  // Checks the undo in full: the count, the queue function, the replica and both memory figures
  // are back to where they were before the creation.
  EXPECT_EQ(end_session(cs), 0);
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(queue_->make_request_fn, original_fn_);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(host_kmalloc_live(), kmalloc_base_);
  EXPECT_EQ(host_vmalloc_live(), vmalloc_base_);
}

TEST_F(SessionLifecycle, FailedFreezeTakesNoHoldAndCountsNothing) {
  struct cow_session *live = start_session(1, KOV_MODE_USER_SPACE_FILE, "/b/live");
  ASSERT_NE(live, nullptr);
  // Includes the live session, so the comparison at the end covers only what the failing one
  // allocated.
  long base = host_kmalloc_live();

  // A tracked session whose change-tracking session is new: the failed start
  // never lists it, so the stop must free it.
  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES, "/b/failing");
  struct cow_session *cs = new_cow_session(r.get());
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(cs->cts, nullptr);
  fs_fail_next_freeze(fs_, -EIO);
  size_t mark = klog_mark();
  EXPECT_EQ(start_cow_session(cs), 1);
  EXPECT_EQ(lines_since(mark, 3), std::vector<std::string>{"kov: ERROR: could not freeze block device (8,1)."});
  EXPECT_FALSE(listed(cs));
  EXPECT_EQ(atomic_read(&cs->smrf->mapped), 1);  // only the live session's

  // The failed session never took a hold, so its stop must not give one back. Doing so would bring
  // mapped from 1 to 0 and return the queue to its original function while the live session still
  // depends on the take-over.
  stop_cow_session(cs);
  put_cow_session(cs);
  EXPECT_EQ(queue_->make_request_fn, cow_request);
  EXPECT_EQ(atomic_read(&live->smrf->mapped), 1);
  EXPECT_EQ(session_count, 1);
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(host_kmalloc_live(), base);

  EXPECT_EQ(end_session(live), 0);
  EXPECT_EQ(queue_->make_request_fn, original_fn_);
}

TEST_F(SessionLifecycle, FailuresAfterTheTakeOverUnlinkAndTheStopReleasesTheHold) {
  struct Case {
    const char *name;
    int mode;
    const char *fault;
    std::string error;
    int holds;           // on the record after the failed start
    bool tracking_stays;  // a change-tracking session keeps the take-over
  };
  // The row that leaves change tracking behind has to stay last: its hold keeps the queue taken
  // over, which would break the check for the original function in any row after it.
  const Case cases[] = {
      {"replica creation fails", KOV_MODE_USER_SPACE_FILE, "register_blkdev",
       "kov: ERROR: could not set up clone device for device (8,1)", 1, false},
      {"no user-space file", 0, nullptr, "kov: ERROR: Error: USER_SPACE_FILE was not set!", 1, false},
      {"no user-space file, tracked", KOV_MODE_TRACK_CHANGES, nullptr,
       "kov: ERROR: Error: USER_SPACE_FILE was not set!", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    request_ptr r = make_request(1, c.mode);
    struct cow_session *cs = new_cow_session(r.get());
    ASSERT_NE(cs, nullptr);
    // Kept because the put may free the session. The record is read after that only in the tracked
    // case, where the change-tracking session still has a reference on it.
    struct saved_mrf *smrf = cs->smrf;
    if (c.fault) fault_inject(c.fault, 1);
    size_t mark = klog_mark();
    EXPECT_EQ(start_cow_session(cs), 1);
    std::vector<std::string> errors = lines_since(mark, 3);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), c.error), 1);
    EXPECT_FALSE(listed(cs));
    EXPECT_FALSE(fs_is_frozen(fs_));
    // A start that fails after the take-over does not undo it; the session's hold remains until
    // the stop. A caller that skipped the stop would leave the queue redirected for good.
    EXPECT_EQ(queue_->make_request_fn, cow_request);
    EXPECT_EQ(atomic_read(&smrf->mapped), c.holds);
    EXPECT_EQ(session_count, 0);

    stop_cow_session(cs);
    put_cow_session(cs);
    EXPECT_EQ(session_count, 0);
    // Back at 1: a start that failed, in whichever step, must not keep a replica number.
    EXPECT_EQ(next_replica(), 1);
    if (c.tracking_stays) {
      ASSERT_FALSE(list_empty(&ct_list_head));
      struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
      EXPECT_EQ(atomic_read(&cts->started), 1);
      EXPECT_EQ(atomic_read(&cts->mapped), 1);
      EXPECT_EQ(atomic_read(&smrf->mapped), 1);
      EXPECT_EQ(queue_->make_request_fn, cow_request);
    } else {
      EXPECT_EQ(queue_->make_request_fn, original_fn_);
    }
  }
}

TEST_F(SessionLifecycle, StopWakesLentThreadsAndWaitsForThem) {
  request_ptr r = make_request(1, KOV_MODE_USER_SPACE_FILE);
  struct cow_session *cs = new_cow_session(r.get());
  ASSERT_NE(cs, nullptr);
  struct io_thread_info *ti = cs->thread_info;
  // A queue from the middle of the array, so a stop that woke only the first one would not pass.
  struct io_thread *queue = ti->io_threads[5];
  atomic_set(&queue->started, 1);
  // Counts the lent thread as a user before the stop can run. The stop waits for the users to go,
  // so registering later, from inside the thread, could let it finish without waiting.
  inc_users(cs);

  std::atomic<bool> woken{false}, left{false};
  std::thread lent([&] {
    // A lent thread sleeps on its queue until there is work or a stop; only
    // a wake-up ends the sleep long before its 60 s.
    auto t0 = std::chrono::steady_clock::now();
    wait_event_timeout(queue->io_wait, atomic_read(&ti->io_threads_stop) > 0, 60000);
    woken = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20);
    // Delays the departure after the wake-up. A stop that woke the thread but did not wait for it
    // would return within these 50 ms and find left still false.
    msleep(50);
    // Set before dec_users, because the stop may return as soon as the user count drops, and the
    // test reads the flag right after.
    left = true;
    dec_users(cs);
  });
  while (!waitqueue_active(&queue->io_wait)) std::this_thread::yield();
  stop_cow_session(cs);
  EXPECT_TRUE(left.load());
  // Joined only after left has been checked; joining first would wait for the thread itself and
  // hide a stop that returned too early. It also has to come before the put, as the thread uses
  // the session up to its last call.
  lent.join();
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(atomic_read(&cs->sd), 1);
  put_cow_session(cs);
}

}  // namespace
