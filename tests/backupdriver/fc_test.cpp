// Backing-file layout: which thread and slot a chunk gets, where its bytes
// land in that thread's file, and the copy between a request and a copy that
// is still in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backupdriver/cow.h"

namespace {

// Just the parts of a session that the layout code touches: geometry, the
// position counter and 64 empty thread queues.
struct layout_session {
  cow_session cs{};
  io_thread_info ti{};
  io_thread queues[COW_IO_THREADS]{};

  explicit layout_session(int threads_joined) {
    cs.chunk_size = COW_CHUNK_SIZE;
    cs.chunk_mask = COW_CHUNK_MASK;
    cs.chunk_shift = COW_CHUNK_SHIFT;
    cs.sector_shift = COW_SECTOR_SHIFT;
    spin_lock_init(&cs.pos_lock);
    spin_lock_init(&ti.io_threads_lock);
    for (int i = 0; i < COW_IO_THREADS; i++) {
      INIT_LIST_HEAD(&queues[i].io_list);
      init_waitqueue_head(&queues[i].io_wait);
      ti.io_threads[i] = &queues[i];
    }
    atomic_set(&ti.io_threads_started, threads_joined);
    cs.thread_info = &ti;
  }
};

// An in-flight record carrying a fresh cow_chunk for `chunk`.
struct queued_chunk {
  cow_chunk cc{};
  if_chunk ic{};
  explicit queued_chunk(sector_t chunk, int anon = 0) {
    cc.thread = -1;
    cc.old_chunk = chunk;
    ic.chunk = chunk;
    ic.cc = &cc;
    ic.anon = anon;
    INIT_LIST_HEAD(&ic.fc_list_head);
    INIT_LIST_HEAD(&ic.submit_list);
  }
};

// A bio of `pages` whole pages at `sector`, each page filled with `fill(i)`.
struct page_bio {
  bio *b = nullptr;
  std::vector<page *> pages;
  page_bio(sector_t sector, int pages_n, unsigned char (*fill)(int)) {
    b = bio_alloc(GFP_KERNEL, (unsigned)pages_n);
    b->bi_sector = sector;
    for (int i = 0; i < pages_n; i++) {
      page *p = alloc_page(GFP_KERNEL);
      for (int j = 0; j < (int)PAGE_SIZE; j++)
        ((unsigned char *)page_address(p))[j] = fill(i * (int)PAGE_SIZE + j);
      EXPECT_EQ((int)PAGE_SIZE, bio_add_page(b, p, PAGE_SIZE, 0));
      pages.push_back(p);
    }
  }
  ~page_bio() {
    for (page *p : pages) __free_page(p);
    bio_put(b);
  }
  unsigned char *data(int i) { return (unsigned char *)page_address(pages[i]); }
};

unsigned char by_offset(int off) { return (unsigned char)(off * 7 + 1); }
unsigned char zero(int) { return 0; }

TEST(FcLayout, ModTakesA32BitDivisorAndZeroForNoDivisor) {
  struct {
    u64 x, y, want;
  } const cases[] = {
      {7, 3, 1}, {8, 3, 2}, {9, 3, 0}, {9, 0, 0}, {10, (1ULL << 32) + 3, 1}, {10, 1ULL << 32, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, mod(c.x, c.y)) << c.x << " mod " << c.y;
}

TEST(FcLayout, ChunksSpreadOverJoinedThreadsWithPerThreadSlots) {
  layout_session s(3);
  struct {
    sector_t chunk;
    int thread;
    sector_t slot;
  } const cases[] = {
      {7, 1, 0}, {8, 2, 0}, {9, 0, 0}, {10, 1, 1}, {13, 1, 2}, {12, 0, 1},
  };
  std::vector<std::unique_ptr<queued_chunk>> qs;
  for (const auto &c : cases) {
    qs.push_back(std::make_unique<queued_chunk>(c.chunk));
    submit_ic_file_io(&qs.back()->ic, &s.cs);
    EXPECT_EQ(c.thread, qs.back()->cc.thread) << "chunk " << c.chunk;
    EXPECT_EQ(c.slot, qs.back()->cc.new_chunk) << "chunk " << c.chunk;
  }
  EXPECT_EQ(3, atomic_read(&s.queues[1].pending_io));
  EXPECT_EQ(2, atomic_read(&s.queues[0].pending_io));
  EXPECT_EQ(0, atomic_read(&s.queues[1].pending_anon_io));
  // Thread 1's queue holds its records in the order they were queued.
  std::vector<sector_t> order;
  if_chunk *ic;
  list_for_each_entry(ic, &s.queues[1].io_list, submit_list) order.push_back(ic->chunk);
  EXPECT_EQ((std::vector<sector_t>{7, 10, 13}), order);
  EXPECT_EQ(3u, s.queues[1].thread_pos);

  // Chunk 7 is thread 1's first chunk: bytes 0 to 65535 of its file.
  file_copy fc{};
  page_bio pb(7 * 128, 1, zero);
  init_fc(&fc, &qs[0]->cc, pb.b, COW_CHUNK_SIZE, 0, COW_SECTOR_SHIFT, nullptr, 1);
  calc_fc_file_start(&fc, COW_CHUNK_SIZE);
  EXPECT_EQ(0, fc.file_start);
}

TEST(FcLayout, BeforeAnyThreadJoinsChunksQueueOnThreadZeroInOrder) {
  layout_session s(0);
  queued_chunk a(41), b(5), c(900);
  for (queued_chunk *q : {&a, &b, &c}) submit_ic_file_io(&q->ic, &s.cs);
  EXPECT_EQ(0, a.cc.thread);
  EXPECT_EQ(0, c.cc.thread);
  EXPECT_EQ(0u, a.cc.new_chunk);
  EXPECT_EQ(1u, b.cc.new_chunk);
  EXPECT_EQ(2u, c.cc.new_chunk);
  EXPECT_EQ(3, atomic_read(&s.queues[0].pending_io));
}

TEST(FcLayout, ARecordOfAnAssignedChunkKeepsItsThreadAndSlot) {
  layout_session s(2);
  queued_chunk first(3);
  submit_ic_file_io(&first.ic, &s.cs);
  ASSERT_EQ(1, first.cc.thread);
  atomic_set(&s.ti.io_threads_started, 5);  // more threads joined since

  // The snapshot path's anonymous record for the same preserved chunk.
  if_chunk anon{};
  anon.cc = &first.cc;
  anon.anon = 1;
  INIT_LIST_HEAD(&anon.submit_list);
  INIT_LIST_HEAD(&anon.fc_list_head);
  submit_ic_file_io(&anon, &s.cs);
  EXPECT_EQ(1, first.cc.thread);
  EXPECT_EQ(0u, first.cc.new_chunk);
  EXPECT_EQ(1u, s.queues[1].thread_pos);
  EXPECT_EQ(1, atomic_read(&s.queues[1].pending_io));
  EXPECT_EQ(1, atomic_read(&s.queues[1].pending_anon_io));
}

TEST(FcLayout, FileStartIsSlotPlusOffsetWithinTheChunk) {
  // A partition at disk sector 2048; the bio starts 8 sectors into chunk 5,
  // whose copy is in slot 2.
  const sector_t part_start = 2048;
  cow_chunk cc{};
  cc.old_chunk = 5;
  cc.new_chunk = 2;
  page_bio pb(part_start + 5 * 128 + 8, 1, zero);
  file_copy fc{};
  init_fc(&fc, &cc, pb.b, COW_CHUNK_SIZE, part_start, COW_SECTOR_SHIFT, nullptr, 1);
  EXPECT_EQ(5 * 65536 + 4096, fc.disk_start);
  EXPECT_FALSE(completion_done(&fc.event));
  calc_fc_file_start(&fc, COW_CHUNK_SIZE);
  EXPECT_EQ(135168, fc.file_start);
}

TEST(FcLayout, SetChunkPosCountsEveryChunkWhateverItsSlot) {
  layout_session s(4);
  cow_chunk ccs[10]{};
  for (int i = 0; i < 10; i++) set_chunk_pos(&s.cs, &ccs[i], (sector_t)(100 + 3 * i));
  EXPECT_EQ(10u, s.cs.pos);
  EXPECT_EQ(127u, ccs[9].old_chunk);
}

TEST(FcWorkItem, AddPageReportsBytesAndEndioCallsEndOnlyWhenSet) {
  bio *b = bio_alloc(GFP_KERNEL, 2);
  cow_chunk cc{};
  file_copy fc{};
  init_fc(&fc, &cc, b, COW_CHUNK_SIZE, 0, COW_SECTOR_SHIFT, nullptr, 1);
  page *p[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  EXPECT_EQ(4096, fc_add_page(&fc, p[0]));
  EXPECT_EQ(4096, fc_add_page(&fc, p[1]));
  EXPECT_EQ(8192u, fc.size);
  EXPECT_EQ(0, fc_add_page(&fc, p[2]));  // two slots only
  EXPECT_EQ(8192u, fc.size);

  fc_endio(&fc, -5);  // no end_io: nothing happens
  static int seen_err;
  static file_copy *seen_fc;
  seen_err = 1;
  seen_fc = nullptr;
  fc.end_io = [](file_copy *f, int err) {
    seen_fc = f;
    seen_err = err;
  };
  fc_endio(&fc, -5);
  EXPECT_EQ(&fc, seen_fc);
  EXPECT_EQ(-5, seen_err);
  for (page *pg : p) __free_page(pg);
  bio_put(b);
}

// The request page starts 2048 bytes into the copy's first page: its first
// half comes from that page, its second half from the next one.
TEST(FcInMemoryCopy, RequestPageStraddlingTwoCopyPages) {
  const sector_t part_start = 64;
  cow_chunk cc{};
  cc.old_chunk = 3;
  queued_chunk q(3);
  page_bio copy(part_start + 3 * 128, 16, by_offset);
  file_copy fc{};
  init_fc(&fc, &cc, copy.b, COW_CHUNK_SIZE, part_start, COW_SECTOR_SHIFT, nullptr, 1);
  list_add_tail(&fc.fc_list, &q.ic.fc_list_head);

  layout_session s(1);
  // Replica requests carry device-relative sectors: chunk 3 plus 2048 bytes.
  page_bio req(3 * 128 + 4, 1, zero);
  EXPECT_EQ(4096u, io_on_if_chunk(&s.cs, &q.ic, &cc, req.b, 0));
  for (int j = 0; j < 4096; j++) ASSERT_EQ(by_offset(2048 + j), req.data(0)[j]) << "byte " << j;

  // And the other way: the request's bytes land at the same places.
  memset(req.data(0), 0xab, 4096);
  EXPECT_EQ(4096u, io_on_if_chunk(&s.cs, &q.ic, &cc, req.b, 1));
  EXPECT_EQ(by_offset(2047), copy.data(0)[2047]);
  EXPECT_EQ(0xab, copy.data(0)[2048]);
  EXPECT_EQ(0xab, copy.data(1)[2047]);
  EXPECT_EQ(by_offset(4096 + 2048), copy.data(1)[2048]);

  // A request outside the copy touches nothing.
  page_bio away(4 * 128, 1, zero);
  EXPECT_EQ(0u, io_on_if_chunk(&s.cs, &q.ic, &cc, away.b, 0));
}

}  // namespace
