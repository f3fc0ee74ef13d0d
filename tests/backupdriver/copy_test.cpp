// Affected chunks and chunk copy, on sessions of the fixture's disk: which
// chunks a request touches, what one copy reads and queues, the page tree,
// the page accounting, and every way a copy can fail.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/klog.h"
#include "support/session_fixture.h"
#include "support/test_bio.h"

namespace {

// Fills sda1 chunk `chunk` (device-relative) with bytes derived from `seed`.
std::vector<uint8_t> fill_chunk(host_disk *d, sector_t chunk, int seed) {
  std::vector<uint8_t> v(COW_CHUNK_SIZE);
  // The product i * 13 repeats every 256 bytes, so on its own it would make all sixteen 4 KiB
  // pages of a chunk identical. Adding i >> 12 raises page 1 by one over page 0, page 2 by two,
  // and so on, so a copy with its pages in the wrong order fails the comparison.
  for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(i * 13 + seed * 7 + (i >> 12));
  EXPECT_EQ(0, host_disk_write_raw(d, kSda1Start + chunk * 128, v.data(), v.size()));
  return v;
}

// Returns the reads still in the disk's operation log and clears nothing, so counts add up over
// several copies until host_disk_clear_ops() is called.
std::vector<disk_op> reads_of(host_disk *d) {
  std::vector<disk_op> r;
  for (const disk_op &op : host_disk_ops(d))
    if (!op.write) r.push_back(op);
  return r;
}

size_t count_list(struct list_head *head) {
  size_t n = 0;
  struct list_head *pos;
  list_for_each(pos, head) n++;
  return n;
}

std::string reason(struct cow_session *cs) { return std::string(cs->errorMsg); }

// Plays the origin path by hand, one step at a time. A test makes a record with new_record(),
// copies with copy(), ends the origin's part with finish_record(), and then lets
// fixture_drain_copies() write what was queued. The drain comes last because the queued copy holds
// its own reference to the record.
class CopyTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    disk_bdev_ = bdget(kSda);
    ASSERT_NE(disk_bdev_, nullptr);
    // The queue and its request function are read here, before a test body makes its first
    // session, and are what copy() hands on for reading the origin.
    q_ = disk_bdev_->bd_disk->queue;
    disk_fn_ = q_->make_request_fn;
  }
  void TearDown() override {
    if (disk_bdev_) bdput(disk_bdev_);
    SessionTest::TearDown();
  }

  // A record for `chunk` as the collection makes it: created, one reference,
  // gates shut.
  static struct if_chunk *new_record(struct cow_session *cs, sector_t chunk) {
    struct if_chunk *ic = alloc_if_chunk(chunk);
    ic->created = 1;
    add_and_inc_if(cs, ic);
    return ic;
  }
  // What the origin path does after the copy: table entry, gates, reference.
  static void finish_record(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc) {
    // A failed copy has no cow_chunk, so no table entry is made, yet the gates must still open and
    // the reference must still go. On success the entry goes in before the gates open, so that
    // whoever waited at a gate finds the chunk in the table once let through.
    if (cc) {
      unsigned long flags;
      spin_lock_irqsave(&cs->chunk_lock, flags);
      add_cow_chunk(&cs->chunk_table, cc);
      spin_unlock_irqrestore(&cs->chunk_lock, flags);
    }
    up(&ic->real_lock);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
  }
  struct cow_chunk *copy(struct cow_session *cs, struct if_chunk *ic, struct rb_root *rb = nullptr) {
    // The whole disk is passed although the sessions are on sda1, so device reads are expected at
    // disk sectors: chunk 9 is read at kSda1Start + 1152, not at 1152.
    return copy_chunk(cs, ic, disk_bdev_, disk_fn_, rb, nullptr, nullptr);
  }

  struct block_device *disk_bdev_ = nullptr;
  struct request_queue *q_ = nullptr;
  make_request_fn *disk_fn_ = nullptr;
};

// ---------------------------------------------------------------------------
// Affected chunks
// ---------------------------------------------------------------------------

struct entry {
  // One expected line of the collection's result. The chunk is relative to the session's device,
  // new_ic tells whether this request made the record, and gate tells only whether a read gate is
  // attached, not which one.
  sector_t chunk;
  int new_ic;
  bool gate;
  bool operator==(const entry &o) const { return chunk == o.chunk && new_ic == o.new_ic && gate == o.gate; }
};

