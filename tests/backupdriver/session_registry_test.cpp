// The session registry: which sessions a request belongs to, the flags that
// take a session out of the request path, the users count, the first error
// reason, the agent's task names, and the teardown of whole and half-built
// sessions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/faults.h"
#include "host/klog.h"
#include "host/user.h"
#include "tests/support/session_fixture.h"

namespace {

constexpr int kErr = 3;

class RegistryTest : public SessionTest {
 protected:
  // A request as it reaches the disk's queue: whole disk, absolute sector.
  struct bio make_bio(sector_t sector, unsigned int size = 4096) {
    struct bio b = {};
    b.bi_bdev = whole_;
    b.bi_sector = sector;
    b.bi_size = size;
    return b;
  }
  std::set<struct cow_session *> sessions_of(struct bio *b, u64 *n_out = nullptr) {
    LIST_HEAD(lh);
    down(&session_list_lock);
    u64 n = get_cow_sessions(b, &lh);
    up(&session_list_lock);
    std::set<struct cow_session *> out;
    struct session_node *sn;
    list_for_each_entry(sn, &lh, list) {
      EXPECT_GE(get_users(sn->cs), 1u);
      out.insert(sn->cs);
    }
    put_cow_sessions(&lh);
    if (n_out) *n_out = n;
    EXPECT_EQ(n, out.size());
    return out;
  }
  void SetUp() override {
    SessionTest::SetUp();
    whole_ = bdget(kSda);
  }
  void TearDown() override {
    if (whole_) bdput(whole_);
    SessionTest::TearDown();
  }
  struct block_device *whole_ = nullptr;
};

TEST_F(RegistryTest, RequestBelongsToEverySessionWhoseRangeItOverlaps) {
  struct cow_session *s1 = fixture_make_session(kSda1, 0, 3);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(fixture_start_session(s1), 0);
  struct cow_session *s2 = fixture_make_session(kSda2, 0, 4);
  ASSERT_NE(s2, nullptr);
  ASSERT_EQ(fixture_start_session(s2), 0);
  EXPECT_EQ(s1->part.start_sect, kSda1Start);
  EXPECT_EQ(s2->part.nr_sects, kSda2Sects);

  struct {
    sector_t sector;
    unsigned int size;
    std::set<struct cow_session *> expected;
  } const cases[] = {
      {0, 4096, {}},
      {kSda1Start - 8, 4096, {}},  // ends where sda1 begins
      // A request of the whole disk that starts before a partition still
      // touches it.
      {kSda1Start - 1, 4096, {s1}},
      {kSda1Start - 64, 65536, {s1}},
      {kSda1Start, 4096, {s1}},
      {kSda2Start - 8, 4096, {s1}},
      // Across the border: both partitions.
      {kSda2Start - 1, 4096, {s1, s2}},
      {kSda1Start - 64, (unsigned int)(kSda1Sects + 128) * 512, {s1, s2}},
      // The first sector past sda1 is sda2's alone.
      {kSda2Start, 4096, {s2}},
      {kSda2Start + kSda2Sects - 1, 4096, {s2}},
      {kSda2Start + kSda2Sects, 4096, {}},
      // A request without data belongs where its first sector lies.
      {kSda1Start - 1, 0, {}},
      {kSda1Start, 0, {s1}},
      {kSda2Start, 0, {s2}},
      {kSda2Start + kSda2Sects, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sector << " + " << c.size);
    struct bio b = make_bio(c.sector, c.size);
    EXPECT_EQ(sessions_of(&b), c.expected);
  }
  // Every node's reference was dropped again.
  EXPECT_EQ(get_users(s1), 0u);
  EXPECT_EQ(get_users(s2), 0u);
}

TEST_F(RegistryTest, FailedAndStoppingSessionsLeaveOnlyTheRequestPath) {
  struct cow_session *s1 = fixture_make_session(kSda1, 0, 5);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(fixture_start_session(s1), 0);
  struct cow_session *s2 = fixture_make_session(kSda1, 0, 6);
  ASSERT_NE(s2, nullptr);
  ASSERT_EQ(fixture_start_session(s2), 0);
  struct bio b = make_bio(kSda1Start + 100);
  EXPECT_EQ(sessions_of(&b), (std::set<struct cow_session *>{s1, s2}));

  invalidate_session(s1, "NO COPY");
  atomic_set(&s2->sd, 1);
  EXPECT_FALSE(is_valid_session(s1));
  EXPECT_TRUE(is_error(s1));
  EXPECT_FALSE(is_shutdown(s1));
  EXPECT_FALSE(is_valid_session(s2));
  EXPECT_TRUE(is_shutdown(s2));
  EXPECT_TRUE(sessions_of(&b).empty());

  LIST_HEAD(all);
  EXPECT_EQ(get_all_sessions(&all), 2);
  EXPECT_EQ(get_users(s1), 1u);
  put_cow_sessions(&all);
  EXPECT_TRUE(list_empty(&all));
  EXPECT_EQ(get_users(s1), 0u);
  EXPECT_EQ(get_cow_session_by_id(5), s1);
  EXPECT_EQ(get_cow_session_by_id(6), s2);
  EXPECT_EQ(get_cow_session_by_id(7), nullptr);
}

TEST_F(RegistryTest, NodeAllocationIsRetriedOnceThenTheSessionIsSkipped) {
  struct cow_session *s1 = fixture_make_session(kSda1, 0, 8);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(fixture_start_session(s1), 0);
  struct cow_session *s2 = fixture_make_session(kSda1, 0, 9);
  ASSERT_NE(s2, nullptr);
  ASSERT_EQ(fixture_start_session(s2), 0);
  struct {
    const char *name;
    bool every_call;
    std::set<struct cow_session *> expected;
    size_t messages;
  } const cases[] = {
      {"first try fails", false, {s1, s2}, 0},
      {"every try fails", true, {}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct bio b = make_bio(kSda1Start);
    size_t mark = klog_mark();
    fault_inject("kmalloc", 1, c.every_call);
    std::set<struct cow_session *> got = sessions_of(&b);
    fault_clear("kmalloc");
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fixture_log_count(mark, "kov: ERROR: Could not allocate session node!", kErr), c.messages);
    EXPECT_EQ(get_users(s1), 0u);
    EXPECT_EQ(get_users(s2), 0u);
  }
}

TEST_F(RegistryTest, RequestDiagnosticsNameTheFirstMissingLink) {
  struct gendisk no_major = {};
  struct block_device no_disk = {}, disk_without_major = {};
  disk_without_major.bd_disk = &no_major;
  struct bio without_bdev = {}, without_disk = {}, without_major = {};
  without_disk.bi_bdev = &no_disk;
  without_major.bi_bdev = &disk_without_major;
  struct {
    struct bio *bio;
    const char *message;
  } const cases[] = {
      {nullptr, "kov: ERROR: NO: bio"},
      {&without_bdev, "kov: ERROR: NO: bio->bi_bdev"},
      {&without_disk, "kov: ERROR: NO: bio->bi_bdev->bd_disk"},
      {&without_major, "kov: ERROR: NO: bio->bi_bdev->bd_disk->major"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    size_t mark = klog_mark();
    LIST_HEAD(lh);
    EXPECT_EQ(get_cow_sessions(c.bio, &lh), 0u);
    EXPECT_TRUE(list_empty(&lh));
    std::vector<klog_line> lines = klog_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.message);
    EXPECT_EQ(lines[0].level, kErr);
  }
  size_t mark = klog_mark();
  struct bio fine = make_bio(0);
  check_bio(&fine);
  EXPECT_TRUE(klog_since(mark).empty());
}

TEST_F(RegistryTest, UsersCountNeverGoesBelowZero) {
  struct cow_session *s = fixture_make_session(kSda1);
  ASSERT_NE(s, nullptr);
  dec_users(s);
  EXPECT_EQ(get_users(s), 0u);
  inc_users(s);
  inc_users(s);
  dec_users(s);
  EXPECT_EQ(get_users(s), 1u);
  dec_users(s);
  dec_users(s);
  EXPECT_EQ(get_users(s), 0u);
}

TEST_F(RegistryTest, FirstErrorReasonIsKept) {
  struct cow_session *s = fixture_make_session(kSda1);
  ASSERT_NE(s, nullptr);
  invalidate_session(nullptr, "ignored");
  invalidate_session(s, "FILE IO ERROR");
  invalidate_session(s, "OUT OF MEMORY");
  EXPECT_EQ(atomic_read(&s->error), 1);
  EXPECT_STREQ(s->errorMsg, "FILE IO ERROR");

  // A reason of the buffer's size or more fills it, with no terminator.
  struct cow_session *t = fixture_make_session(kSda1);
  ASSERT_NE(t, nullptr);
  std::string long_reason(300, 'x');
  invalidate_session(t, long_reason.c_str());
  EXPECT_EQ(std::string(t->errorMsg, COW_ERROR_MSG_LEN), std::string(COW_ERROR_MSG_LEN, 'x'));
}

TEST_F(RegistryTest, ConcurrentFirstErrorsStoreExactlyOneWholeReason) {
  const std::vector<std::string> reasons = {"FILE IO ERROR", "OUT OF MEMORY", "NO COPY", "USER QUOTA REACHED"};
  for (int round = 0; round < 50; round++) {
    struct cow_session *s = fixture_make_session(kSda1);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const std::string &r : reasons) {
      threads.emplace_back([&, r] {
        while (!go.load()) {
        }
        invalidate_session(s, r.c_str());
      });
    }
    go = true;
    for (auto &t : threads) t.join();
    std::string stored(s->errorMsg);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), stored), reasons.end()) << stored;
    fixture_stop_session(s);
  }
}

