// Origin writes against the layout of the disk: requests of the whole disk
// that cross into a partition or over the border between two, sessions that
// share one request and its page tree, and the order of a write's decisions
// against copies that finish meanwhile and replica reads at the origin.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/sched.h"
#include "support/session_fixture.h"
#include "support/test_bio.h"
#include "support/test_util.h"

namespace {

size_t differing_bytes(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++) n += a[i] != b[i];
  return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

class OriginLayoutTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    // The whole disk carries its old contents: every chunk-sized piece a
    // pattern of its own.
    img_ = seeded_pattern(kSdaBytes, 501, zero_words::avoided);
    ASSERT_EQ(0, host_disk_write_raw(disk_, 0, img_.data(), img_.size()));
    sda_ = bdget(kSda);
    ASSERT_NE(sda_, nullptr);
  }
  void TearDown() override {
    if (sda_) bdput(sda_);
    SessionTest::TearDown();
  }
  struct cow_session *live_session(dev_t dev) {
    struct cow_session *cs = fixture_make_session(dev);
    EXPECT_NE(cs, nullptr);
    if (cs) {
      EXPECT_EQ(0, fixture_start_session(cs));
    }
    return cs;
  }
  // The old contents of a session's chunk (device-relative number).
  std::vector<uint8_t> old_chunk(struct cow_session *cs, sector_t chunk) const {
    uint64_t off = (cs->part.start_sect + chunk * 128) * 512;
    return std::vector<uint8_t>(img_.begin() + off, img_.begin() + off + COW_CHUNK_SIZE);
  }
  // A write of the whole disk at an absolute sector.
  int write_disk(sector_t sector, size_t len, uint64_t seed) {
    std::vector<uint8_t> data = seeded_pattern(len, seed, zero_words::avoided);
    test_bio tb(sda_, sector, len, true, data.data());
    return tb.run();
  }
  // What the session's copies hold, by chunk; a chunk copied twice fails.
  std::map<sector_t, std::vector<uint8_t>> copies_of(struct cow_session *cs) {
    std::map<sector_t, std::vector<uint8_t>> out;
    for (const fixture_copy &c : fixture_drain_copies(cs)) {
      EXPECT_EQ(1u, c.rw);
      EXPECT_TRUE(out.emplace(c.old_chunk, c.data).second) << "chunk " << c.old_chunk << " copied twice";
    }
    return out;
  }

  std::vector<uint8_t> img_;
  struct block_device *sda_ = nullptr;
};

// ---------------------------------------------------------------------------
// Requests of the whole disk that cross a partition's border
// ---------------------------------------------------------------------------