// Runs the collection alone, without copying. The entries stay on `keep` with their references and
// any shut gates, so the caller must hand the list to release_entries(); leaving it unreleased is
// how a test keeps a chunk in flight.
std::vector<entry> collect(struct cow_session *cs, struct block_device *bdev, sector_t rel_sector, size_t len,
                           bool write, struct list_head *keep) {
  test_bio tb(bdev, kSda1Start + rel_sector, len ? len : 512, write);
  // The bio is built with 512 bytes and its size is then set to zero, which gives a request that
  // has a position but no data.
  if (!len) tb.b->bi_size = 0;
  // The collection is called with session_work_lock held, as is register_read_gate() further down.
  down(&session_work_lock);
  int n = get_affected_chunks(cs, tb.b, keep);
  up(&session_work_lock);
  std::vector<entry> out;
  struct chunk_list *cl;
  list_for_each_entry(cl, keep, list) out.push_back({cl->chunk, cl->new_ic, cl->rbwl != nullptr});
  EXPECT_EQ(n, (int)out.size());
  return out;
}

// Undoes what the origin path would do with the entries (no copies).
void release_entries(struct cow_session *cs, struct list_head *list) {
  struct chunk_list *cl, *tmp;
  // The safe form of the loop is needed because put_chunk_list() gives up the entry that the
  // iterator stands on.
  list_for_each_entry_safe(cl, tmp, list, list) {
    // Only the request that made a record opens its gates. An entry that merely met a record in
    // flight has new_ic 0 and drops just its reference; opening the gates there would let others
    // through while the first writer still holds the chunk.
    if (cl->new_ic) {
      up(&cl->ic->real_lock);
      up(&cl->ic->virt_lock);
    }
    put_and_dec_if(cs, cl->ic);
    if (cl->rbwl) pass_read_gate(cs, cl->rbwl);
    list_del(&cl->list);
    put_chunk_list(cl);
  }
}

// The collection counts the chunk that holds the first sector after the request. 4096 bytes at
// sector 120 end at 120 + 8 = 128, which is chunk 1, so chunks 0 and 1 are both expected; 8192
// bytes at 130 end at 146 and stay within chunk 1.
TEST_F(CopyTest, AffectedChunksOfAFreshSessionIncludeTheChunkAfterTheEnd) {
  struct {
    const char *what;
    sector_t sector;
    size_t len;
    bool write;
    std::vector<entry> want;
  } const cases[] = {
      {"512 at 0", 0, 512, true, {{0, 1, false}}},
      {"4096 at 0", 0, 4096, true, {{0, 1, false}}},
      {"4096 at 120 ends on the boundary", 120, 4096, true, {{0, 1, false}, {1, 1, false}}},
      {"65536 at 0", 0, 65536, true, {{0, 1, false}, {1, 1, false}}},
      {"8192 at 130", 130, 8192, true, {{1, 1, false}}},
      {"empty write", 0, 0, true, {}},
      {"read of untouched chunks", 0, 65536, false, {}},
  };
  struct cow_session *cs = fixture_make_session(kSda1);
  ASSERT_NE(cs, nullptr);
  struct block_device *bdev = bdget(kSda);
  for (const auto &c : cases) {
    LIST_HEAD(list);
    EXPECT_EQ(c.want, collect(cs, bdev, c.sector, c.len, c.write, &list)) << c.what;
    // No copy is made, so once its records are released every chunk counts as untouched again, and
    // the next case can use the same session.
    release_entries(cs, &list);
    EXPECT_EQ(nullptr, get_and_inc_if(cs, 0)) << c.what << ": record left behind";
  }
  bdput(bdev);
}

