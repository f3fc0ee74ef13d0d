// Write interception on live sessions of the fixture's disk: the order of
// copies and writes under concurrent writers, the gates of a chunk being
// copied, several sessions on one disk, registered backing-I/O threads, the
// pending-list handling of the request entry, a disk whose saved function is
// gone, and the unwinding of a collection that fails part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/klog.h"
#include "support/session_fixture.h"
#include "support/test_bio.h"
#include "support/test_util.h"

namespace {

// The old contents of sda1: a distinct pattern in every chunk.
std::vector<uint8_t> fill_sda1(host_disk *d) {
  std::vector<uint8_t> img = seeded_pattern(kSda1Sects * 512, 77);
  EXPECT_EQ(0, host_disk_write_raw(d, kSda1Start, img.data(), img.size()));
  return img;
}

std::vector<uint8_t> chunk_of(const std::vector<uint8_t> &img, sector_t chunk) {
  return std::vector<uint8_t>(img.begin() + chunk * COW_CHUNK_SIZE,
                              img.begin() + (chunk + 1) * COW_CHUNK_SIZE);
}

bool is_copy_read(const disk_op &op, sector_t chunk) {
  return !op.write && op.sector == kSda1Start + chunk * 128 && op.nr_sectors == 128;
}

class InterceptTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    sda1_ = bdget(kSda1);
    ASSERT_NE(sda1_, nullptr);
  }
  void TearDown() override {
    if (sda1_) bdput(sda1_);
    SessionTest::TearDown();
  }
  struct cow_session *live_session() {
    struct cow_session *cs = fixture_make_session(kSda1);
    EXPECT_NE(cs, nullptr);
    if (cs) {
      EXPECT_EQ(0, fixture_start_session(cs));
    }
    return cs;
  }
  struct block_device *sda1_ = nullptr;
};

// ---------------------------------------------------------------------------
// Concurrent writers
// ---------------------------------------------------------------------------

TEST_F(InterceptTest, ConcurrentWritersGetEveryChunkCopiedOnceWithItsOldContentsFirst) {
  std::vector<uint8_t> img = fill_sda1(disk_);
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  host_disk_record(disk_, true);

  std::mutex m;
  std::vector<fixture_copy> copies;
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop.load()) {
      std::vector<fixture_copy> got = fixture_drain_copies(cs);
      std::lock_guard<std::mutex> g(m);
      copies.insert(copies.end(), got.begin(), got.end());
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  constexpr int kWriters = 8, kOps = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(1000 + w);
      for (int i = 0; i < kOps; i++) {
        size_t len = 512 * (1 + rng() % 160);  // up to 80 KiB: across chunk ends
        sector_t sector = rng() % (kSda1Sects - len / 512 + 1);
        bool write = rng() % 4 != 0;
        if (!write) len = 4096;  // reads never look like a copy read
        std::vector<uint8_t> data = seeded_pattern(len, rng());
        test_bio tb(sda1_, sector, len, write, data.data());
        if (tb.run()) failures++;
      }
    });
  }
  for (auto &t : writers) t.join();
  stop = true;
  drainer.join();
  std::vector<fixture_copy> rest = fixture_drain_copies(cs);
  copies.insert(copies.end(), rest.begin(), rest.end());
  EXPECT_EQ(0, failures.load());
  EXPECT_FALSE(is_error(cs)) << cs->errorMsg;

  // Every copy holds its chunk as it was when the session started, and no
  // chunk is copied twice.
  std::set<sector_t> copied;
  for (const fixture_copy &c : copies) {
    EXPECT_EQ(0, c.anon);
    EXPECT_EQ(1u, c.rw);
    EXPECT_TRUE(copied.insert(c.old_chunk).second) << "chunk " << c.old_chunk << " copied twice";
    if (c.old_chunk < kSda1Sects / 128) {
      EXPECT_TRUE(c.data == chunk_of(img, c.old_chunk)) << "chunk " << c.old_chunk;
    }
  }
  EXPECT_EQ(copied.size(), cs->pos);

  // No write reached a chunk of the device before that chunk's copy read.
  std::vector<disk_op> ops = host_disk_ops(disk_);
  std::map<sector_t, uint64_t> first_copy_read;
  size_t writes = 0;
  for (const disk_op &op : ops) {
    if (!op.write) {
      sector_t chunk = (op.sector - kSda1Start) / 128;
      if (is_copy_read(op, chunk) && !first_copy_read.count(chunk)) first_copy_read[chunk] = op.seq;
      continue;
    }
    writes++;
    for (sector_t chunk = (op.sector - kSda1Start) / 128;
         chunk <= (op.sector - kSda1Start + op.nr_sectors - 1) / 128; chunk++) {
      auto it = first_copy_read.find(chunk);
      EXPECT_TRUE(it != first_copy_read.end() && it->second < op.seq)
          << "write at " << op.sector << " reached chunk " << chunk << " before its copy read";
      EXPECT_TRUE(copied.count(chunk)) << "written chunk " << chunk << " was not copied";
    }
  }
  EXPECT_GT(writes, 100u);
}

