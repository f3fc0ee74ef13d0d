// Change tracking: which session a write belongs to, the records it yields,
// the sticky disabled mark, the flushes, and the queue's end at unload.
#include <fcntl.h>

#include <atomic>

#include "host/disk.h"
#include "tests/backupdriver/frame_fixture.h"

namespace {

constexpr int kMajor = 240;         // the tracked disk "ctd"
constexpr int kReplicaMajor = 241;  // a disk standing in for a replica
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSects = 4096;
constexpr sector_t kDiskSects = (64ull << 20) >> 9;

class ChangeTracking : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    host_disk_params p;
    p.name = "ctd";
    p.major = kMajor;
    p.partitions = {{kPartStart, kPartSects}};
    disk_ = host_disk_create(p);
    ASSERT_NE(disk_, nullptr);
    host_disk_params r;
    r.name = "ctr";
    r.major = kReplicaMajor;
    replica_ = host_disk_create(r);
    ASSERT_NE(replica_, nullptr);
    whole_ = bdget(host_disk_devt(disk_, 0));
    part_ = bdget(host_disk_devt(disk_, 1));
    replica_bdev_ = bdget(host_disk_devt(replica_, 0));
    ASSERT_TRUE(whole_ && part_ && replica_bdev_);
  }

  void TearDown() override {
    for (struct bio *b : bios_) bio_put(b);
    for (struct block_device *b : {whole_, part_, replica_bdev_})
      if (b) bdput(b);
    FrameTest::TearDown();
    if (disk_) host_disk_destroy(disk_);
    if (replica_) host_disk_destroy(replica_);
  }

  struct bio *make_bio(struct block_device *bdev, sector_t sector, unsigned int size) {
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_size = size;
    bio->bi_rw = WRITE;
    bios_.push_back(bio);
    return bio;
  }

  // The tracking of partition 1, as a snapshot of it creates and starts it.
  struct ct_session *partition_cts() {
    return make_started_cts(MKDEV(kMajor, 1), kMajor, 0, kPartStart, kPartSects);
  }

  static struct change_record *last_record() {
    return list_empty(&record_list) ? nullptr : list_last_entry(&record_list, struct change_record, list);
  }

  host_disk *disk_ = nullptr;
  host_disk *replica_ = nullptr;
  struct block_device *whole_ = nullptr, *part_ = nullptr, *replica_bdev_ = nullptr;
  std::vector<struct bio *> bios_;
};

// Origin records are relative to the tracked device and carry its own
// numbers; replica records carry the replica's numbers and sector.
TEST_F(ChangeTracking, RecordDescribesTheWrite) {
  struct ct_session *cts = partition_cts();
  struct {
    const char *what;
    int virt;
    sector_t sector;  // as the request path sees it: absolute on its disk
    unsigned int size;
    u64 major, minor;
    sector_t start, num;
  } const table[] = {
      {"4 KiB into the partition", 0, 2148, 4096, kMajor, 1, 100, 8},
      {"zero-size write", 0, 2148, 0, kMajor, 1, 100, 0},
      {"partial last sector", 0, kPartStart, 513, kMajor, 1, 0, 2},
      {"replica write", 1, 16, 4096, kReplicaMajor, 0, 16, 8},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.what);
    struct bio *bio = make_bio(t.virt ? replica_bdev_ : part_, t.sector, t.size);
    if (!t.virt) {
      EXPECT_EQ(get_cts_session_bio(bio), cts);
    }
    int len = atomic_read(&record_list_lenght);
    record_change(cts, bio, t.virt);
    EXPECT_EQ(atomic_read(&record_list_lenght), len + 1);
    struct change_record *cr = last_record();
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->major, t.major);
    EXPECT_EQ(cr->minor, t.minor);
    EXPECT_EQ(cr->start_sector, t.start);
    EXPECT_EQ(cr->num_sectors, t.num);
    EXPECT_EQ(cr->cts, cts);
  }
  EXPECT_EQ(queued_records(), 4u);
}

