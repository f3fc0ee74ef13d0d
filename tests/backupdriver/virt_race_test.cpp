// Replica requests racing the end of their session: a failure or a stop
// while a piece is at the origin or while the request is still inside the
// snapshot path, a copy that completes while a read decides its chunk's
// state, and the failed session's page cache.
#include "agent_fixture.h"
#include "host/disk.h"

using namespace std::chrono_literals;

// The snapshot path's test seam between its two per-chunk lookups.
extern void (*prep_lookup_hook)(struct cow_session *cs, struct chunk_list *cl);

namespace {

class VirtRaceTest : public AgentTest {
 protected:
  void TearDown() override {
    prep_lookup_hook = nullptr;
    if (replica_bdev_) bdput(replica_bdev_);
    AgentTest::TearDown();
  }

  // One replica request on a thread of its own: through the block layer
  // (a read of an open replica file), or straight into the replica's
  // request function with a bio of one page.
  struct pending_io {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<ssize_t> result{-100};
    std::atomic<int> err{0};
    std::vector<uint8_t> data;
  };

  // A read by the agent (`agent`) or by another process, which opens and
  // closes the replica itself.
  std::unique_ptr<pending_io> read_async(uint64_t off, size_t len, bool agent = true) {
    auto r = std::make_unique<pending_io>();
    r->data.resize(len);
    pending_io *raw = r.get();
    int fd = agent ? replica() : -1;
    host_process *proc = agent ? proc_ : other_process();
    raw->thread = std::thread([raw, fd, proc, off, len, agent] {
      u_task_enter(proc, agent ? "qel_reader" : "dd");
      int rfd = agent ? fd : u_open("/dev/kov1", O_RDONLY);
      raw->result = upread(rfd, raw->data.data(), len, off);
      raw->err = errno;
      if (!agent) u_close(rfd);
      raw->done = true;
      u_task_leave();
    });
    return r;
  }

  static void direct_end(struct bio *bio, int err) {
    auto *p = (pending_io *)bio->bi_private;
    p->result = err;
    p->done = true;
  }
  // An agent read of one page straight into virt_request, as a stacked
  // driver would submit it: no queue of the block layer is entered.
  std::unique_ptr<pending_io> direct_read_async(uint64_t off) {
    if (!replica_bdev_) replica_bdev_ = bdget(MKDEV(CLONE_MAJOR, kSessionId));
    EXPECT_NE(replica_bdev_, nullptr);
    auto r = std::make_unique<pending_io>();
    pending_io *raw = r.get();
    struct block_device *bdev = replica_bdev_;
    host_process *proc = proc_;
    raw->thread = std::thread([raw, bdev, proc, off] {
      u_task_enter(proc, "qel_direct");
      struct page *p = alloc_page(GFP_KERNEL);
      struct bio *bio = bio_alloc(GFP_KERNEL, 1);
      bio->bi_bdev = bdev;
      bio->bi_sector = off / 512;
      bio->bi_rw = READ;
      bio->bi_end_io = direct_end;
      bio->bi_private = raw;
      bio->bi_io_vec[0] = {p, PAGE_SIZE, 0};
      bio->bi_vcnt = 1;
      bio->bi_size = PAGE_SIZE;
      virt_request(nullptr, bio);
      // The request ends once the stop has let it; wait for that here, so
      // that its pages outlive it.
      for (int i = 0; i < 10000 && !raw->done; i++) std::this_thread::sleep_for(1ms);
      if (raw->done) {
        bio_put(bio);
        __free_page(p);
      }
      u_task_leave();
    });
    return r;
  }

  // The stop command on a thread of the agent.
  struct pending_stop {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<long> result{-100};
  };
  std::unique_ptr<pending_stop> stop_async() {
    auto s = std::make_unique<pending_stop>();
    auto *ssr = (struct snap_shot_request *)u_alloc(sizeof(struct snap_shot_request));
    memset(ssr, 0, sizeof(*ssr));
    ssr->id = kSessionId;
    pending_stop *raw = s.get();
    int ctl = ctl_;
    host_process *proc = proc_;
    raw->thread = std::thread([raw, ctl, proc, ssr] {
      u_task_enter(proc, "qel_stop");
      raw->result = u_ioctl(ctl, KOV_IOC_STOP, (unsigned long)ssr);
      raw->done = true;
      u_task_leave();
    });
    return s;
  }
  // After a stop of our own: the session is gone, TearDown has nothing to
  // stop.
  void stopped() {
    started_ = false;
    cs_ = nullptr;
  }

  host_process *other_process() {
    if (!other_) other_ = u_process_create("dd");
    return other_;
  }

  bool in_flight(sector_t chunk) {
    struct if_chunk *ic = get_and_inc_if(cs_, chunk);
    if (ic) put_and_dec_if(cs_, ic);
    return ic != nullptr;
  }