TEST(AgentTaskName, RecognisedByItsFirstThreeLetters) {
  struct {
    const char *comm;
    bool expected;
  } const cases[] = {
      {"qel", true}, {"qelx", true}, {"qelagent-io", true}, {"qe", false}, {"xqel", false}, {"QEL", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.comm);
    int result = -1;
    std::thread t([&] {
      u_set_comm(c.comm);
      result = is_qel_process();
    });
    t.join();
    EXPECT_EQ(result, c.expected ? 1 : 0);
  }
}

// Creation stopped at every possible allocation: the teardown of what was
// made releases exactly that, no more (no double free under ASan) and no less
// (the live counts come back), and drops the record reference it took.
TEST_F(RegistryTest, TeardownOfHalfBuiltSessionReleasesExactlyWhatWasSet) {
  // A session of the same disk keeps the record linked, so its count shows
  // whether the half-built session's reference came back.
  struct cow_session *holder = fixture_make_session(kSda2);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(fixture_start_session(holder), 0);
  struct saved_mrf *smrf = holder->smrf;

  struct {
    const char *point;
    unsigned long nth;
  } const cases[] = {
      {"kmalloc", 1},   // the session record
      {"kmalloc", 2},   // error buffer
      {"kmalloc", 4},   // snap info
      {"kmalloc", 6},   // page cache
      {"vmalloc", 1},   // chunk table
      {"vmalloc", 2},   // in-flight table
      {"kmalloc", 7},   // first I/O thread queue
      {"kmalloc", 40},  // a queue in the middle
      {"bdget", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.nth));
    long kmem = host_kmalloc_live(), vmem = host_vmalloc_live();
    int count = atomic_read(&smrf->count);
    fault_inject(c.point, c.nth);
    EXPECT_EQ(fixture_make_session(kSda1), nullptr);
    fault_clear(c.point);
    EXPECT_EQ(host_kmalloc_live(), kmem);
    EXPECT_EQ(host_vmalloc_live(), vmem);
    EXPECT_EQ(atomic_read(&smrf->count), count);
  }
}

