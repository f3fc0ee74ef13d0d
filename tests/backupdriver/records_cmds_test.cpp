// The change-record commands through the control device: the blocking fetch
// (both record versions), the unblock, what a fetch says about the state of
// tracking, and the loss of a batch that cannot reach the agent.
#include <signal.h>

#include <climits>
#include <set>

#include "host/faults.h"
#include "support/agent_session.h"
#include "tests/backupdriver/frame_fixture.h"

using namespace std::chrono_literals;

namespace {

class RecordCommands : public TrackedAgentTest {
 protected:
  struct async_fetch {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    agent_fetch reply;
  };

  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    bio_ = bio_alloc(GFP_KERNEL, 1);
    ASSERT_NE(bio_, nullptr);
    bio_->bi_rw = WRITE;
  }

  void TearDown() override {
    // A fetch still asleep is released before the control device closes.
    for (auto &f : fetches_) {
      while (!f->done) {
        handle_ioctlUnblockChangeRecords(0);
        std::this_thread::sleep_for(1ms);
      }
      f->thread.join();
    }
    if (bio_) bio_put(bio_);
    TrackedAgentTest::TearDown();
  }

  // A started change-tracking session of a device that has no disk here, so
  // that only the test's own records are queued for it.
  struct ct_session *fake_cts(dev_t dev = MKDEV(200, 5)) { return make_started_cts(dev, 250, 0, 0, 1 << 20); }

  // Queues `n` origin records of 8 sectors each: record i starts at sector
  // (first + i) * 8 of the device.
  void queue_records(struct ct_session *cts, int n, int first = 0) {
    for (int i = 0; i < n; i++) {
      bio_->bi_sector = cts->start_sect + (sector_t)(first + i) * 8;
      bio_->bi_size = 4096;
      record_change(cts, bio_, 0);
    }
  }

  agent_fetch fetch(int size, int version = 2) {
    agent_fetch r = agent_fetch_records(ctl_, version, size);
    EXPECT_EQ(r.size_back, size);
    EXPECT_TRUE(r.cru_back);
    EXPECT_TRUE(r.tail_zero);
    return r;
  }

  // A fetch on a thread of the agent's process.
  async_fetch *fetch_async(int size, int version = 2) {
    auto f = std::make_unique<async_fetch>();
    async_fetch *raw = f.get();
    int ctl = ctl_;
    host_process *proc = proc_;
    raw->thread = std::thread([raw, ctl, proc, size, version] {
      u_task_enter(proc, "qel_fetch");
      raw->tid = u_gettid();
      raw->reply = agent_fetch_records(ctl, version, size);
      raw->done = true;
      u_task_leave();
    });
    fetches_.push_back(std::move(f));
    return raw;
  }

  static bool waiting(int n) {
    return eventually([n] { return atomic_read(&record_list_waiting) == n; });
  }

  long unblock() { return u_ioctl(ctl_, KOV_IOC_UNBLOCK_CHANGED, 0); }

  // Record i of a batch starts at sector (first + i) * 8.
  static void expect_run(const agent_fetch &r, int first, int n) {
    ASSERT_EQ(r.ret, n);
    ASSERT_EQ(r.records.size(), (size_t)n);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(r.records[i].start_sector, (unsigned long long)(first + i) * 8) << i;
      EXPECT_EQ(r.records[i].num_sectors, 8u) << i;
    }
  }


  struct bio *bio_ = nullptr;
  std::vector<std::unique_ptr<async_fetch>> fetches_;
};

TEST_F(RecordCommands, SizeZeroNeitherWaitsNorDelivers) {
  struct ct_session *cts = fake_cts();
  queue_records(cts, 3);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    agent_fetch r = fetch(0, version);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.tracking, 1);
    EXPECT_EQ(r.inqueue, 3);
  }
  EXPECT_EQ(atomic_read(&record_list_lenght), 3);
}

// Full batches come at once; a batch that the queue cannot fill waits for the
// records that fill it, or for an unblock, which releases what is there.
TEST_F(RecordCommands, FullBatchesAtOnceThenWaitForRecordsOrUnblock) {
  struct Case {
    const char *name;
    bool by_unblock;
    int delivered;
  };
  const Case cases[] = {{"50 more records", false, 100}, {"unblock", true, 50}};
  struct ct_session *cts = fake_cts();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    queue_records(cts, 250);
    agent_fetch r = fetch(100);
    expect_run(r, 0, 100);
    EXPECT_EQ(r.inqueue, 150);
    r = fetch(100);
    expect_run(r, 100, 100);
    EXPECT_EQ(r.inqueue, 50);

    async_fetch *third = fetch_async(100);
    ASSERT_TRUE(waiting(1));
    queue_records(cts, 49, 250);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third->done);
    if (c.by_unblock) {
      EXPECT_EQ(unblock(), 0);
    } else {
      queue_records(cts, 1, 299);
    }
    ASSERT_TRUE(eventually([&] { return third->done.load(); }));
    expect_run(third->reply, 200, c.by_unblock ? 99 : 100);
    EXPECT_EQ(third->reply.inqueue, 0);
    EXPECT_EQ(third->reply.tracking, 1);
    EXPECT_EQ(atomic_read(&record_list_unblock), 0);
  }
}

