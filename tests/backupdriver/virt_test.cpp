// The snapshot request path: replica reads and writes of a live session,
// served by the state of each chunk (untouched, in flight, preserved), and
// of a failed one.
#include "agent_fixture.h"
#include "host/faults.h"

using namespace std::chrono_literals;

extern void (*virt_unplug_hook)(struct cow_session *cs, struct list_head *items);

namespace {

class VirtTest : public AgentTest {
 protected:
  // Preserves `chunk`: the origin is written (generation 1) and the copy of
  // its old contents reaches the backing file of the session's one thread.
  void preserve(sector_t chunk) {
    uint64_t before = backing_size(0);
    write_origin(chunk * kChunk, 4096, 1);
    ASSERT_TRUE(eventually([&] { return backing_size(0) == before + kChunk; }));
    ASSERT_TRUE(eventually([&] { return atomic_read(&queue(0)->pending_io) == 0; }));
  }

  // A bio of `pages` whole pages on the replica, ended into `status`.
  struct direct_bio {
    struct bio *bio = nullptr;
    std::vector<struct page *> pages;
    std::atomic<int> status{1};
    ~direct_bio() {
      for (struct page *p : pages) __free_page(p);
      if (bio) bio_put(bio);
    }
  };
  static void direct_end(struct bio *bio, int err) { ((direct_bio *)bio->bi_private)->status = err; }
  std::unique_ptr<direct_bio> make_bio(uint64_t off, int pages, bool write) {
    auto d = std::make_unique<direct_bio>();
    d->bio = bio_alloc(GFP_KERNEL, pages);
    d->bio->bi_bdev = replica_bdev_;
    d->bio->bi_sector = off / 512;
    d->bio->bi_rw = write ? WRITE : READ;
    d->bio->bi_end_io = direct_end;
    d->bio->bi_private = d.get();
    for (int i = 0; i < pages; i++) {
      struct page *p = alloc_page(GFP_KERNEL);
      memset(page_address(p), 0x5a, PAGE_SIZE);
      d->pages.push_back(p);
      // Filled by hand: the replica's queue takes one page per bio.
      d->bio->bi_io_vec[i] = {p, PAGE_SIZE, 0};
      d->bio->bi_vcnt++;
      d->bio->bi_size += PAGE_SIZE;
    }
    return d;
  }
  std::vector<uint8_t> bio_data(direct_bio *d) {
    std::vector<uint8_t> out;
    for (struct page *p : d->pages)
      out.insert(out.end(), (uint8_t *)page_address(p), (uint8_t *)page_address(p) + PAGE_SIZE);
    return out;
  }
  void open_replica_bdev() {
    replica_bdev_ = bdget(MKDEV(CLONE_MAJOR, kSessionId));
    ASSERT_NE(replica_bdev_, nullptr);
  }
  void TearDown() override {
    if (replica_bdev_) bdput(replica_bdev_);
    AgentTest::TearDown();
  }

  bool no_gates() { return RB_EMPTY_ROOT(&cs_->write_locks) && RB_EMPTY_ROOT(&cs_->write_locked); }