TEST_F(RegistryTest, TeardownReleasesEverythingTheSessionOwns) {
  long kmem = host_kmalloc_live(), vmem = host_vmalloc_live(), pages = host_pages_live();
  struct cow_session *s = fixture_make_session(kSda1);
  ASSERT_NE(s, nullptr);
  // Records in both tables, two cached pages, a page-tree node with its page.
  struct cow_chunk *cc = alloc_cow_chunk();
  cc->old_chunk = 3;
  add_cow_chunk(&s->chunk_table, cc);
  struct if_chunk *ic = alloc_if_chunk(4);
  add_and_inc_if(s, ic);
  for (int i = 0; i < 2; i++) {
    struct simple_cached_page *p = (struct simple_cached_page *)kzalloc(sizeof(*p), GFP_KERNEL);
    p->page = alloc_page(GFP_KERNEL);
    list_add(&p->list, &s->spc->list);
    s->spc->size++;
  }
  struct rb_cache *node = alloc_rb_cache();
  memset(node, 0, sizeof(*node));
  node->n = 8;
  node->p = alloc_page(GFP_KERNEL);
  rb_link_node(&node->node, nullptr, &s->page_tree.rb_node);
  rb_insert_color(&node->node, &s->page_tree);

  fixture_stop_session(s);
  EXPECT_EQ(host_kmalloc_live(), kmem);
  EXPECT_EQ(host_vmalloc_live(), vmem);
  EXPECT_EQ(host_pages_live(), pages);
}

}  // namespace