  static bool sem_has_waiter(struct semaphore *sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    bool waiting = !list_empty(&sem->wait_list);
    spin_unlock_irqrestore(&sem->lock, flags);
    return waiting;
  }

  // Takes the one replica read parked at the origin out of the parking and
  // puts the origin's own request function back: the read stays in the
  // test's hands, not yet carried out, and submit() carries it out.
  struct held_read {
    struct request_queue *q = nullptr;
    struct bio *bio = nullptr;
    make_request_fn *real = nullptr;
    void submit() { real(q, bio); }
  };
  held_read take_parked_read() {
    held_read h;
    EXPECT_TRUE(eventually([] { return origin_parking::count() == 1; }));
    {
      std::lock_guard<std::mutex> g(origin_parking::mu);
      if (origin_parking::parked.size() != 1) return h;
      h.q = origin_parking::parked[0].first;
      h.bio = origin_parking::parked[0].second;
      origin_parking::parked.clear();
    }
    h.real = origin_parking::real;
    origin_parking::uninstall(cs_);
    return h;
  }

  struct block_device *replica_bdev_ = nullptr;
};

// A replica read of an untouched chunk is at the origin when its session
// fails or is stopped. From then on origin writers pass the session by, so a
// write of that chunk lands before the read is carried out: the read must
// not return the write's data as the image.
TEST_F(VirtRaceTest, OriginReadOutlivedByItsSessionFails) {
  enum class End { invalidate, stop };
  struct Case {
    const char *name;
    End end;
    bool agent;
  };
  const Case cases[] = {
      {"failure, agent reader", End::invalidate, true},
      {"failure, other reader", End::invalidate, false},
      {"stop, agent reader", End::stop, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    origin_parking::install(cs_);
    auto r = read_async(5 * kChunk, 4096, c.agent);
    held_read h = take_parked_read();
    ASSERT_NE(h.bio, nullptr);

    std::unique_ptr<pending_stop> s;
    if (c.end == End::invalidate) {
      invalidate_session(cs_, "TEST FAILURE");
    } else {
      s = stop_async();
      ASSERT_TRUE(eventually([&] { return atomic_read(&cs_->sd) != 0; }));
    }
    // Nothing holds this write back any more.
    write_origin(5 * kChunk, 4096, 1);
    ASSERT_EQ(read_origin_raw(5 * kChunk, 4096), pattern(5 * kChunk, 4096, 1));
    if (s) {
      EXPECT_FALSE(s->done);  // the piece holds the session
    }

    h.submit();
    ASSERT_TRUE(eventually([&] { return r->done.load(); }));
    r->thread.join();
    EXPECT_EQ(r->result, -1);
    EXPECT_EQ(r->err, EIO);
    if (r->result > 0) {
      EXPECT_TRUE(r->data != pattern(5 * kChunk, 4096, 1)) << "post-freeze data as the image";
    }

    if (s) {
      ASSERT_TRUE(eventually([&] { return s->done.load(); }));
      s->thread.join();
      EXPECT_EQ(s->result, 0);
      stopped();
    } else {
      stop();
    }
    if (replica_fd_ >= 0) u_close(replica_fd_);
    replica_fd_ = -1;
  }
}

// A stop while a replica request is inside the snapshot path, held at
// session_work_lock before it has prepared its pieces: the stop must not
// tear the session or the replica down under it. It completes only once
// the request has ended, and the request ends with an error (its session
// is stopping), never on freed memory.
TEST_F(VirtRaceTest, StopWaitsForARequestInsideTheReplicaPath) {
  struct Case {
    const char *name;
    bool direct;  // straight into virt_request, no block-layer queue entered
  };
  const Case cases[] = {{"through the block layer", false}, {"direct call", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (!c.direct) replica();
    down(&session_work_lock);
    auto r = c.direct ? direct_read_async(3 * kChunk) : read_async(3 * kChunk, 4096);
    bool waiting = eventually([] { return sem_has_waiter(&session_work_lock); });
    if (!waiting) up(&session_work_lock);
    ASSERT_TRUE(waiting);

    auto s = stop_async();
    ASSERT_TRUE(eventually([] { return get_blkdev_replica(kSessionId) == nullptr; }));
    // Bounded: the stop must still be waiting for the request.
    bool finished_early = eventually([&] { return s->done.load(); }, 500);
    up(&session_work_lock);
    EXPECT_FALSE(finished_early) << "the stop completed while a request was inside the replica path";

    ASSERT_TRUE(eventually([&] { return r->done.load(); }));
    r->thread.join();
    if (c.direct)
      EXPECT_EQ(r->result, -EIO);
    else
      EXPECT_EQ(r->result, -1);
    ASSERT_TRUE(eventually([&] { return s->done.load(); }));
    s->thread.join();
    EXPECT_EQ(s->result, 0);
    stopped();
    if (replica_fd_ >= 0) u_close(replica_fd_);
    replica_fd_ = -1;
  }
}

// Origin write W has made chunk 6's in-flight record and is copying the
// chunk when a replica read R prepares: between R's two lookups W's copy
// completes, W lands on the origin and the lent thread writes the copy out
// and drops its reference. R must still see the chunk as preserved, never
// as untouched (which would read W's data from the origin).
TEST_F(VirtRaceTest, CopyCompletingBetweenTheLookupsIsStillSeen) {
  host_set_time_scale(0.01);
  start();
  lend_started(1);
  host_disk_hold(disk_, true, false);
  std::atomic<bool> written{false};
  host_process *writer_proc = other_process();
  std::thread writer([&] {
    u_task_enter(writer_proc, "dd");
    write_origin(6 * kChunk, 4096, 1);
    written = true;
    u_task_leave();
  });
  ASSERT_TRUE(host_disk_wait_held(disk_, 1, 5000));
  ASSERT_TRUE(in_flight(6));

  static host_disk *disk;
  static std::atomic<int> hook_runs;
  static std::atomic<bool> *w_done;
  disk = disk_;
  hook_runs = 0;
  w_done = &written;
  prep_lookup_hook = [](struct cow_session *cs, struct chunk_list *cl) {
    if (cl->chunk != 6 || hook_runs++) return;
    host_disk_release(disk);
    EXPECT_TRUE(eventually([] { return w_done->load(); }));
    // The record goes once the thread has written the copy, unless this
    // read already holds it; then it is written out all the same.
    if (cl->ic)
      EXPECT_TRUE(eventually([&] { return atomic_read(&cl->ic->processed) > 0; }));
    else
      EXPECT_TRUE(eventually([&] {
        struct if_chunk *ic = get_and_inc_if(cs, 6);
        if (ic) put_and_dec_if(cs, ic);
        return ic == nullptr;
      }));
  };

  std::vector<uint8_t> got = read_replica(6 * kChunk, 4096);
  prep_lookup_hook = nullptr;
  writer.join();
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(read_origin_raw(6 * kChunk, 4096), pattern(6 * kChunk, 4096, 1));
  EXPECT_EQ(got, pattern(6 * kChunk, 4096, 0));
}

// The page cache of a failed session serves a read only from an entry that
// holds every byte asked for, and a write reaches every entry holding bytes
// it replaces. A read it cannot serve fails.
TEST_F(VirtRaceTest, FailedSessionCacheServesOnlyTheBytesItHolds) {
  struct Write {
    uint64_t sector;
    size_t len;
    uint8_t fill;
  };
  struct Case {
    const char *name;
    bool fill_cache;  // every entry taken first (by other sectors' data)
    std::vector<Write> writes;
    uint64_t read_sector;
    // Expected bytes of the 4 KiB read, as runs of fill bytes; empty: EIO.
    std::vector<std::pair<size_t, uint8_t>> expect;
  };
  const Case cases[] = {
      {"short write, page read", false, {{8, 512, 0xa1}}, 8, {}},
      {"short write into a reused entry", true, {{25001, 512, 0xa2}}, 25001, {}},
      {"page then short write", false, {{8, 4096, 0xa3}, {8, 512, 0xa4}}, 8, {{512, 0xa4}, {3584, 0xa3}}},
      {"short then page write", false, {{8, 512, 0xa5}, {8, 4096, 0xa6}}, 8, {{4096, 0xa6}}},
      {"overlapping later write", false, {{8, 4096, 0xa7}, {9, 4096, 0xa8}}, 8, {{512, 0xa7}, {3584, 0xa8}}},
      {"overlapping earlier write", false, {{9, 4096, 0xa9}, {8, 1024, 0xaa}}, 9, {{512, 0xaa}, {3584, 0xa9}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    invalidate_session(cs_, "TEST FAILURE");
    ssize_t bad = 0, n = 0;
    int err = 0;
    std::vector<uint8_t> got(4096);
    as_other([&] {
      int fd = u_open("/dev/kov1", O_RDWR);
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> other(4096, 0x3c);
      if (c.fill_cache)
        for (int i = 0; i < COW_SPC_MAX_PAGES; i++)
          bad += upwrite(fd, other.data(), 4096, (uint64_t)i * 4096) != 4096;
      for (const Write &w : c.writes) {
        std::vector<uint8_t> buf(w.len, w.fill);
        bad += upwrite(fd, buf.data(), w.len, w.sector * 512) != (ssize_t)w.len;
      }
      n = upread(fd, got.data(), 4096, c.read_sector * 512);
      err = errno;
      u_close(fd);
    });
    EXPECT_EQ(bad, 0);
    if (c.expect.empty()) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(err, EIO);
    } else {
      std::vector<uint8_t> want;
      for (auto [len, fill] : c.expect) want.insert(want.end(), len, fill);
      EXPECT_EQ(n, 4096);
      EXPECT_EQ(got, want);
    }
    stop();
  }
}

}  // namespace