  struct block_device *replica_bdev_ = nullptr;
};

// A one-page read starting 2 KiB before the end of chunk 0: the first half
// comes from the backing file (chunk 0 is preserved), the second from the
// origin (chunk 1 is untouched), and the read ends only when both have.
TEST_F(VirtTest, ReadAcrossChunkBoundaryIsServedInTwoPieces) {
  host_set_time_scale(0.01);
  start();
  lend_started(1);
  preserve(0);
  origin_parking::install(cs_);

  auto r = read_replica_async(kChunk - 2048, 4096);
  ASSERT_TRUE(eventually([] { return origin_parking::count() == 1; }));
  auto parked = origin_parking::peek();
  EXPECT_EQ(parked[0].second->bi_size, 2048u);
  EXPECT_EQ(parked[0].second->bi_sector, kSda1Start + 128);
  // The backing-file half is done; the request still waits for the other.
  EXPECT_TRUE(eventually([&] { return atomic_read(&queue(0)->pending_anon_io) == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r->done);

  origin_parking::release();
  r->thread.join();
  EXPECT_EQ(r->result, 4096);
  EXPECT_EQ(r->data, pattern(kChunk - 2048, 4096, 0));
}

// A replica read of an untouched chunk holds back an origin write of it
// until the read has completed; the read sees the old data.
TEST_F(VirtTest, ReadOfUntouchedChunkHoldsBackOriginWrite) {
  start();
  lend_started(1);
  origin_parking::install(cs_);
  host_disk_record(disk_, true);

  auto r = read_replica_async(5 * kChunk, 4096);
  ASSERT_TRUE(eventually([] { return origin_parking::count() == 1; }));

  std::atomic<bool> written{false};
  std::thread writer([&] {
    write_origin(5 * kChunk, 4096, 1);
    written = true;
  });
  // The write's copy is made (its read passes), then it waits at the gate.
  EXPECT_TRUE(eventually([&] { return in_flight(5) || chunk_of(5).thread != -2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(written);
  EXPECT_EQ(read_origin_raw(5 * kChunk, 4096), pattern(5 * kChunk, 4096, 0));

  origin_parking::release();
  r->thread.join();
  writer.join();
  EXPECT_EQ(r->result, 4096);
  EXPECT_EQ(r->data, pattern(5 * kChunk, 4096, 0));
  EXPECT_EQ(read_origin_raw(5 * kChunk, 4096), pattern(5 * kChunk, 4096, 1));
  EXPECT_TRUE(no_gates());

  // At the disk: the replica read was carried out before the write.
  const uint64_t sector = kSda1Start + 5 * 128;
  uint64_t read_seq = 0, write_seq = 0;
  for (const disk_op &op : host_disk_ops(disk_)) {
    if (op.sector != sector || op.nr_sectors != 8) continue;
    if (op.write && !write_seq) write_seq = op.seq;
    if (!op.write && !read_seq) read_seq = op.seq;
  }
  ASSERT_NE(read_seq, 0u);
  ASSERT_NE(write_seq, 0u);
  EXPECT_LT(read_seq, write_seq);
}

// A chunk whose copy is queued but not yet written is read from the copy's
// pages; once its thread has written it, from the backing file.
TEST_F(VirtTest, InFlightChunkIsReadFromMemoryThenFromTheBackingFile) {
  host_set_time_scale(0.01);
  start();
  write_origin(7 * kChunk, 4096, 1);
  ASSERT_TRUE(in_flight(7));
  // No thread exists yet, so only the copy's pages can serve this.
  EXPECT_EQ(read_replica(7 * kChunk, kChunk), pattern(7 * kChunk, kChunk, 0));

  lend_started(1);
  ASSERT_TRUE(eventually([&] { return backing_size(0) == kChunk && !in_flight(7); }));
  // Chunk 8 moves the staging window past chunk 7's slot, so the next read
  // of chunk 7 has to come from the file itself.
  preserve(8);
  struct cow_chunk cc = chunk_of(7);
  ASSERT_EQ(cc.thread, 0);
  ASSERT_EQ(cc.new_chunk, 0u);
  std::vector<uint8_t> marked = pattern(7 * kChunk, kChunk, 0);
  memset(marked.data() + 8192, 0xee, 4096);
  int fd = ::open(threads_[0]->path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, marked.data(), kChunk, 0), (ssize_t)kChunk);
  ::close(fd);

  EXPECT_EQ(read_replica(7 * kChunk, kChunk), marked);
}

// A replica write to an untouched chunk copies the chunk with the written
// bytes merged in; writes to the preserved chunk go to the backing file. The
// origin never changes.
TEST_F(VirtTest, ReplicaWritesLandInTheCopyNeverOnTheOrigin) {
  host_set_time_scale(0.01);
  start();
  uint64_t origin_writes = host_disk_writes(disk_);
  std::vector<uint8_t> expect = pattern(9 * kChunk, kChunk, 0);

  std::vector<uint8_t> first(512, 0xa1);
  ASSERT_EQ(upwrite(replica(), first.data(), first.size(), 9 * kChunk + 1024), 512);
  memcpy(expect.data() + 1024, first.data(), first.size());
  EXPECT_TRUE(in_flight(9));
  EXPECT_EQ(read_replica(9 * kChunk, kChunk), expect);  // from the copy's pages

  lend_started(1);
  ASSERT_TRUE(eventually([&] { return backing_size(0) == kChunk && !in_flight(9); }));
  EXPECT_EQ(read_backing(0, 0, kChunk), expect);

  std::vector<uint8_t> second(4096, 0xb2);
  ASSERT_EQ(upwrite(replica(), second.data(), second.size(), 9 * kChunk + 8192), 4096);
  memcpy(expect.data() + 8192, second.data(), second.size());
  EXPECT_EQ(read_replica(9 * kChunk, kChunk), expect);  // through the thread

  EXPECT_EQ(host_disk_writes(disk_), origin_writes);
  EXPECT_EQ(read_origin_raw(9 * kChunk, kChunk), pattern(9 * kChunk, kChunk, 0));
}

TEST_F(VirtTest, FailedSessionFailsTheAgentAndCachesOtherWrites) {
  start();
  std::vector<uint8_t> marker(4096, 0xc3);
  int other_fd = -1;
  as_other([&] { other_fd = u_open("/dev/kov1", O_RDWR); });
  ASSERT_GE(other_fd, 0);
  invalidate_session(cs_, "TEST FAILURE");

  EXPECT_TRUE(read_replica(0, 4096).empty());
  EXPECT_EQ(errno, EIO);

  std::vector<uint8_t> at8(4096), at9(4096);
  ssize_t w = 0, r8 = 0, r9 = 0;
  int err9 = 0;
  as_other([&] {
    w = upwrite(other_fd, marker.data(), 4096, 8 * 512);
    r8 = upread(other_fd, at8.data(), 4096, 8 * 512);
    r9 = upread(other_fd, at9.data(), 4096, 9 * 512);
    err9 = errno;
  });
  EXPECT_EQ(w, 4096);
  EXPECT_EQ(r8, 4096);
  EXPECT_EQ(at8, marker);
  // Not cached: the origin is no longer the image, so the read fails.
  EXPECT_EQ(r9, -1);
  EXPECT_EQ(err9, EIO);
  EXPECT_EQ(read_origin_raw(8 * 512, 4096), pattern(8 * 512, 4096, 0));
  EXPECT_EQ(cs_->spc->size, 1);

  as_other([&] { u_close(other_fd); });
}

TEST_F(VirtTest, FailedSessionCacheReusesLeastRecentlyUsedEntry) {
  start();
  int other_fd = -1;
  as_other([&] { other_fd = u_open("/dev/kov1", O_RDWR); });
  ASSERT_GE(other_fd, 0);
  invalidate_session(cs_, "TEST FAILURE");

  auto marker = [](int i) { return std::vector<uint8_t>(4096, (uint8_t)(i * 7 + 1)); };
  const int full = COW_SPC_MAX_PAGES;
  std::vector<uint8_t> got(4096);
  ssize_t bad = 0;
  as_other([&] {
    for (int i = 0; i < full; i++)
      bad += upwrite(other_fd, marker(i).data(), 4096, (uint64_t)i * 4096) != 4096;
  });
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(cs_->spc->size, full);

  ssize_t miss = 0;
  as_other([&] { miss = upread(other_fd, got.data(), 4096, 3 * 512); });  // a miss adds nothing
  EXPECT_EQ(miss, -1);
  EXPECT_EQ(cs_->spc->size, full);

  std::vector<uint8_t> first(4096), second(4096), fresh(4096);
  ssize_t first_n = 0;
  as_other([&] {
    upwrite(other_fd, marker(full).data(), 4096, (uint64_t)full * 4096);
    first_n = upread(other_fd, first.data(), 4096, 0);
    upread(other_fd, second.data(), 4096, 4096);
    upread(other_fd, fresh.data(), 4096, (uint64_t)full * 4096);
    u_close(other_fd);
  });
  EXPECT_EQ(cs_->spc->size, full);
  EXPECT_EQ(first_n, -1);  // the oldest entry went
  EXPECT_EQ(second, marker(1));
  EXPECT_EQ(fresh, marker(full));
}

TEST_F(VirtTest, RequestLargerThanAPageIsLoggedAndServed) {
  start();
  open_replica_bdev();
  auto d = make_bio(3 * kChunk, 2, false);
  size_t mark = klog_mark();
  virt_request(bdev_get_queue(replica_bdev_), d->bio);
  ASSERT_TRUE(eventually([&] { return d->status != 1; }));
  EXPECT_EQ(d->status, 0);
  EXPECT_EQ(bio_data(d.get()), pattern(3 * kChunk, 8192, 0));
  EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: bio larger than page, this is bad.", 3), 1u);
}

// A piece of an untouched chunk that gets neither its read gate nor its
// in-flight record fails; it never reaches the origin or the backing file.
TEST_F(VirtTest, PieceWithoutGateOrRecordFails) {
  struct Case {
    const char *name;
    bool write;
    std::string line;
  };
  const Case cases[] = {
      {"read", false, "kov: ERROR: could not allocate new rbl for chunk: 4."},
      {"write", true, "kov: ERROR: could not allocate new ic for chunk: 4."},
  };
  start();
  open_replica_bdev();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_bio(4 * kChunk, 1, c.write);
    uint64_t reads = host_disk_reads(disk_), writes = host_disk_writes(disk_);
    size_t mark = klog_mark();
    fault_inject("kmalloc", 1, true);
    virt_request(bdev_get_queue(replica_bdev_), d->bio);
    fault_clear("kmalloc");
    ASSERT_TRUE(eventually([&] { return d->status != 1; }));
    EXPECT_EQ(d->status, -EIO);
    EXPECT_EQ(fixture_log_count(mark, c.line, 3), 1u);
    EXPECT_EQ(host_disk_reads(disk_), reads);
    EXPECT_EQ(host_disk_writes(disk_), writes);
    EXPECT_FALSE(in_flight(4));
    EXPECT_EQ(chunk_of(4).thread, -2);
    EXPECT_TRUE(no_gates());
    EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
    EXPECT_TRUE(is_valid_session(cs_));
  }
}

// When the first piece of a split request fails, the second gives back what
// its preparation took: its read gate, or the in-flight record it made.
TEST_F(VirtTest, FailedPieceReleasesWhatLaterPiecesHold) {
  struct Case {
    const char *name;
    bool write;
  };
  const Case cases[] = {{"read", false}, {"write", true}};
  host_set_time_scale(0.01);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    lend_started(1);
    preserve(1);
    fault_inject("kmem_cache_alloc:qel_fc_cache", 1, true);
    std::vector<uint8_t> buf(4096, 0xd4);
    ssize_t n = c.write ? upwrite(replica(), buf.data(), 4096, 2 * kChunk - 2048)
                        : upread(replica(), buf.data(), 4096, 2 * kChunk - 2048);
    fault_clear_all();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error_text(), "OUT OF MEMORY");
    EXPECT_FALSE(in_flight(2));
    EXPECT_TRUE(no_gates());
    // Nothing is left for an origin write of chunk 2 to wait at.
    write_origin(2 * kChunk, 4096, 1);
    EXPECT_EQ(read_origin_raw(2 * kChunk, 4096), pattern(2 * kChunk, 4096, 1));
    stop();
    EXPECT_EQ(threads_[0]->result, 0);
    threads_.clear();
  }
}

}  // namespace

namespace {

// A read of a preserved chunk is decided without the chunk decisions' lock:
// while a test holds session_work_lock, it is served from the backing file.
// A chunk whose copy is still in flight (in the chunk table, its record not
// yet gone) or an untouched chunk is still decided under the lock, so those
// reads wait for it and then return the old data all the same.
TEST_F(VirtTest, OnlyReadsOfPreservedChunksPassHeldChunkDecisions) {
  host_set_time_scale(0.01);
  start();
  lend_started(1);
  preserve(3);
  // Chunk 7's copy goes into the chunk table but is not written for a while:
  // with real time the idle thread waits 5 s for more copies than one. Its
  // current short sleep ends first.
  host_set_time_scale(1.0);
  std::this_thread::sleep_for(200ms);
  write_origin(7 * kChunk, 4096, 1);
  ASSERT_TRUE(eventually([&] { return chunk_of(7).thread == 0; }));

  struct Case {
    const char *name;
    sector_t chunk;
    bool passes;
  };
  // The preserved chunk's read comes last: its work item wakes the thread,
  // which then writes chunk 7's copy too.
  const Case cases[] = {
      {"in flight", 7, false},
      {"untouched", 9, false},
      {"preserved", 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chunk == 7) {
      ASSERT_TRUE(in_flight(7));
    }
    down(&session_work_lock);
    auto r = read_replica_async(c.chunk * kChunk + 8192, 4096);
    bool done_while_held = eventually([&] { return r->done.load(); }, c.passes ? 5000 : 300);
    up(&session_work_lock);
    r->thread.join();
    EXPECT_EQ(done_while_held, c.passes);
    EXPECT_EQ(r->result.load(), 4096);
    EXPECT_EQ(r->data, pattern(c.chunk * kChunk + 8192, 4096, 0));
    if (c.chunk == 7) {
      EXPECT_TRUE(in_flight(7)) << "served after its copy was written";
    }
  }
}

// A run of the held work items seen at the end of a batch: chunk, direction,
// pieces.
struct held_run {
  sector_t chunk;
  u64 rw;
  int pieces;
  bool operator==(const held_run &o) const { return chunk == o.chunk && rw == o.rw && pieces == o.pieces; }
};
std::vector<held_run> *held_runs;

void record_held_runs(struct cow_session *, struct list_head *items) {
  struct if_chunk *ic;
  list_for_each_entry(ic, items, submit_list) {
    struct file_copy *fc;
    held_run r{ic->cc->old_chunk, 9, 0};
    list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
      r.rw = fc->rw;
      r.pieces++;
    }
    held_runs->push_back(r);
  }
}

// Pieces of preserved chunks sent by a plugged submitter (a read-ahead
// window) are held until the batch ends and then reach the chunk's thread in
// the order they were sent, one work item per run of pieces of one chunk in
// one direction; each piece is served with its own data, a read sent before
// a write of its page with the old data, one sent after it with the new.
TEST_F(VirtTest, PluggedPiecesOfPreservedChunksShareOneItemPerChunkRun) {
  host_set_time_scale(0.01);
  start();
  lend_started(1);
  preserve(2);
  preserve(3);
  open_replica_bdev();
  struct Piece {
    sector_t chunk;
    int page;
    bool write;
  };
  const Piece pieces[] = {{2, 0, false}, {2, 1, false}, {2, 2, false}, {3, 0, false},
                          {3, 1, false}, {3, 1, true},  {3, 1, false}, {2, 3, false}};
  const std::vector<held_run> expect_runs = {{2, 0, 3}, {3, 0, 2}, {3, 1, 1}, {3, 0, 1}, {2, 0, 1}};
  std::vector<held_run> runs;
  held_runs = &runs;
  virt_unplug_hook = record_held_runs;

  std::vector<std::unique_ptr<direct_bio>> bios;
  struct blk_plug plug;
  blk_start_plug(&plug);
  for (const Piece &p : pieces) {
    auto d = make_bio(p.chunk * kChunk + (uint64_t)p.page * 4096, 1, p.write);
    if (p.write) memset(page_address(d->pages[0]), 0xe7, PAGE_SIZE);
    virt_request(bdev_get_queue(replica_bdev_), d->bio);
    bios.push_back(std::move(d));
  }
  // Nothing has reached the thread yet.
  EXPECT_EQ(atomic_read(&queue(0)->pending_anon_io), 0);
  for (auto &d : bios) EXPECT_EQ(d->status, 1);
  EXPECT_TRUE(runs.empty());
  blk_finish_plug(&plug);
  virt_unplug_hook = nullptr;
  EXPECT_EQ(runs, expect_runs);

  for (size_t i = 0; i < bios.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return bios[i]->status != 1; }));
    EXPECT_EQ(bios[i]->status, 0);
    if (pieces[i].write) continue;
    uint64_t off = pieces[i].chunk * kChunk + (uint64_t)pieces[i].page * 4096;
    std::vector<uint8_t> expect = i == 6 ? std::vector<uint8_t>(4096, 0xe7) : pattern(off, 4096, 0);
    EXPECT_EQ(bio_data(bios[i].get()), expect);
  }
  EXPECT_TRUE(eventually([&] { return atomic_read(&cs_->fc_count) == 0; }));
  EXPECT_TRUE(is_valid_session(cs_));
}

}  // namespace