TEST_F(CopyTest, AffectedChunksFollowInFlightPreservedAndGatedChunks) {
  struct cow_session *cs = fixture_make_session(kSda1);
  ASSERT_NE(cs, nullptr);
  struct block_device *bdev = bdget(kSda);

  // Chunk 2 in flight (a first writer's record), chunk 3 preserved, a replica
  // read registered on chunk 4.
  LIST_HEAD(first);
  // This list is kept until the end of the test, so chunk 2 stays in flight with its gates shut
  // during both collections below.
  ASSERT_EQ((std::vector<entry>{{2, 1, false}}), collect(cs, bdev, 2 * 128, 4096, true, &first));
  struct cow_chunk *cc3 = alloc_cow_chunk();
  cc3->old_chunk = 3;
  unsigned long flags;
  spin_lock_irqsave(&cs->chunk_lock, flags);
  add_cow_chunk(&cs->chunk_table, cc3);
  spin_unlock_irqrestore(&cs->chunk_lock, flags);
  down(&session_work_lock);
  struct rb_wl *gate = register_read_gate(cs, 4);
  up(&session_work_lock);
  ASSERT_NE(gate, nullptr);

  LIST_HEAD(w);
  // The length is one sector short of three chunks: 256 + 383 = 639 still lies in chunk 4, while a
  // full three chunks would end at 640 and bring in chunk 5. Chunk 3 is missing because its table
  // entry says it is already preserved.
  EXPECT_EQ((std::vector<entry>{{2, 0, false}, {4, 1, true}}),
            collect(cs, bdev, 2 * 128, 3 * 65536 - 512, true, &w))
      << "write over chunks 2 to 4";
  EXPECT_EQ(1u, gate->writes);
  LIST_HEAD(r);
  // Chunk 4 shows up for the read only because the write just above made a record for it and still
  // holds it.
  EXPECT_EQ((std::vector<entry>{{2, 0, false}, {4, 0, false}}),
            collect(cs, bdev, 2 * 128, 3 * 65536 - 512, false, &r))
      << "a read only meets the records in flight and takes no gate";

  // The write's list carries the gate on chunk 4, and its release goes through pass_read_gate().
  // The replica read therefore has to be completed before that list is released.
  release_entries(cs, &r);
  complete_read_gate(cs, gate);  // the replica read ends: the writer may pass
  release_entries(cs, &w);
  release_entries(cs, &first);
  spin_lock_irqsave(&cs->write_list_lock, flags);
  EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locks));
  EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locked));
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  bdput(bdev);
}

// ---------------------------------------------------------------------------
// One copy
// ---------------------------------------------------------------------------

TEST_F(CopyTest, CopyReadsTheChunkOnceAndQueuesItsPagesUntilTheFileWriteEnds) {
  struct cow_session *cs = fixture_make_session(kSda1);
  ASSERT_NE(cs, nullptr);
  std::vector<uint8_t> old = fill_chunk(disk_, 9, 1);
  // Baselines are taken before the record and the copy are made, so the checks after the drain
  // show that the whole round trip gave everything back.
  int pages0 = atomic_read(&total_cow_pages);
  long dirty0 = global_page_state(NR_FILE_DIRTY);
  long live0 = host_pages_live();
  host_disk_record(disk_, true);

  struct if_chunk *ic = new_record(cs, 9);
  struct cow_chunk *cc = copy(cs, ic);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc, ic->cc);
  EXPECT_EQ(9u, cc->old_chunk);
  EXPECT_EQ(1u, cs->pos);
  EXPECT_EQ(0, cc->thread);  // no thread joined yet
  // One work item, one bio of 16 pages for the whole chunk, one device read.
  ASSERT_EQ(1u, count_list(&ic->fc_list_head));
  struct file_copy *fc = list_first_entry(&ic->fc_list_head, struct file_copy, fc_list);
  EXPECT_EQ(16, fc->bio->bi_vcnt);
  EXPECT_EQ(65536u, fc->bio->bi_size);
  EXPECT_EQ((loff_t)9 * 65536, fc->disk_start);
  std::vector<disk_op> reads = reads_of(disk_);
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(kSda1Start + 9 * 128, reads[0].sector);
  EXPECT_EQ(128u, reads[0].nr_sectors);
  EXPECT_EQ(pages0 + 16, atomic_read(&total_cow_pages));
  // One chunk raises the dirty count by 48, which is three for each of its 16 pages.
  EXPECT_EQ(dirty0 + 48, global_page_state(NR_FILE_DIRTY));
  EXPECT_EQ(2, atomic_read(&ic->count));  // the collection's and the thread's
  EXPECT_EQ(1u, fixture_queued(cs));

  // This drops the collection's reference and the drain drops the queued copy's. With both gone
  // the record can no longer be looked up, which the last check of the test relies on.
  finish_record(cs, ic, cc);
  std::vector<fixture_copy> copies = fixture_drain_copies(cs);
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ(9u, copies[0].old_chunk);
  EXPECT_EQ(1u, copies[0].rw);
  EXPECT_TRUE(copies[0].data == old);
  EXPECT_EQ(pages0, atomic_read(&total_cow_pages));
  EXPECT_EQ(dirty0, global_page_state(NR_FILE_DIRTY));
  EXPECT_EQ(live0, host_pages_live());
  EXPECT_EQ(0, atomic_read(&cs->fc_count));
  EXPECT_EQ(nullptr, get_and_inc_if(cs, 9));
}