// Unblocks issued while no fetch waits release the next fetch only, and
// count as one.
TEST_F(RecordCommands, EarlierUnblocksReleaseOnlyTheNextFetch) {
  struct ct_session *cts = fake_cts();
  queue_records(cts, 3);
  EXPECT_EQ(unblock(), 0);
  EXPECT_EQ(unblock(), 0);
  agent_fetch r = fetch(100);
  expect_run(r, 0, 3);
  EXPECT_EQ(r.inqueue, 0);

  async_fetch *next = fetch_async(100);
  ASSERT_TRUE(waiting(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(next->done);
  EXPECT_EQ(unblock(), 0);
  ASSERT_TRUE(eventually([&] { return next->done.load(); }));
  EXPECT_EQ(next->reply.ret, 0);
}

TEST_F(RecordCommands, VersionOneCutsDeviceNumbersToSixteenBits) {
  struct Case {
    int version;
    unsigned long long minor;
  };
  const Case cases[] = {{1, 4464}, {2, 70000}};
  struct ct_session *cts = fake_cts(MKDEV(8, 70000));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    queue_records(cts, 1, 5);
    agent_fetch r = fetch(1, c.version);
    ASSERT_EQ(r.ret, 1);
    EXPECT_EQ(r.records[0].major, 8u);
    EXPECT_EQ(r.records[0].minor, c.minor);
    EXPECT_EQ(r.records[0].start_sector, 40u);
    EXPECT_EQ(r.records[0].num_sectors, 8u);
  }
}

// Several agent threads fetch while records arrive and unblocks come: every
// record reaches exactly one of them, and each batch is in queue order.
TEST_F(RecordCommands, ConcurrentFetchesDeliverEachRecordOnce) {
  constexpr int kFetchers = 4, kBatch = 10, kRecords = 457;
  struct ct_session *cts = fake_cts();
  std::atomic<bool> quit{false};
  std::atomic<int> delivered{0}, exited{0};
  std::vector<std::vector<std::vector<unsigned long long>>> batches(kFetchers);
  std::vector<std::thread> fetchers;
  for (int f = 0; f < kFetchers; f++) {
    fetchers.emplace_back([&, f] {
      u_task_enter(proc_, "qel_fetch");
      while (!quit) {
        agent_fetch r = agent_fetch_records(ctl_, 2, kBatch);
        EXPECT_GE(r.ret, 0);
        EXPECT_LE(r.ret, kBatch);
        std::vector<unsigned long long> sectors;
        for (auto &rec : r.records) sectors.push_back(rec.start_sector / 8);
        delivered += (int)sectors.size();
        batches[f].push_back(std::move(sectors));
      }
      exited++;
      u_task_leave();
    });
  }
  ASSERT_TRUE(waiting(kFetchers));
  // One unblock with nothing queued: each fetch it reaches returns empty.
  EXPECT_EQ(unblock(), 0);
  for (int i = 0; i < kRecords; i++) {
    queue_records(cts, 1, i);
    if (i % 50 == 0) std::this_thread::yield();
  }
  // The last partial batch is released by unblocks.
  ASSERT_TRUE(eventually([&] {
    if (delivered < kRecords) unblock();
    return delivered.load() >= kRecords;
  }));
  quit = true;
  EXPECT_TRUE(eventually([&] {
    unblock();
    return exited.load() == kFetchers;
  }));
  for (auto &t : fetchers) t.join();

  std::multiset<unsigned long long> all;
  for (auto &per_thread : batches)
    for (auto &b : per_thread) {
      EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
      all.insert(b.begin(), b.end());
    }
  EXPECT_EQ(all.size(), (size_t)kRecords);
  for (int i = 0; i < kRecords; i++) EXPECT_EQ(all.count(i), 1u) << i;
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

TEST_F(RecordCommands, SignalEndsAWaitingFetch) {
  struct ct_session *cts = fake_cts();
  queue_records(cts, 2);
  async_fetch *f = fetch_async(100, 1);
  ASSERT_TRUE(waiting(1));
  ASSERT_TRUE(eventually([&] { return f->tid.load() != 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(f->done);
  ASSERT_EQ(u_kill(f->tid, SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return f->done.load(); }));
  expect_run(f->reply, 0, 2);
  EXPECT_EQ(f->reply.inqueue, 0);
}

// A fetch reports tracking 0 once tracking has been disabled, by the
// error-all command or by the last close of the control device; writes are
// not queued until the next snapshot start of the device re-enables it.
TEST_F(RecordCommands, TrackingLostUntilNextSnapshotStart) {
  struct Case {
    const char *name;
    bool last_close;
  };
  const Case cases[] = {{"error-all command", false}, {"last close", true}};
  const std::string disabled = "kov: INFO: CTS has been disabled 8.0[2048+32768]";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_tracked();
    lend_started(1);
    write_origin(3 * kChunk, 4096, 1);
    EXPECT_EQ(unblock(), 0);
    agent_fetch r = fetch(16);
    ASSERT_EQ(r.ret, 1);
    EXPECT_EQ(r.tracking, 1);
    EXPECT_EQ(r.records[0].major, 8u);
    EXPECT_EQ(r.records[0].minor, 1u);
    EXPECT_EQ(r.records[0].start_sector, 3 * kChunk / 512);
    EXPECT_EQ(r.records[0].num_sectors, 8u);

    size_t mark = klog_mark();
    write_origin(4 * kChunk, 4096, 1);
    ASSERT_EQ(atomic_read(&record_list_lenght), 1);
    if (c.last_close) {
      // A lent thread keeps the control device open: it leaves with the
      // stop. The queued record is dropped with the agent's last descriptor
      // and its session marked.
      stop();
      threads_.clear();
      ASSERT_EQ(u_close(ctl_), 0);
      ctl_ = u_open("/dev/kovdriver", O_RDWR);
      ASSERT_GE(ctl_, 0);
      EXPECT_EQ(fixture_log_count(mark, disabled), 0u);
      EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    } else {
      EXPECT_EQ(u_ioctl(ctl_, KOV_IOC_ERROR_CTS, 0), 0);
      EXPECT_EQ(fixture_log_count(mark, disabled, 6), 1u);
    }
    write_origin(5 * kChunk, 4096, 1);
    EXPECT_EQ(unblock(), 0);
    r = fetch(16);
    EXPECT_EQ(r.tracking, 0);
    EXPECT_EQ(r.ret, c.last_close ? 0 : 1);  // the record queued before the error-all
    EXPECT_EQ(r.inqueue, 0);

    if (!c.last_close) {
      stop();
      threads_.clear();
    }
    start_tracked();
    lend_started(1);
    write_origin(6 * kChunk, 4096, 1);
    r = fetch(1);
    EXPECT_EQ(r.tracking, 1);
    ASSERT_EQ(r.ret, 1);
    EXPECT_EQ(r.records[0].start_sector, 6 * kChunk / 512);
    stop();
    threads_.clear();
  }
}

// A request that cannot be read or an array that cannot be allocated changes
// nothing; a batch that cannot be handed back is lost and disables tracking.
TEST_F(RecordCommands, RefusedAndLostBatches) {
  struct Case {
    const char *name;
    int size;
    bool request_unmapped;
    bool array_unmapped;
    const char *fault;
    const char *line;
    bool lost;
  };
  const Case cases[] = {
      {"request not owned", 3, true, false, nullptr, "kov: ERROR: Could not copy request from user space.", false},
      {"negative size", -1, false, false, nullptr, "kov: ERROR: Could not allocate cru.", false},
      {"most negative size", INT_MIN, false, false, nullptr, "kov: ERROR: Could not allocate cru.", false},
      {"size too large", INT_MAX, false, false, nullptr, "kov: ERROR: Could not allocate cru.", false},
      {"allocation fails", 3, false, false, "kmalloc", "kov: ERROR: Could not allocate cru.", false},
      {"request copy-back fails", 3, false, false, "copy_to_user",
       "kov: ERROR: Failed to copy crr to user space, change tracking is now being disabled.", true},
      {"array not owned", 3, false, true, nullptr,
       "kov: ERROR: failed to copy cru to user space, change tracking is now being disabled.", true},
  };
  // Memory of this program, never mapped into the agent's process.
  static struct change_recrod_request_v2 foreign_request;
  static struct change_record_usr_v2 foreign_array[4];
  struct ct_session *cts = fake_cts();
  for (int version : {1, 2}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "v" << version << ": " << c.name);
      queue_records(cts, 3);
      auto *req = (struct change_recrod_request_v2 *)u_alloc(sizeof(struct change_recrod_request_v2));
      void *arr = u_alloc(4 * sizeof(struct change_record_usr_v2));
      req->size = c.size;
      req->cru = c.array_unmapped ? foreign_array : (struct change_record_usr_v2 *)arr;
      if (c.request_unmapped) foreign_request = *req;
      unsigned long arg = c.request_unmapped ? (unsigned long)&foreign_request : (unsigned long)req;

      size_t mark = klog_mark();
      if (c.fault) fault_inject(c.fault, 1);
      long ret = u_ioctl(ctl_, version == 1 ? KOV_IOC_GET_CHANGED : KOV_IOC_GET_CHANGED_V2, arg);
      fault_clear_all();
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(fixture_log_count(mark, c.line, 3), 1u);
      EXPECT_EQ(atomic_read(&record_list_lenght), c.lost ? 0 : 3);
      EXPECT_EQ(atomic_read(&cts->missed_write), c.lost ? 1 : 0);
      EXPECT_EQ(any_cts_has_error(), c.lost ? 1 : 0);
      if (c.lost) {
        EXPECT_EQ(fixture_log_count(mark, "kov: INFO: CTS has been disabled 250.0[0+1048576]", 6), 1u);
      }

      // Drain, and leave tracking whole for the next case.
      if (!c.lost) expect_run(fetch(3), 0, 3);
      cts_clear_error(cts);
      u_free(arr);
      u_free(req);
    }
  }
}

}  // namespace
