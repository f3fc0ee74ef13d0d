// Chunk geometry, the chunk tables and the reference counting of in-flight
// records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/faults.h"

namespace {

// Tests the chunk arithmetic, the hash tables of chunk records and the counted in-flight records
// on bare structures, with no running session. A table owns the records added to it, so releasing
// it frees them, and the fixtures compare live allocation counts from before and after to catch a
// leak. An in-flight record starts with its creator's reference, each successful lookup adds one,
// and the put that drops the last one unlinks and frees it.
TEST(ChunkGeometry, PowersOfTwoAndSectorToChunk) {
  struct {
    u32 n, expected;
  } const powers[] = {{131072, 131072}, {131071, 65536}, {1, 1}, {0, 0}, {3, 2}, {0xffffffffu, 0x80000000u}};
  for (const auto &c : powers) EXPECT_EQ(down_to_power_of_2(c.n), c.expected) << c.n;

  struct {
    // A chunk is 128 sectors, as 128 * 512 = 65536 bytes, so sector 127 is the last of chunk 0 and
    // 128 the first of chunk 1. The last case, 2^40 / 128 = 2^33 plus 129 / 128 = 1, needs a
    // result wider than 32 bits.
    sector_t sector, chunk;
  } const chunks[] = {{0, 0}, {1, 0}, {127, 0}, {128, 1}, {255, 1}, {256, 2}, {(1ull << 40) + 129, (1ull << 33) + 1}};
  for (const auto &c : chunks) EXPECT_EQ(get_chunk(9, 65535, 16, c.sector), c.chunk) << c.sector;
}

// A bare table of the session's size, released by each test.
class ChunkTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // Taken before the table is allocated, so the comparison in TearDown covers the table as well
    // as its records.
    kmem_ = host_kmalloc_live();
    vmem_ = host_vmalloc_live();
    ASSERT_EQ(init_chunk_table(&ct_, COW_CHUNK_TABLE_BUCKETS), 0);
  }
  void TearDown() override {
    put_cow_chunk_table(&ct_);
    EXPECT_EQ(host_kmalloc_live(), kmem_);
    EXPECT_EQ(host_vmalloc_live(), vmem_);
  }
  struct chunk_table ct_ = {};
  long kmem_ = 0, vmem_ = 0;
};

TEST_F(ChunkTableTest, KeysOfOneBucketAreFoundEachByItsOwnKey) {
  EXPECT_EQ(ct_.hash_mask, COW_CHUNK_TABLE_BUCKETS - 1);
  // Keys 131072 apart share a bucket, so the lookups below have to compare the whole key and not
  // just the hash.
  EXPECT_EQ(chunk_hash(&ct_, 5), chunk_hash(&ct_, 5 + 131072));
  struct cow_chunk *a = alloc_cow_chunk(), *b = alloc_cow_chunk();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->thread, -1);
  a->old_chunk = 5;
  b->old_chunk = 5 + 131072;
  add_cow_chunk(&ct_, a);
  add_cow_chunk(&ct_, b);
  EXPECT_EQ(get_cow_chunk(&ct_, 5), a);
  EXPECT_EQ(get_cow_chunk(&ct_, 5 + 131072), b);
  EXPECT_EQ(get_cow_chunk(&ct_, 6), nullptr);
  // The newest record of a key is found first.
  struct cow_chunk *newer = alloc_cow_chunk();
  newer->old_chunk = 5;
  add_cow_chunk(&ct_, newer);
  EXPECT_EQ(get_cow_chunk(&ct_, 5), newer);
  EXPECT_EQ(get_cow_chunk(nullptr, 5), nullptr);
}

TEST_F(ChunkTableTest, ReleaseFreesEveryRecordAndIsHarmlessTwice) {
  for (sector_t c = 0; c < 1000; c += 7) {
    struct cow_chunk *cc = alloc_cow_chunk();
    cc->old_chunk = c * 131072 + c;  // many chains, several deep
    add_cow_chunk(&ct_, cc);
  }
  put_cow_chunk_table(&ct_);
  EXPECT_EQ(ct_.table, nullptr);
  EXPECT_EQ(get_cow_chunk(&ct_, 0), nullptr);
  // The first release left the table pointer null, which makes this call, and the one in TearDown,
  // do nothing.
  put_cow_chunk_table(&ct_);
  EXPECT_EQ(host_kmalloc_live(), kmem_);
  EXPECT_EQ(host_vmalloc_live(), vmem_);

  // The in-flight table releases its records the same way.
  struct chunk_table it = {};
  ASSERT_EQ(init_chunk_table(&it, 1024), 0);
  // Adds 1000 records with the keys 0, 3, ... 2997, so 2997 is the last one present and 2998 was
  // never added.
  for (sector_t c = 0; c < 3000; c += 3) add_if_chunk(&it, alloc_if_chunk(c));
  EXPECT_NE(get_if_chunk(&it, 2997), nullptr);
  EXPECT_EQ(get_if_chunk(&it, 2998), nullptr);
  put_cow_if_table(&it);
  put_cow_if_table(&it);
  EXPECT_EQ(it.table, nullptr);
}