TEST_F(OriginLayoutTest, AWholeDiskWritePreservesEveryChunkItTouchesInEverySessionItTouches) {
  struct {
    const char *what;
    dev_t dev;
    sector_t sector;  // absolute
    size_t len;
    std::set<sector_t> chunks;  // copies within the session's device
  } const cases[] = {
      {"64 KiB starting 64 sectors before sda1", kSda1, kSda1Start - 64, 65536, {0}},
      {"ending where sda1 begins", kSda1, kSda1Start - 128, 65536, {}},
      {"one sector into sda1", kSda1, kSda1Start - 127, 65536, {0}},
      {"over sda1's first three chunks", kSda1, kSda1Start - 8, 3 * 65536, {0, 1, 2}},
      {"from sda1 over sda2's border", kSda2, kSda2Start - 64, 65536, {0}},
      {"from sda1 over sda2's first two chunks", kSda2, kSda2Start - 8, 2 * 65536, {0, 1}},
      {"from sda1's last chunk into sda2", kSda1, kSda2Start - 64, 65536, {255}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct cow_session *cs = live_session(c.dev);
    ASSERT_NE(cs, nullptr);
    ASSERT_EQ(0, write_disk(c.sector, c.len, 7));
    EXPECT_FALSE(is_error(cs)) << cs->errorMsg;

    std::map<sector_t, std::vector<uint8_t>> copies = copies_of(cs);
    std::set<sector_t> inside;
    for (const auto &[chunk, data] : copies) {
      if (chunk * 128 >= cs->part.nr_sects) continue;  // the chunk after the end
      inside.insert(chunk);
      EXPECT_EQ(0u, differing_bytes(old_chunk(cs, chunk), data)) << "chunk " << chunk;
    }
    EXPECT_EQ(c.chunks, inside);
    fixture_stop_session(cs);
    // The next case starts from the old contents again.
    ASSERT_EQ(0, host_disk_write_raw(disk_, 0, img_.data(), img_.size()));
  }
}

// ---------------------------------------------------------------------------
// Sessions sharing one request: the page tree
// ---------------------------------------------------------------------------

// sda1 is a whole number of chunks, so a write at sda2's start also covers
// the chunk just past sda1's end, whose copy reads nothing. The session
// listed second copies the same sectors and must get them from the disk.
TEST_F(OriginLayoutTest, PagesAPartitionDidNotReadNeverServeTheNextSessionsCopy) {
  struct {
    const char *what;
    dev_t second;
    sector_t sector;  // absolute
    size_t len;
  } const cases[] = {
      {"sda2 session, write across the border", kSda2, kSda2Start - 4, 4096},
      {"sda2 session, write at sda2's first sector", kSda2, kSda2Start, 4096},
      {"whole-disk session, write across the border", kSda, kSda2Start - 4, 4096},
      {"whole-disk session, write at sda2's first sector", kSda, kSda2Start, 4096},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct cow_session *first = live_session(kSda1);
    ASSERT_NE(first, nullptr);
    struct cow_session *second = live_session(c.second);
    ASSERT_NE(second, nullptr);

    ASSERT_EQ(0, write_disk(c.sector, c.len, 9));
    EXPECT_FALSE(is_error(first)) << first->errorMsg;
    EXPECT_FALSE(is_error(second)) << second->errorMsg;

    std::map<sector_t, std::vector<uint8_t>> copies = copies_of(second);
    sector_t border = (kSda2Start - second->part.start_sect) / 128;
    EXPECT_TRUE(copies.count(border)) << "no copy of the chunk at sda2's start";
    for (const auto &[chunk, data] : copies)
      EXPECT_EQ(0u, differing_bytes(old_chunk(second, chunk), data)) << "chunk " << chunk;
    copies_of(first);

    fixture_stop_session(second);
    fixture_stop_session(first);
    ASSERT_EQ(0, host_disk_write_raw(disk_, 0, img_.data(), img_.size()));
  }
}

// ---------------------------------------------------------------------------
// A copy that finishes while a write examines its chunk
// ---------------------------------------------------------------------------

// The spinlock depth of another task, read without synchronisation on
// purpose: it only tells the test that the task has reached a spinlock.
__attribute__((no_sanitize("thread"))) int spin_depth(struct task_struct *t) {
  return __atomic_load_n(&t->atomic_depth, __ATOMIC_RELAXED);
}

// The test holds the session's if_lock while a second writer collects the
// chunk, and finishes the first writer's copy there: the copy enters the
// chunk table and its in-flight record goes, all while the writer is held at
// the lock. The writer must find the chunk preserved, not copy it again.
TEST_F(OriginLayoutTest, AChunkWhoseCopyFinishesDuringTheCollectionIsNotCopiedAgain) {
  struct cow_session *cs = fixture_make_session(kSda1);
  ASSERT_NE(cs, nullptr);
  constexpr sector_t kChunk = 5;

  // The first writer's record, its copy made but not yet entered.
  struct if_chunk *ic = alloc_if_chunk(kChunk);
  ASSERT_NE(ic, nullptr);
  ic->created = 1;
  add_and_inc_if(cs, ic);
  struct cow_chunk *cc = alloc_cow_chunk();
  ASSERT_NE(cc, nullptr);
  cc->old_chunk = kChunk;

  unsigned long if_flags;
  spin_lock_irqsave(&cs->if_lock, if_flags);

  std::atomic<struct task_struct *> writer_task{nullptr};
  std::atomic<bool> collecting{false};
  LIST_HEAD(entries);
  int n = -1;
  std::thread writer([&] {
    writer_task = current;
    test_bio tb(sda_, kSda1Start + kChunk * 128 + 8, 4096, true);
    down(&session_work_lock);
    collecting = true;
    n = get_affected_chunks(cs, tb.b, &entries);
    up(&session_work_lock);
  });

  // This thread holds a spinlock and must not sleep.
  bool at_lock = spin_until([&] { return collecting && spin_depth(writer_task) > 0; });
  if (at_lock) {
    // The copy lands in the chunk table, then the I/O thread drops the last
    // reference of the record, which leaves the table with it.
    unsigned long flags;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    add_cow_chunk(&cs->chunk_table, cc);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    atomic_dec(&ic->count);
    list_del_init(&ic->list);
  }
  spin_unlock_irqrestore(&cs->if_lock, if_flags);
  writer.join();
  ASSERT_TRUE(at_lock) << "the writer never reached the chunk's lookups";
  up(&ic->real_lock);
  up(&ic->virt_lock);
  free_if_chunk(ic);

  EXPECT_EQ(0, n) << "a preserved chunk without a read gate needs no entry";
  struct if_chunk *again = get_and_inc_if(cs, kChunk);
  EXPECT_EQ(nullptr, again) << "a second record for the chunk";
  if (again) put_and_dec_if(cs, again);
  struct chunk_list *cl, *tmp;
  list_for_each_entry_safe(cl, tmp, &entries, list) {
    EXPECT_EQ(0, cl->new_ic) << "chunk " << cl->chunk << " copied a second time";
    if (cl->new_ic) {
      up(&cl->ic->real_lock);
      up(&cl->ic->virt_lock);
    }
    if (cl->ic) put_and_dec_if(cs, cl->ic);
    if (cl->rbwl) pass_read_gate(cs, cl->rbwl);
    list_del(&cl->list);
    put_chunk_list(cl);
  }
  fixture_stop_session(cs);
}

// ---------------------------------------------------------------------------
// Read gates of preserved chunks
// ---------------------------------------------------------------------------

// A replica read of an untouched chunk is at the origin (its gate shut). A
// first write copies the chunk and waits at the gate; the copy is written and
// its record goes. A second write now finds the chunk preserved, and must
// still wait for the read: the disk keeps the old data until the read is over.
TEST_F(OriginLayoutTest, AWriteToAPreservedChunkWaitsForTheReplicaReadsOfItsOldData) {
  struct cow_session *cs = live_session(kSda1);
  ASSERT_NE(cs, nullptr);
  struct block_device *sda1 = bdget(kSda1);
  ASSERT_NE(sda1, nullptr);
  constexpr sector_t kChunk = 3;
  const std::vector<uint8_t> before = old_chunk(cs, kChunk);

  down(&session_work_lock);
  struct rb_wl *gate = register_read_gate(cs, kChunk);
  up(&session_work_lock);
  ASSERT_NE(gate, nullptr);
  auto on_disk = [&] {
    std::vector<uint8_t> v(COW_CHUNK_SIZE);
    EXPECT_EQ(0, host_disk_read_raw(disk_, kSda1Start + kChunk * 128, v.data(), v.size()));
    return v;
  };

  std::vector<uint8_t> d1 = seeded_pattern(4096, 11, zero_words::avoided);
  std::vector<uint8_t> d2 = seeded_pattern(4096, 12, zero_words::avoided);
  std::atomic<bool> w1_done{false}, w2_done{false};
  bool read_over = false;
  std::thread w1, w2;
  // Whatever fails below, the read ends and the writers are joined.
  struct at_exit {
    std::function<void()> fn;
    ~at_exit() { fn(); }
  } finish{[&] {
    if (!read_over) complete_read_gate(cs, gate);
    if (w1.joinable()) w1.join();
    if (w2.joinable()) w2.join();
  }};
  w1 = std::thread([&] {
    test_bio tb(sda1, kChunk * 128, 4096, true, d1.data());
    EXPECT_EQ(0, tb.run());
    w1_done = true;
  });
  ASSERT_TRUE(eventually([&] { return fixture_queued(cs) == 1; })) << "the first write's copy";
  std::vector<fixture_copy> copies = fixture_drain_copies(cs);
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ(0u, differing_bytes(before, copies[0].data));
  ASSERT_TRUE(eventually([&] {
    struct if_chunk *ic = get_and_inc_if(cs, kChunk);
    if (ic) put_and_dec_if(cs, ic);
    return !ic;
  })) << "the copy's record never went";
  EXPECT_FALSE(w1_done) << "the first write passed a shut gate";

  w2 = std::thread([&] {
    test_bio tb(sda1, kChunk * 128 + 16, 4096, true, d2.data());
    EXPECT_EQ(0, tb.run());
    w2_done = true;
  });
  // Either the second write attaches to the gate or it goes on to the disk.
  ASSERT_TRUE(eventually([&] { return fixture_gate_writes(cs, gate) == 2 || w2_done; }));
  EXPECT_FALSE(w2_done) << "the second write reached the disk before the replica read";
  EXPECT_EQ(2u, fixture_gate_writes(cs, gate));
  EXPECT_EQ(0u, differing_bytes(before, on_disk())) << "the replica read would see new data";

  complete_read_gate(cs, gate);  // the replica read ends
  read_over = true;
  ASSERT_TRUE(eventually([&] { return w1_done && w2_done; })) << "writes held after the read ended";
  w1.join();
  w2.join();
  std::vector<uint8_t> after = on_disk();
  EXPECT_EQ(0, memcmp(after.data(), d1.data(), 4096));
  EXPECT_EQ(0, memcmp(after.data() + 16 * 512, d2.data(), 4096));
  {
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locks));
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locked));
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
  }
  EXPECT_TRUE(copies_of(cs).empty()) << "the preserved chunk was copied again";
  bdput(sda1);
  fixture_stop_session(cs);
}

}  // namespace