// A fetch waiting for records is woken by the record, not by its timeout.
TEST_F(ChangeTracking, QueuedRecordWakesAWaiter) {
  struct ct_session *cts = partition_cts();
  std::atomic<bool> waiting{false};
  long left = 0;
  std::thread waiter([&] {
    waiting = true;
    left =
        wait_event_interruptible_timeout(record_list_wait_queue, atomic_read(&record_list_lenght) > 0, 20000);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  record_change(cts, make_bio(part_, 2148, 4096), 0);
  waiter.join();
  EXPECT_GT(left, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A record that cannot be allocated disables the session with one message;
// later writes are skipped silently until the next snapshot start clears the
// mark. A single failed attempt is retried and costs nothing.
TEST_F(ChangeTracking, AllocationFailureDisablesTheSession) {
  const std::string disabled = "kov: INFO: CTS has been disabled 240.0[2048+4096]";
  struct {
    const char *what;
    bool record_cache;  // load with the record cache
    const char *point;
    bool every_call;
    bool recorded;
  } const table[] = {
      {"cache, one failure", true, "kmem_cache_alloc:qel_record_cache", false, true},
      {"cache, failing", true, "kmem_cache_alloc:qel_record_cache", true, false},
      {"no cache, one failure", false, "kmalloc", false, true},
      {"no cache, failing", false, "kmalloc", true, false},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(u_rmmod("kov"), 0);
    if (!t.record_cache) fault_inject("kmem_cache_create:qel_record_cache", 1);
    ASSERT_EQ(u_insmod("kov"), 0);
    fault_clear_all();
    ASSERT_EQ(record_cache == nullptr, !t.record_cache);
    since_now();

    struct ct_session *cts = partition_cts();
    struct bio *bio = make_bio(part_, 2148, 4096);
    fault_inject(t.point, 1, t.every_call);
    record_change(cts, bio, 0);
    fault_clear_all();
    EXPECT_EQ(queued_records(), t.recorded ? 1u : 0u);
    EXPECT_EQ(atomic_read(&cts->missed_write), t.recorded ? 0 : 1);
    EXPECT_EQ(count(disabled), t.recorded ? 0u : 1u);
    if (t.recorded) continue;

    record_change(cts, bio, 0);
    record_change(cts, bio, 0);
    EXPECT_EQ(queued_records(), 0u);
    EXPECT_EQ(count(disabled), 1u) << "later writes are skipped silently";
    EXPECT_EQ(get_cts_session_bio(bio), nullptr);

    cts_clear_error(cts);
    record_change(cts, bio, 0);
    EXPECT_EQ(queued_records(), 1u);
  }
}

// The flush empties the queue, marks exactly the sessions whose records it
// dropped and unblocks a waiting fetch.
TEST_F(ChangeTracking, SafeFlushMarksAndUnblocks) {
  struct ct_session *with_records = partition_cts();
  struct ct_session *without = make_started_cts(MKDEV(kMajor, 0), kMajor, 0, 0, kDiskSects);
  struct bio *bio = make_bio(part_, 2148, 4096);
  for (int i = 0; i < 3; i++) record_change(with_records, bio, 0);
  int unblock = atomic_read(&record_list_unblock);

  std::atomic<bool> waiting{false};
  long left = 0;
  std::thread waiter([&] {
    waiting = true;
    left = wait_event_interruptible_timeout(record_list_wait_queue,
                                            atomic_read(&record_list_unblock) > unblock, 20000);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  safe_flush_changed_records();
  waiter.join();
  EXPECT_GT(left, 0);
  EXPECT_EQ(queued_records(), 0u);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(atomic_read(&record_list_unblock), unblock + 1);
  EXPECT_EQ(atomic_read(&with_records->missed_write), 1);
  EXPECT_EQ(atomic_read(&without->missed_write), 0);
  EXPECT_EQ(count_prefix("kov: INFO: CTS has been disabled"), 0u);
}

// The first listed session whose disk and range the request's sectors
// overlap decides, including when it is disabled.
TEST_F(ChangeTracking, FirstListedSessionDecides) {
  struct Cts {
    int major;
    sector_t start, nr;
    bool disabled;
  };
  const Cts whole{kMajor, 0, kDiskSects, false};
  const Cts whole_off{kMajor, 0, kDiskSects, true};
  const Cts part{kMajor, kPartStart, kPartSects, false};
  const Cts other_disk{kReplicaMajor, kPartStart, kPartSects, false};
  struct {
    const char *what;
    std::vector<Cts> listed;
    sector_t sector;
    int want;  // index in `listed`, -1 for none
  } const table[] = {
      {"whole disk listed first", {whole, part}, 2148, 0},
      {"partition listed first", {part, whole}, 2148, 0},
      {"disabled first match hides the next", {whole_off, part}, 2148, -1},
      {"last sector of the range", {part}, kPartStart + kPartSects - 1, 0},
      {"first sector past the range", {part}, kPartStart + kPartSects, -1},
      {"ends right before the range", {part}, kPartStart - 8, -1},
      {"reaches into the range", {part}, kPartStart - 1, 0},
      {"other disk", {other_disk}, 2148, -1},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(u_rmmod("kov"), 0);  // a fresh, empty list
    ASSERT_EQ(u_insmod("kov"), 0);
    std::vector<struct ct_session *> made;
    for (const Cts &c : t.listed) {
      made.push_back(make_started_cts(MKDEV(c.major, 0), c.major, 0, c.start, c.nr));
      if (c.disabled) atomic_set(&made.back()->missed_write, 1);
    }
    struct ct_session *got = get_cts_session_bio(make_bio(whole_, t.sector, 4096));
    EXPECT_EQ(got, t.want < 0 ? nullptr : made[t.want]);
  }
}

// A snapshot finds its device's tracking again only by an exact match of
// disk and range; a new one is filled from the snapshot and listed once.
TEST_F(ChangeTracking, SessionOfASnapshot) {
  struct cow_session cs;
  memset(&cs, 0, sizeof(cs));
  cs.dev = MKDEV(kMajor, 1);
  cs.major = kMajor;
  cs.first_minor = 0;
  cs.part.start_sect = kPartStart;
  cs.part.nr_sects = kPartSects;

  struct ct_session *cts = alloc_cts_session();
  ASSERT_NE(cts, nullptr);
  atomic_set(&cts->missed_write, 1);
  atomic_set(&cts->started, 1);
  populate_cts_cs(nullptr, cts);
  EXPECT_EQ(cts->dev, 0u) << "nothing happens without both";
  populate_cts_cs(&cs, cts);
  EXPECT_EQ(cts->dev, cs.dev);
  EXPECT_EQ(cts->major, kMajor);
  EXPECT_EQ(cts->first_minor, 0);
  EXPECT_EQ(cts->start_sect, kPartStart);
  EXPECT_EQ(cts->nr_sects, kPartSects);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  EXPECT_EQ(atomic_read(&cts->started), 0);

  EXPECT_EQ(get_cts_session_cs(&cs), nullptr) << "not listed before its start";
  start_cts(cts);
  start_cts(cts);
  EXPECT_EQ(atomic_read(&cts->started), 1);
  size_t listed = 0;
  struct list_head *p;
  list_for_each(p, &ct_list_head) listed++;
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(get_cts_session_cs(&cs), cts);
  cs.part.nr_sects = kPartSects - 1;
  EXPECT_EQ(get_cts_session_cs(&cs), nullptr);

  EXPECT_EQ(any_cts_has_error(), 0);
  cts_set_error(cts);
  cts_set_error(cts);
  EXPECT_EQ(count("kov: INFO: CTS has been disabled 240.0[2048+4096]"), 2u) << "logged at every call";
  EXPECT_EQ(any_cts_has_error(), 1);
  cts_clear_error(cts);
  EXPECT_EQ(any_cts_has_error(), 0);
}

// At unload the queue is emptied, under its lock, before the sessions its
// records point at are freed: a fetch holding the lock meanwhile still finds
// every record and its session intact.
TEST_F(ChangeTracking, UnloadEmptiesTheQueueBeforeFreeingSessions) {
  struct ct_session *cts = partition_cts();
  struct bio *bio = make_bio(part_, 2148, 4096);
  for (int i = 0; i < 5; i++) record_change(cts, bio, 0);
  int fd = u_open("/dev/kovdriver", O_RDWR);
  ASSERT_GE(fd, 0);
  int unblock = atomic_read(&record_list_unblock);

  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  std::atomic<long> unload_result{-2};
  std::thread unloader([&] { unload_result = u_ioctl(fd, KOV_IOC_UNLOAD, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t seen = 0;
  struct change_record *cr;
  list_for_each_entry(cr, &record_list, list) {
    // What a fetch reads of each record's session.
    EXPECT_EQ(cr->cts->major, kMajor);
    EXPECT_EQ(atomic_read(&cr->cts->missed_write), 0);
    seen++;
  }
  EXPECT_EQ(unload_result.load(), -2) << "the unload went on without the queue's lock";
  spin_unlock_irqrestore(&record_list_lock, flags);
  unloader.join();

  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(unload_result.load(), 0);
  EXPECT_EQ(queued_records(), 0u);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(atomic_read(&record_list_unblock), unblock + 1);
  EXPECT_TRUE(list_empty(&ct_list_head));
  u_close(fd);
}

// A write still passing the take-over between the unload's flush and the
// release of its session queues a record; it goes with the session.
TEST_F(ChangeTracking, RecordQueuedAfterTheFlushDiesWithItsSession) {
  struct ct_session *cts = partition_cts();
  struct ct_session *other = make_started_cts(MKDEV(kMajor, 0), kMajor, 0, 0, kDiskSects);
  struct bio *bio = make_bio(part_, 2148, 4096);
  down(&workLock);
  shutdown_flush_changed_recores();
  record_change(cts, bio, 0);
  record_change(other, bio, 0);
  ASSERT_EQ(queued_records(), 2u);
  stop_all_cts();
  up(&workLock);
  EXPECT_EQ(queued_records(), 0u);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

}  // namespace