namespace {

// Origin requests that need nothing of the session (a write whose chunks are
// all preserved, a read of chunks with no copy in flight) go on while a test
// holds session_work_lock; a first write still waits for it to decide its
// copy, and the copy then holds the old data.
TEST_F(VirtTest, OriginRequestsThatNeedNothingPassHeldChunkDecisions) {
  host_set_time_scale(0.01);
  start();
  lend_started(1);
  preserve(3);

  struct Case {
    const char *name;
    sector_t chunk;
    bool write;
    bool passes;
  };
  const Case cases[] = {
      {"write of a preserved chunk", 3, true, true},
      {"read of an untouched chunk", 11, false, true},
      {"first write", 9, true, false},
  };
  host_process *writer = other_process();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t off = c.chunk * kChunk + 8192;
    std::atomic<bool> done{false};
    std::vector<uint8_t> got(4096);
    down(&session_work_lock);
    std::thread t([&] {
      u_task_enter(writer, "dd");
      if (c.write) {
        write_origin(off, 4096, 2);
      } else {
        int fd = u_open_blkdev(kSda1, O_RDONLY | O_DIRECT);
        EXPECT_EQ(upread(fd, got.data(), got.size(), off), 4096);
        u_close(fd);
      }
      done = true;
      u_task_leave();
    });
    bool done_while_held = eventually([&] { return done.load(); }, c.passes ? 5000 : 300);
    up(&session_work_lock);
    t.join();
    EXPECT_EQ(done_while_held, c.passes);
    if (c.write) {
      EXPECT_EQ(read_origin_raw(off, 4096), pattern(off, 4096, 2));
      EXPECT_EQ(read_replica(off, 4096), pattern(off, 4096, 0)) << "the snapshot lost the old data";
    } else {
      EXPECT_EQ(got, pattern(off, 4096, 0));
    }
  }
}

}  // namespace