// ---------------------------------------------------------------------------
// A chunk whose copy is in progress
// ---------------------------------------------------------------------------

TEST_F(InterceptTest, RequestsMeetingAChunkBeingCopiedWaitForItsReadAndDoNotCopyAgain) {
  std::vector<uint8_t> img = fill_sda1(disk_);
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  host_disk_record(disk_, true);
  host_disk_hold(disk_, true, false);

  std::vector<uint8_t> d1 = seeded_pattern(4096, 1), d2 = seeded_pattern(4096, 2);
  test_bio w1(sda1_, 2 * 128, 4096, true, d1.data());
  test_bio w2(sda1_, 2 * 128 + 64, 4096, true, d2.data());
  test_bio r_same(sda1_, 2 * 128 + 16, 4096, false);
  test_bio r_other(sda1_, 9 * 128, 4096, false);
  std::thread t1([&] { w1.run(); });
  ASSERT_TRUE(host_disk_wait_held(disk_, 1, 5000)) << "the copy read of chunk 2";
  std::thread t2([&] { w2.run(); });
  std::thread t3([&] { r_same.run(); });
  std::thread t4([&] { r_other.run(); });
  // The read of another chunk goes straight on to the disk; the others wait
  // at the copy's gate and reach nothing meanwhile.
  EXPECT_TRUE(host_disk_wait_held(disk_, 2, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(2u, host_disk_held(disk_));
  EXPECT_FALSE(completion_done(&w1.done));
  EXPECT_FALSE(completion_done(&w2.done));
  EXPECT_FALSE(completion_done(&r_same.done));

  host_disk_release(disk_);
  for (std::thread *t : {&t1, &t2, &t3, &t4}) t->join();
  for (test_bio *tb : {&w1, &w2, &r_same, &r_other}) EXPECT_EQ(0, tb->error);

  std::vector<fixture_copy> copies = fixture_drain_copies(cs);
  ASSERT_EQ(1u, copies.size()) << "one copy of chunk 2 however many requests met it";
  EXPECT_EQ(2u, copies[0].old_chunk);
  EXPECT_TRUE(copies[0].data == chunk_of(img, 2));
  std::vector<disk_op> ops = host_disk_ops(disk_);
  ASSERT_FALSE(ops.empty());
  uint64_t copy_seq = 0;
  for (const disk_op &op : ops)
    if (is_copy_read(op, 2)) copy_seq = op.seq;
  ASSERT_NE(0u, copy_seq);
  for (const disk_op &op : ops) {
    if (op.write || op.sector == kSda1Start + 2 * 128 + 16) {
      EXPECT_GT(op.seq, copy_seq) << "op at " << op.sector;
    }
  }
}

// A request that meets a chunk another request is copying, and also has a
// chunk of its own to copy, copies its own first: its copy read reaches the
// disk while the other copy is still held there. Waiting first would keep
// the writers of its own chunk waiting for both copies.
TEST_F(InterceptTest, ARequestCopiesItsOwnChunksBeforeWaitingForAnothersCopy) {
  std::vector<uint8_t> img = fill_sda1(disk_);
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  host_disk_record(disk_, true);
  host_disk_hold(disk_, true, false);

  std::vector<uint8_t> d1 = seeded_pattern(4096, 1), d2 = seeded_pattern(8192, 2);
  test_bio w1(sda1_, 2 * 128, 4096, true, d1.data());
  // The last 4 KiB of chunk 2 and the first 4 KiB of chunk 3.
  test_bio w2(sda1_, 2 * 128 + 120, 8192, true, d2.data());
  std::thread t1([&] { w1.run(); });
  ASSERT_TRUE(host_disk_wait_held(disk_, 1, 5000)) << "the copy read of chunk 2";
  std::thread t2([&] { w2.run(); });
  bool own_copy_sent = host_disk_wait_held(disk_, 2, 5000);
  EXPECT_TRUE(own_copy_sent) << "chunk 3's copy read waited for chunk 2's copy";
  EXPECT_FALSE(completion_done(&w2.done));

  host_disk_release(disk_);
  t1.join();
  t2.join();
  EXPECT_EQ(0, w1.error);
  EXPECT_EQ(0, w2.error);

  std::vector<fixture_copy> copies = fixture_drain_copies(cs);
  ASSERT_EQ(2u, copies.size());
  std::map<uint64_t, const fixture_copy *> by_chunk;
  for (const fixture_copy &c : copies) by_chunk[c.old_chunk] = &c;
  for (uint64_t chunk : {2u, 3u}) {
    ASSERT_TRUE(by_chunk.count(chunk)) << "chunk " << chunk << " not copied";
    EXPECT_TRUE(by_chunk[chunk]->data == chunk_of(img, chunk)) << "chunk " << chunk;
  }
  // Each chunk's copy read came before any write of it.
  std::vector<disk_op> ops = host_disk_ops(disk_);
  std::map<uint64_t, uint64_t> copy_seq;
  for (const disk_op &op : ops) {
    for (uint64_t chunk : {2u, 3u}) {
      if (is_copy_read(op, chunk)) copy_seq[chunk] = op.seq;
    }
  }
  ASSERT_EQ(2u, copy_seq.size());
  for (const disk_op &op : ops) {
    if (!op.write) continue;
    for (uint64_t chunk : {2u, 3u}) {
      uint64_t start = kSda1Start + chunk * 128;
      if (op.sector < start + 128 && op.sector + op.nr_sectors > start) {
        EXPECT_GT(op.seq, copy_seq[chunk]) << "write at " << op.sector << " before chunk " << chunk << "'s copy";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Several sessions on one disk
// ---------------------------------------------------------------------------

TEST_F(InterceptTest, TwoSessionsOnOneDeviceCopyOnceEachFromOneDeviceRead) {
  std::vector<uint8_t> img = fill_sda1(disk_);
  struct cow_session *a = live_session();
  struct cow_session *b = live_session();
  ASSERT_TRUE(a && b);
  host_disk_record(disk_, true);

  std::vector<uint8_t> d = seeded_pattern(8192, 3);
  test_bio w(sda1_, 5 * 128 + 8, 8192, true, d.data());
  EXPECT_EQ(0, w.run());

  size_t device_reads = 0;
  for (const disk_op &op : host_disk_ops(disk_)) device_reads += !op.write;
  EXPECT_EQ(1u, device_reads) << "the second copy comes from the request's page tree";
  for (struct cow_session *s : {a, b}) {
    std::vector<fixture_copy> copies = fixture_drain_copies(s);
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ(5u, copies[0].old_chunk);
    EXPECT_TRUE(copies[0].data == chunk_of(img, 5));
  }
  EXPECT_EQ(0, atomic_read(&total_cow_pages));
}

// ---------------------------------------------------------------------------
// Registered backing-I/O threads
// ---------------------------------------------------------------------------

size_t registrations_of(pid_t pid) {
  size_t n = 0;
  unsigned long flags;
  struct cow_pid_tracker *t;
  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(t, &cow_pids_list, list) n += t->pid == pid;
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return n;
}

TEST_F(InterceptTest, ThreadRegistryKeepsOneEntryPerThreadAndFailsWithoutMemory) {
  EXPECT_EQ(0, is_cow_thread());
  fault_inject("kmalloc", 1);
  EXPECT_EQ(1, add_cow_thread());
  fault_clear_all();
  EXPECT_EQ(0, is_cow_thread());

  EXPECT_EQ(0, add_cow_thread());
  EXPECT_EQ(0, add_cow_thread());
  EXPECT_EQ(1u, registrations_of(current->pid));
  EXPECT_EQ(1, is_cow_thread());
  std::thread other([] { EXPECT_EQ(0, is_cow_thread()); });
  other.join();

  // Removal takes every entry of the thread, however it got there.
  struct cow_pid_tracker *dup = (struct cow_pid_tracker *)kmalloc(sizeof(*dup), GFP_KERNEL);
  dup->pid = current->pid;
  unsigned long flags;
  spin_lock_irqsave(&cow_thread_lock, flags);
  list_add_tail(&dup->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  remove_cow_thread();
  EXPECT_EQ(0u, registrations_of(current->pid));
  EXPECT_EQ(0, is_cow_thread());
}

TEST_F(InterceptTest, WritesOfARegisteredThreadAreNotCopiedButRecorded) {
  fill_sda1(disk_);
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  struct ct_session *cts = alloc_cts_session();
  populate_cts_cs(cs, cts);
  cts->smrf = cs->smrf;
  grab_smrf(cts->smrf);
  start_cts(cts);
  cs->cts = cts;  // unload frees the listed change-tracking session
  int records0 = atomic_read(&record_list_lenght);

  std::vector<uint8_t> d = seeded_pattern(4096, 4);
  std::thread io([&] {
    ASSERT_EQ(0, add_cow_thread());
    test_bio w(sda1_, 3 * 128 + 8, 4096, true, d.data());
    EXPECT_EQ(0, w.run());
    remove_cow_thread();
  });
  io.join();
  EXPECT_EQ(0u, fixture_queued(cs));
  EXPECT_EQ(0u, cs->pos);
  std::vector<uint8_t> on_disk(4096);
  host_disk_read_raw(disk_, kSda1Start + 3 * 128 + 8, on_disk.data(), on_disk.size());
  EXPECT_TRUE(on_disk == d);

  // The same write from an ordinary thread is copied first; both are recorded
  // against the partition's own numbers and relative sectors.
  test_bio w(sda1_, 3 * 128 + 8, 4096, true, d.data());
  EXPECT_EQ(0, w.run());
  EXPECT_EQ(1u, fixture_queued(cs));
  ASSERT_EQ(records0 + 2, atomic_read(&record_list_lenght));
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  struct change_record *cr = list_last_entry(&record_list, struct change_record, list);
  EXPECT_EQ(8u, cr->major);
  EXPECT_EQ(1u, cr->minor);
  EXPECT_EQ(3u * 128 + 8, cr->start_sector);
  EXPECT_EQ(8u, cr->num_sectors);
  EXPECT_EQ(cts, cr->cts);
  spin_unlock_irqrestore(&record_list_lock, flags);
  cs->cts = nullptr;
}

// ---------------------------------------------------------------------------
// The request entry and the task's pending list
// ---------------------------------------------------------------------------

struct seen_call {
  struct bio *bio;
  struct bio_list *pending;  // the task's list while the function ran
};
std::vector<seen_call> g_seen;

int recording_fn(struct request_queue *, struct bio *bio) {
  g_seen.push_back({bio, current->bio_list});
  bio_endio(bio, 0);
  return 0;
}

struct second_disk {
  host_disk *disk = nullptr;
  struct block_device *bdev = nullptr;
  second_disk() {
    host_disk_params p;
    p.name = "sdb";
    p.major = 8;
    p.first_minor = 16;
    p.size_bytes = 16ull << 20;
    disk = host_disk_create(p);
    if (disk) bdev = bdget(host_disk_devt(disk));
  }
  ~second_disk() {
    if (bdev) bdput(bdev);
    if (disk) host_disk_destroy(disk);
  }
};

TEST_F(InterceptTest, ParkedBiosFollowTheIncomingOneAndForeignOnesGoBackToTheTasksList) {
  second_disk sdb;
  ASSERT_NE(sdb.bdev, nullptr);
  struct block_device *sda = bdget(kSda);
  struct request_queue *q = sda->bd_disk->queue;
  test_bio a(sda, 100, 512, false), b1(sda, 200, 512, false), b2(sda, 300, 512, false);
  test_bio f(sdb.bdev, 400, 512, false);

  struct bio_list pending;
  bio_list_init(&pending);
  bio_list_add(&pending, b1.b);
  bio_list_add(&pending, f.b);
  bio_list_add(&pending, b2.b);
  g_seen.clear();
  current->bio_list = &pending;
  EXPECT_EQ(0, generic_request(recording_fn, q, a.b));
  struct bio_list *after = current->bio_list;
  current->bio_list = nullptr;

  EXPECT_EQ(&pending, after);
  ASSERT_EQ(3u, g_seen.size());
  EXPECT_EQ(a.b, g_seen[0].bio);
  EXPECT_EQ(b1.b, g_seen[1].bio);
  EXPECT_EQ(b2.b, g_seen[2].bio);
  for (const seen_call &c : g_seen)
    EXPECT_EQ(nullptr, c.pending) << "the pending list is detached during the call";
  // The other disk's bio is left for the task's dispatcher, untouched.
  EXPECT_EQ(f.b, bio_list_pop(&pending));
  EXPECT_TRUE(bio_list_empty(&pending));
  EXPECT_FALSE(completion_done(&f.done));
  bdput(sda);
}

// A stacked driver on sdb that, for one marked request, submits a write to
// the snapshotted sda1 and a write to sdb itself; the block layer parks both
// until the stacked function returns, and the one for sdb sits behind the
// one for sda when cow_request takes the list over.
make_request_fn *g_sdb_fn;
struct bio *g_marker, *g_child_sda, *g_child_sdb;

void stacking_fn(struct request_queue *q, struct bio *bio) {
  if (bio != g_marker) {
    g_sdb_fn(q, bio);
    return;
  }
  generic_make_request(g_child_sda);
  generic_make_request(g_child_sdb);
  bio_endio(bio, 0);
}

TEST_F(InterceptTest, AParkedBioOfAnotherDiskReachesItsOwnDisk) {
  std::vector<uint8_t> img = fill_sda1(disk_);
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  second_disk sdb;
  ASSERT_NE(sdb.bdev, nullptr);
  struct request_queue *qb = sdb.bdev->bd_disk->queue;
  g_sdb_fn = qb->make_request_fn;
  qb->make_request_fn = stacking_fn;

  std::vector<uint8_t> da = seeded_pattern(4096, 5), db = seeded_pattern(4096, 6);
  test_bio marker(sdb.bdev, 0, 512, false);
  test_bio to_sda(sda1_, 7 * 128, 4096, true, da.data());
  test_bio to_sdb(sdb.bdev, 64, 4096, true, db.data());
  g_marker = marker.b;
  g_child_sda = to_sda.b;
  g_child_sdb = to_sdb.b;
  marker.submit();
  EXPECT_EQ(0, marker.wait());
  EXPECT_EQ(0, to_sda.wait());
  EXPECT_EQ(0, to_sdb.wait());
  qb->make_request_fn = g_sdb_fn;

  std::vector<uint8_t> got(4096);
  host_disk_read_raw(sdb.disk, 64, got.data(), got.size());
  EXPECT_TRUE(got == db) << "the sdb write reached sdb";
  host_disk_read_raw(disk_, kSda1Start + 7 * 128 + 64, got.data(), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), img.begin() + (7 * 128 + 64) * 512)) << "and not sda";
  std::vector<fixture_copy> copies = fixture_drain_copies(cs);
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ(7u, copies[0].old_chunk);
}

// A request that entered cow_request after its disk's take-over ended (it
// looked the queue's function up just before unset_mrf put the disk's own one
// back) still reaches the disk; a disk that was never taken over has no
// saved function, and the request fails.
TEST_F(InterceptTest, ARequestFindsTheRestoredFunctionOrEndsWithIoError) {
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  second_disk sdb;
  ASSERT_NE(sdb.bdev, nullptr);
  struct block_device *sda = bdget(kSda);

  // The take-over of sda ends while the session's stop is under way.
  down(&workLock);
  atomic_set(&cs->sd, 1);
  cs->holds_mapping = 0;
  EXPECT_EQ(0, unset_mrf(cs->smrf));
  up(&workLock);
  ASSERT_NE(cow_request, sda->bd_disk->queue->make_request_fn);

  struct {
    const char *what;
    host_disk *disk;
    struct block_device *bdev;
    sector_t sector;
    int want;
  } const cases[] = {
      {"take-over just ended", disk_, sda, kSda1Start + 40 * 128, 0},
      {"never taken over", sdb.disk, sdb.bdev, 8, -5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = klog_mark();
    uint64_t writes0 = host_disk_writes(c.disk);
    std::vector<uint8_t> d = seeded_pattern(4096, 9);
    test_bio w(c.bdev, c.sector, 4096, true, d.data());
    cow_request(c.bdev->bd_disk->queue, w.b);
    EXPECT_EQ(c.want, w.wait());
    EXPECT_EQ(c.want ? 1u : 0u, fixture_log_count(mark, "kov: ERROR: could not find MRF.", 3));
    EXPECT_EQ(writes0 + (c.want ? 0 : 1), host_disk_writes(c.disk));
  }
  EXPECT_FALSE(is_error(cs));
  bdput(sda);
}

// ---------------------------------------------------------------------------
// A collection that fails part-way
// ---------------------------------------------------------------------------

TEST_F(InterceptTest, ACollectionFailingPartWayStillOpensAndReleasesWhatItMade) {
  struct {
    const char *what;
    const char *point;
    unsigned long nth;  // fails this call and every later one
  } const cases[] = {
      {"no entry for the second chunk", "kmem_cache_alloc:qel_chunk_list_cache", 2},
      {"no record for the second chunk", "kmalloc", 3},  // session node, chunk 4, chunk 5
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = fill_sda1(disk_);
    struct cow_session *cs = live_session();
    ASSERT_NE(cs, nullptr);
    // A replica read of chunk 4 in progress: the write must wait for it.
    down(&session_work_lock);
    struct rb_wl *gate = register_read_gate(cs, 4);
    up(&session_work_lock);
    ASSERT_NE(gate, nullptr);

    std::vector<uint8_t> d = seeded_pattern(2 * 65536, 7);
    test_bio w(sda1_, 4 * 128, d.size(), true, d.data());  // chunks 4, 5 and 6
    size_t mark = klog_mark();
    fault_inject(c.point, c.nth, true);
    std::thread t([&] { w.run(); });
    ASSERT_TRUE(eventually([&] { return is_error(cs); }));
    fault_clear_all();
    EXPECT_EQ(1u, fixture_gate_writes(cs, gate));
    // The record made for chunk 4 is opened and gone before the write waits
    // at the read gate.
    EXPECT_TRUE(eventually([&] {
      struct if_chunk *ic = get_and_inc_if(cs, 4);
      if (ic) put_and_dec_if(cs, ic);
      return ic == nullptr;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(completion_done(&w.done)) << "the write waits for the replica read";
    complete_read_gate(cs, gate);
    t.join();
    EXPECT_EQ(0, w.error);

    EXPECT_STREQ("OUT OF MEMORY", cs->errorMsg);
    char msg[128];
    snprintf(msg, sizeof(msg), "kov: ERROR: could not create affected chunks list for sector %llu + %d.",
             (unsigned long long)(kSda1Start + 4 * 128), (int)d.size());
    EXPECT_EQ(1u, fixture_log_count(mark, msg, 3));
    EXPECT_EQ(0u, fixture_queued(cs));
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locks));
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locked));
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    std::vector<uint8_t> got(d.size());
    host_disk_read_raw(disk_, kSda1Start + 4 * 128, got.data(), got.size());
    EXPECT_TRUE(got == d);

    // A later writer of the chunk does not hang on what the failed
    // collection made.
    test_bio again(sda1_, 4 * 128, 4096, true, d.data());
    EXPECT_EQ(0, again.run());
    fixture_stop_session(cs);
  }
}

TEST_F(InterceptTest, AFailedCopyStillLetsTheWriteThrough) {
  std::vector<uint8_t> img = fill_sda1(disk_);
  struct cow_session *cs = live_session();
  ASSERT_NE(cs, nullptr);
  host_disk_fail_range(disk_, kSda1Start + 8 * 128, 8, true, false);
  std::vector<uint8_t> d = seeded_pattern(4096, 8);
  test_bio w(sda1_, 8 * 128 + 32, 4096, true, d.data());
  EXPECT_EQ(0, w.run());
  host_disk_clear_failures(disk_);
  EXPECT_STREQ("COPY READ ERROR", cs->errorMsg);
  EXPECT_EQ(0u, fixture_queued(cs));
  EXPECT_EQ(0, atomic_read(&total_cow_pages));
  std::vector<uint8_t> got(4096);
  host_disk_read_raw(disk_, kSda1Start + 8 * 128 + 32, got.data(), got.size());
  EXPECT_TRUE(got == d);
  // The failed session preserves nothing more and holds up nobody.
  test_bio again(sda1_, 8 * 128, 4096, true, d.data());
  EXPECT_EQ(0, again.run());
  EXPECT_EQ(0u, fixture_queued(cs));
}

}  // namespace