TEST_F(CopyTest, CopyAtTheDeviceEndReadsOnlyTheDeviceYetQueuesTheWholeChunk) {
  struct cow_session *cs = fixture_make_session(kSda1);
  ASSERT_NE(cs, nullptr);
  // The device ends 100 sectors into chunk 255.
  cs->part.nr_sects = 255 * 128 + 100;
  // The whole chunk is filled on the raw disk, including the 28 sectors past the shortened device
  // end.
  std::vector<uint8_t> old = fill_chunk(disk_, 255, 2);
  host_disk_record(disk_, true);

  // Chunk 255 starts at sector 32640 and the device ends at 32740, leaving 100 sectors to read.
  // Chunk 256 starts at 32768, wholly past the end; such a chunk can be collected because the
  // chunk after a request's end is included.
  struct {
    sector_t chunk;
    uint32_t read_sectors;  // 0: no device read
  } const cases[] = {{255, 100}, {256, 0}};
  for (const auto &c : cases) {
    // Each case starts with an empty log, so the reads counted below belong to its own copy.
    host_disk_clear_ops(disk_);
    struct if_chunk *ic = new_record(cs, c.chunk);
    struct cow_chunk *cc = copy(cs, ic);
    ASSERT_NE(cc, nullptr) << c.chunk;
    std::vector<disk_op> reads = reads_of(disk_);
    if (c.read_sectors) {
      ASSERT_EQ(1u, reads.size()) << c.chunk;
      EXPECT_EQ(c.read_sectors, reads[0].nr_sectors);
    } else {
      EXPECT_TRUE(reads.empty()) << c.chunk;
    }
    finish_record(cs, ic, cc);
    std::vector<fixture_copy> copies = fixture_drain_copies(cs);
    ASSERT_EQ(1u, copies.size());
    ASSERT_EQ(65536u, copies[0].data.size()) << "chunk " << c.chunk << " goes to its slot in full";
    if (c.read_sectors) {
      // Only the first 51200 bytes come from the device and are compared. The other 14336 are
      // checked for being present, not for their content.
      EXPECT_TRUE(std::equal(old.begin(), old.begin() + 100 * 512, copies[0].data.begin()));
    }
  }
  EXPECT_FALSE(is_error(cs));
}