TEST(ChunkTableInit, WithoutMemoryLeavesNoTable) {
  long vmem = host_vmalloc_live();
  struct chunk_table ct = {};
  // Fails the next vmalloc. Init then returns -12 (ENOMEM) with a null table, which the lookup and
  // both release functions have to accept.
  fault_inject("vmalloc", 1);
  EXPECT_EQ(init_chunk_table(&ct, COW_CHUNK_TABLE_BUCKETS), -12);
  EXPECT_EQ(ct.table, nullptr);
  EXPECT_EQ(get_cow_chunk(&ct, 1), nullptr);
  put_cow_chunk_table(&ct);
  put_cow_if_table(&ct);
  EXPECT_EQ(host_vmalloc_live(), vmem);
}

// The in-flight counting needs only the session's if_lock and if_table.
class InFlightTest : public testing::Test {
 protected:
  void SetUp() override {
    kmem_ = host_kmalloc_live();
    cs_ = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
    spin_lock_init(&cs_->if_lock);
    ASSERT_EQ(init_chunk_table(&cs_->if_table, COW_CHUNK_TABLE_BUCKETS), 0);
  }
  void TearDown() override {
    // The table is embedded in the session, so its records go before the session's memory does.
    put_cow_if_table(&cs_->if_table);
    kfree(cs_);
    EXPECT_EQ(host_kmalloc_live(), kmem_);
  }
  struct cow_session *cs_ = nullptr;
  long kmem_ = 0;
};

TEST_F(InFlightTest, LastReferenceTakesTheRecordOutOfTheTable) {
  struct if_chunk *ic = alloc_if_chunk(9);
  ASSERT_NE(ic, nullptr);
  // Both gates start closed.
  EXPECT_EQ(down_trylock(&ic->real_lock), 1);
  EXPECT_EQ(down_trylock(&ic->virt_lock), 1);
  ic->created = 1;
  add_and_inc_if(cs_, ic);
  EXPECT_EQ(atomic_read(&ic->count), 1);
  EXPECT_EQ(get_and_inc_if(cs_, 9), ic);
  EXPECT_EQ(atomic_read(&ic->count), 2);
  // Same bucket as 9 but another key: no match, and no reference taken.
  EXPECT_EQ(get_and_inc_if(cs_, 9 + 131072), nullptr);
  // The count goes 2, 1, 2, 1, 0 from the lookup above to the last put, so the record must still
  // be found after this first put.
  put_and_dec_if(cs_, ic);
  EXPECT_EQ(get_and_inc_if(cs_, 9), ic);
  put_and_dec_if(cs_, ic);
  put_and_dec_if(cs_, ic);  // the last: unlinked and freed
  EXPECT_EQ(get_and_inc_if(cs_, 9), nullptr);
}

TEST_F(InFlightTest, AnonymousRecordIsFreedWithoutTouchingTheTable) {
  struct if_chunk *listed = alloc_if_chunk(12);
  add_and_inc_if(cs_, listed);
  struct cow_chunk *cc = alloc_cow_chunk();
  cc->old_chunk = 12;
  // Describes chunk 12 too, but is never added to the table, so the lookup below must still return
  // the listed record.
  struct if_chunk *anon = alloc_anon_if_chunk(cc);
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(anon->anon, 1);
  EXPECT_EQ(anon->cc, cc);
  EXPECT_EQ(atomic_read(&anon->count), 1);
  // Its gates are open.
  EXPECT_EQ(down_trylock(&anon->real_lock), 0);
  EXPECT_EQ(down_trylock(&anon->virt_lock), 0);
  put_and_dec_if(cs_, anon);
  EXPECT_EQ(get_and_inc_if(cs_, 12), listed);
  // Two puts: one for the lookup just above, one for the creator's reference.
  put_and_dec_if(cs_, listed);
  put_and_dec_if(cs_, listed);
  EXPECT_EQ(get_and_inc_if(cs_, 12), nullptr);
  // The anonymous record only pointed at cc; its last put did not free it.
  free_cow_chunk(cc);
}

// Lookups racing the last put: a record found is never one being freed.
TEST_F(InFlightTest, LookupsRacingTheLastPutNeverSeeAFreedRecord) {
  for (int round = 0; round < 200; round++) {
    struct if_chunk *ic = alloc_if_chunk(77);
    add_and_inc_if(cs_, ic);
    std::atomic<bool> go{false};
    std::vector<std::thread> t;
    for (int i = 0; i < 3; i++) {
      t.emplace_back([&] {
        // Spinning until go is set lets the lookups overlap the creator's put.
        while (!go.load()) {
        }
        for (int k = 0; k < 50; k++) {
          struct if_chunk *found = get_and_inc_if(cs_, 77);
          // Nothing adds chunk 77 again within a round, so one miss means the record is gone for
          // good.
          if (!found) break;
          EXPECT_EQ(found->chunk, 77u);
          put_and_dec_if(cs_, found);
        }
      });
    }
    go = true;
    // If a reader holds a reference at this moment, that reader's put is the one that frees the
    // record.
    put_and_dec_if(cs_, ic);  // the creator's reference
    for (auto &th : t) th.join();
    EXPECT_EQ(get_and_inc_if(cs_, 77), nullptr);
  }
}

}  // namespace