// Three sessions on the same partition copy the same chunk one after another with one shared tree.
// The read count is cumulative: 1 after the first copy, still 1 after the second, and 2 once a
// page is missing.
TEST_F(CopyTest, PageTreeServesASecondSessionAndAMissingPageMeansADeviceRead) {
  struct cow_session *a = fixture_make_session(kSda1);
  struct cow_session *b = fixture_make_session(kSda1);
  struct cow_session *c = fixture_make_session(kSda1);
  ASSERT_TRUE(a && b && c);
  std::vector<uint8_t> old = fill_chunk(disk_, 4, 3);
  struct rb_root tree = RB_ROOT;
  host_disk_record(disk_, true);

  struct if_chunk *ia = new_record(a, 4);
  struct cow_chunk *ca = copy(a, ia, &tree);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(1u, reads_of(disk_).size());
  // The tree is keyed by disk sector, not by a sector of the partition, with one node for every 8
  // sectors. The sixth page is thus found at offset 5 * 8 = 40.
  for (int i = 0; i < 16; i++)
    EXPECT_NE(nullptr, rb_search(&tree, kSda1Start + 4 * 128 + 8 * i)) << "page " << i;

  struct if_chunk *ib = new_record(b, 4);
  struct cow_chunk *cb = copy(b, ib, &tree);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(1u, reads_of(disk_).size()) << "the second copy is served from the tree";

  // Without the tree's sixth page the device is read again.
  struct rb_node *n;
  for (n = rb_first(&tree); n; n = rb_next(n))
    if (rb_entry(n, struct rb_cache, node)->n == kSda1Start + 4 * 128 + 40) break;
  ASSERT_NE(n, nullptr);
  // The node is embedded in its rb_cache, so it is unlinked first and the page pointer is read
  // from it before put_rb_cache() gives it up.
  rb_erase(n, &tree);
  __free_page(rb_entry(n, struct rb_cache, node)->p);
  put_rb_cache(rb_entry(n, struct rb_cache, node));
  struct if_chunk *ic = new_record(c, 4);
  struct cow_chunk *cc = copy(c, ic, &tree);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(2u, reads_of(disk_).size());

  // The tree goes while all three copies are still queued. Their pages must outlive it, which the
  // drains below check by comparing every byte.
  rb_free_node_and_page(&tree);
  EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
  finish_record(a, ia, ca);
  finish_record(b, ib, cb);
  finish_record(c, ic, cc);
  for (struct cow_session *s : {a, b, c}) {
    std::vector<fixture_copy> copies = fixture_drain_copies(s);
    ASSERT_EQ(1u, copies.size());
    EXPECT_TRUE(copies[0].data == old);
  }
}

// A disk that takes at most 32 KiB per bio makes two work items per chunk.
TEST_F(CopyTest, DeviceLimitsSplitTheCopyIntoSeveralWorkItems) {
  struct cow_session *cs = fixture_make_session(kSda1);
  ASSERT_NE(cs, nullptr);
  // 64 sectors are 32 KiB, so the 65536 bytes of a chunk need two bios of 8 pages each.
  blk_queue_max_hw_sectors(q_, 64);
  std::vector<uint8_t> old = fill_chunk(disk_, 6, 4);
  struct if_chunk *ic = new_record(cs, 6);
  struct cow_chunk *cc = copy(cs, ic);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(2u, count_list(&ic->fc_list_head));
  EXPECT_EQ(16, atomic_read(&total_cow_pages));
  finish_record(cs, ic, cc);
  std::vector<fixture_copy> copies = fixture_drain_copies(cs);
  ASSERT_EQ(2u, copies.size());
  // The two work items are joined in the order they were drained, so the comparison also checks
  // that the first half of the chunk is queued first.
  std::vector<uint8_t> joined = copies[0].data;
  joined.insert(joined.end(), copies[1].data.begin(), copies[1].data.end());
  EXPECT_TRUE(joined == old);
  EXPECT_EQ(0, atomic_read(&total_cow_pages));
}

// ---------------------------------------------------------------------------
// Failed copies
// ---------------------------------------------------------------------------

TEST_F(CopyTest, FailedCopyLogsInvalidatesAndReleasesEverything) {
  // One way to make a copy fail. `arm` sets it up, `message` is the log line for that cause, and
  // `reason` is the text the session must keep as its error; the two flags replace the block
  // device passed in instead of injecting a fault.
  struct failure {
    const char *what;
    std::function<void()> arm;
    const char *message;
    const char *reason;
    bool no_bdev = false;
    bool no_queue = false;
  };
  const sector_t chunk = 7;
  const sector_t at = kSda1Start + chunk * 128;
  const failure cases[] = {
      {"no cow_chunk", [] { fault_inject("kmalloc", 1); }, "kov: ERROR: Could not allocate cow chunk!",
       "OUT OF MEMORY"},
      {"no bio", [] { fault_inject("bio_alloc", 1, true); }, "kov: ERROR: Could not allocate copy bio!",
       "OUT OF MEMORY"},
      {"no second bio, a spare page in hand",
       [this] {
         // With the 32 KiB limit a chunk needs a second bio, so the failure of the second
         // allocation is actually reached. With one bio per chunk it would not be.
         blk_queue_max_hw_sectors(q_, 64);
         fault_inject("bio_alloc", 2, true);
       },
       "kov: ERROR: Could not allocate copy bio!", "OUT OF MEMORY"},
      {"no work item", [] { fault_inject("kmem_cache_alloc:qel_fc_cache", 1, true); },
       "kov: ERROR: Could not allocate file copy!", "OUT OF MEMORY"},
      {"no sixth page", [] { fault_inject("alloc_page", 6, true); },
       "kov: ERROR: failed to allocate page after 2 tries.  currently have 5 pages allocated.",
       "OUT OF MEMORY"},
      {"no block device", [] {}, "kov: ERROR: Can not copy chunk without block device!", "COPY CHUNK ERROR",
       true},
      {"no request queue", [] {}, "kov: ERROR: Can not copy chunk without request queue!", "COPY CHUNK ERROR",
       false, true},
      {"origin read error", [this, at] { host_disk_fail_range(disk_, at + 24, 8, true, false); },
       "kov: ERROR: Could not read chunk 7 from the device!", "COPY READ ERROR"},
  };
  for (const failure &c : cases) {
    SCOPED_TRACE(c.what);
    struct cow_session *cs = fixture_make_session(kSda1);
    ASSERT_NE(cs, nullptr);
    struct if_chunk *ic = new_record(cs, chunk);
    // Shallow copies of the disk and the block device are altered, so the missing queue is seen by
    // this call alone and the fixture's own disk keeps its queue.
    struct gendisk no_queue_disk = *disk_bdev_->bd_disk;
    no_queue_disk.queue = nullptr;
    struct block_device no_queue_bdev = *disk_bdev_;
    no_queue_bdev.bd_disk = &no_queue_disk;
    struct block_device *bdev = c.no_bdev ? nullptr : c.no_queue ? &no_queue_bdev : disk_bdev_;
    struct rb_root tree = RB_ROOT;
    // The counters are read after the session and its record exist, so what those two hold does
    // not show up as something the failed copy left behind.
    int pages0 = atomic_read(&total_cow_pages);
    long dirty0 = global_page_state(NR_FILE_DIRTY);
    long live0 = host_pages_live();
    long kmalloc0 = host_kmalloc_live();
    size_t mark = klog_mark();

    // Armed only now, so that the allocations for the session and the record cannot use up the
    // fault meant for the copy.
    c.arm();
    struct cow_chunk *cc = copy_chunk(cs, ic, bdev, disk_fn_, &tree, nullptr, nullptr);
    // Faults, the failing range and the bio limit are all reset before the checks, whichever of
    // them the case used, so nothing carries over into the next one.
    fault_clear_all();
    host_disk_clear_failures(disk_);
    blk_queue_max_hw_sectors(q_, 2048);

    EXPECT_EQ(nullptr, cc);
    EXPECT_EQ(1u, fixture_log_count(mark, c.message, 3));
    EXPECT_EQ(1u, fixture_log_count(mark, "kov: ERROR: could not copy chunk 7.", 3));
    EXPECT_TRUE(is_error(cs));
    EXPECT_EQ(c.reason, reason(cs));
    // Nothing queued, nothing held: pages, their dirty count, bios, work
    // items and the cow_chunk are all back.
    EXPECT_EQ(0u, fixture_queued(cs));
    EXPECT_EQ(nullptr, ic->cc);
    EXPECT_TRUE(list_empty(&ic->fc_list_head));
    EXPECT_TRUE(RB_EMPTY_ROOT(&tree)) << "no unread data is offered to other sessions";
    EXPECT_EQ(pages0, atomic_read(&total_cow_pages));
    EXPECT_EQ(dirty0, global_page_state(NR_FILE_DIRTY));
    EXPECT_EQ(live0, host_pages_live());
    EXPECT_EQ(kmalloc0, host_kmalloc_live());
    EXPECT_EQ(0, atomic_read(&cs->fc_count));
    // After a successful copy the count is 2. Here the queued copy's reference must be gone,
    // leaving the collection's for finish_record() to drop.
    EXPECT_EQ(1, atomic_read(&ic->count));
    finish_record(cs, ic, nullptr);
    // The failed session is stopped before the next case makes its own, so every case starts from
    // a session without an error.
    fixture_stop_session(cs);
  }
}

}  // namespace
