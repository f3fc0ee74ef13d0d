// The session queries through the control device: the two session lists,
// the session count and the string queries, with live, failed and no
// sessions, and what each leaves in the agent's records when it fails.
#include <climits>

#include "host/faults.h"
#include "support/agent_session.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned char kFill = 0x5a;  // what the agent's records hold before a query

class Queries : public TrackedAgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    list_ = (struct session_list *)u_alloc(KOV_FIXED_LIST_LEN * sizeof(struct session_list));
    slr_ = (struct session_list_request *)u_alloc(sizeof(struct session_list_request));
    gs_ = (struct get_string *)u_alloc(sizeof(struct get_string));
    count_ = (int *)u_alloc(sizeof(int));
  }

  void TearDown() override {
    for (int id : ids_) agent_stop_session(ctl_, ssr_, id);
    if (sda2_) fs_umount(sda2_);
    TrackedAgentTest::TearDown();
  }

  // Starts a session; returns its reply.
  struct snap_shot_request start_on(int minor, int mode) {
    if (minor == 2 && !sda2_) sda2_ = fs_mount("/dev/sda2");
    std::string base = dir_ + "/s" + std::to_string(starts_++);
    EXPECT_EQ(agent_start_session(ctl_, ssr_, minor, mode, base), 0);
    ids_.push_back(ssr_->id);
    return *ssr_;
  }
  void stop_id(int id) {
    EXPECT_EQ(agent_stop_session(ctl_, ssr_, id), 0);
    ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
  }

  long ioctl(unsigned int cmd, const void *arg) { return u_ioctl(ctl_, cmd, (unsigned long)arg); }

  // The fixed-size list, with the agent's array filled with kFill first.
  long fixed_list() {
    memset(list_, kFill, KOV_FIXED_LIST_LEN * sizeof(struct session_list));
    return ioctl(KOV_IOC_GET_LIST, list_);
  }
  // The variable-size list into `n` records of the agent's (kFill first).
  long list2(int size) {
    memset(list_, kFill, KOV_FIXED_LIST_LEN * sizeof(struct session_list));
    memset(slr_, 0, sizeof(*slr_));
    slr_->size = size;
    slr_->sl = list_;
    return ioctl(KOV_IOC_GET_LIST2, slr_);
  }
  long string_query(unsigned int cmd, int id) {
    memset(gs_, 'x', sizeof(*gs_));
    gs_->id = id;
    return ioctl(cmd, gs_);
  }

  static bool all(const void *p, size_t len, unsigned char v) {
    const unsigned char *b = (const unsigned char *)p;
    return std::all_of(b, b + len, [v](unsigned char c) { return c == v; });
  }
  bool record_untouched(int i) { return all(&list_[i], sizeof(list_[i]), kFill); }

  // One summary compared with the start reply of its session.
  static void expect_summary(const struct session_list &sl, const struct snap_shot_request &started, int mode) {
    EXPECT_EQ(sl.id, started.id);
    EXPECT_TRUE(all(sl.hole0, sizeof(sl.hole0), kFill));  // the hole is left as sent
    EXPECT_EQ(sl.time, started.time);
    EXPECT_EQ(sl.block_size, 65536u);
    EXPECT_EQ(sl.sec_get_freez, started.sec_get_freez);
    EXPECT_EQ(sl.nsec_get_freez, started.nsec_get_freez);
    EXPECT_EQ(sl.sec_froze, started.sec_froze);
    EXPECT_EQ(sl.nsec_froze, started.nsec_froze);
    EXPECT_EQ(sl.mode, mode);
    EXPECT_EQ(sl.error, 0);
  }

  struct session_list *list_ = nullptr;
  struct session_list_request *slr_ = nullptr;
  struct get_string *gs_ = nullptr;
  int *count_ = nullptr;
  fs_standin *sda2_ = nullptr;
  std::vector<int> ids_;
  int starts_ = 0;
};

TEST_F(Queries, WithoutSessions) {
  EXPECT_EQ(fixed_list(), 0);
  for (int i = 0; i < KOV_FIXED_LIST_LEN; i++) EXPECT_TRUE(record_untouched(i)) << i;

  EXPECT_EQ(list2(3), 0);
  EXPECT_TRUE(all(list_, 3 * sizeof(struct session_list), 0));
  EXPECT_TRUE(record_untouched(3));

  *count_ = 99;
  EXPECT_EQ(ioctl(KOV_IOC_GET_LIST_COUNT, count_), 0);
  EXPECT_EQ(*count_, 0);

  for (unsigned int cmd : {KOV_IOC_GET_DEV_PATH, KOV_IOC_GET_BACKING_FILE}) {
    EXPECT_EQ(string_query(cmd, 1), -1);
    EXPECT_EQ(gs_->id, 1);
    EXPECT_TRUE(all(gs_->string, sizeof(gs_->string), 'x'));
  }
  EXPECT_EQ(string_query(KOV_IOC_GET_SESSION_ERROR, 1), 0);
  EXPECT_STREQ(gs_->string, "NO ERROR");
  EXPECT_TRUE(all(gs_->string + 8, sizeof(gs_->string) - 8, 0));
}

// The lists follow the order of the starts, not of the ids; the count and the
// capacity of the variable-size list decide how many come back.
TEST_F(Queries, ListsInStartOrder) {
  struct snap_shot_request a = start_on(1, KOV_MODE_USER_SPACE_FILE);
  struct snap_shot_request b = start_on(2, KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES);
  stop_id(a.id);
  // Bits the driver does not know are kept with the session and listed.
  struct snap_shot_request c = start_on(1, KOV_MODE_USER_SPACE_FILE | 16);
  ASSERT_NE(b.id, c.id);
  const int modes[] = {KOV_MODE_USER_SPACE_FILE | KOV_MODE_TRACK_CHANGES, KOV_MODE_USER_SPACE_FILE | 16};
  const struct snap_shot_request *order[] = {&b, &c};

  *count_ = 99;
  EXPECT_EQ(ioctl(KOV_IOC_GET_LIST_COUNT, count_), 0);
  EXPECT_EQ(*count_, 2);

  ASSERT_EQ(fixed_list(), 0);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    expect_summary(list_[i], *order[i], modes[i]);
    EXPECT_EQ(list_[i].changed_blocks, 0u);
  }
  for (int i = 2; i < KOV_FIXED_LIST_LEN; i++) EXPECT_TRUE(record_untouched(i)) << i;

  struct Case {
    int size;
    int listed;
  };
  for (const Case &k : {Case{16, 2}, Case{1, 1}, Case{0, 0}}) {
    SCOPED_TRACE(k.size);
    ASSERT_EQ(list2(k.size), 0);
    for (int i = 0; i < k.listed; i++) EXPECT_EQ(list_[i].id, order[i]->id);
    for (int i = k.listed; i < k.size; i++) EXPECT_TRUE(all(&list_[i], sizeof(list_[i]), 0)) << i;
    for (int i = k.size; i < KOV_FIXED_LIST_LEN; i++) EXPECT_TRUE(record_untouched(i)) << i;
  }
}

TEST_F(Queries, ChangedBlocksCountsChunksWhosePreservationBegan) {
  start();
  lend_started(1);
  write_origin(0, 4096, 1);
  write_origin(4096, 4096, 1);               // the same chunk again
  write_origin(3 * kChunk, 4096, 1);
  write_origin(6 * kChunk - 4096, 8192, 1);  // across chunks 5 and 6
  ASSERT_EQ(fixed_list(), 0);
  EXPECT_EQ(list_[0].id, kSessionId);
  EXPECT_EQ(list_[0].changed_blocks, 4u);
  EXPECT_EQ(list_[0].block_size, 65536u);
}

TEST_F(Queries, StringQueriesOfALiveSession) {
  start();
  EXPECT_EQ(string_query(KOV_IOC_GET_DEV_PATH, kSessionId), 0);
  EXPECT_STREQ(gs_->string, "/dev/sda1");
  EXPECT_EQ(gs_->string[10], 'x');  // past the terminator: as sent

  const std::string default_name = dir_ + "/snap.cow_kov1";
  EXPECT_EQ(string_query(KOV_IOC_GET_BACKING_FILE, kSessionId), 0);
  EXPECT_EQ(std::string(gs_->string), default_name);
  EXPECT_EQ(gs_->string[default_name.size() + 1], 'x');

  // The name handed over with the backing file replaces the default.
  int fd = u_open((dir_ + "/given").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  auto *scf = (struct set_cow_file *)u_alloc(sizeof(struct set_cow_file));
  scf->id = kSessionId;
  scf->fd = fd;
  snprintf(scf->backing_file, sizeof(scf->backing_file), "/backup/given");
  ASSERT_EQ(ioctl(KOV_IOC_SET_COW_FILE, scf), 0);
  EXPECT_EQ(string_query(KOV_IOC_GET_BACKING_FILE, kSessionId), 0);
  EXPECT_STREQ(gs_->string, "/backup/given");

  // A healthy session's error text is empty: 256 zero bytes, the rest as sent.
  EXPECT_EQ(string_query(KOV_IOC_GET_SESSION_ERROR, kSessionId), 0);
  EXPECT_TRUE(all(gs_->string, COW_ERROR_MSG_LEN, 0));
  EXPECT_TRUE(all(gs_->string + COW_ERROR_MSG_LEN, sizeof(gs_->string) - COW_ERROR_MSG_LEN, 'x'));

  // Another id: the path queries fail with the record unchanged.
  for (unsigned int cmd : {KOV_IOC_GET_DEV_PATH, KOV_IOC_GET_BACKING_FILE}) {
    EXPECT_EQ(string_query(cmd, kSessionId + 1), -1);
    EXPECT_TRUE(all(gs_->string, sizeof(gs_->string), 'x'));
  }
  EXPECT_EQ(string_query(KOV_IOC_GET_SESSION_ERROR, kSessionId + 1), 0);
  EXPECT_STREQ(gs_->string, "NO ERROR");
}

// A session ended by its lent thread (the backing file system fell below the
// agent's quota) is listed as failed and its reason can be read.
TEST_F(Queries, FailedSessionReportsItsReason) {
  host_set_time_scale(0.01);
  start(1000);
  for (int k = 0; k < 161; k++) write_origin((uint64_t)k * kChunk, 4096, 1);
  u_statfs_override(dir_.c_str(), 10);
  lent_thread *t = lend();
  ASSERT_TRUE(eventually([&] { return t->done.load(); }));

  ASSERT_EQ(fixed_list(), 0);
  EXPECT_EQ(list_[0].id, kSessionId);
  EXPECT_NE(list_[0].error, 0);
  EXPECT_EQ(list_[0].changed_blocks, 161u);

  EXPECT_EQ(string_query(KOV_IOC_GET_SESSION_ERROR, kSessionId), 0);
  EXPECT_STREQ(gs_->string, "USER QUOTA REACHED");
  EXPECT_TRUE(all(gs_->string + 18, COW_ERROR_MSG_LEN - 18, 0));
  EXPECT_TRUE(all(gs_->string + COW_ERROR_MSG_LEN, sizeof(gs_->string) - COW_ERROR_MSG_LEN, 'x'));
}

// Every failure returns -1; the copy-in of the fixed list and the copy-backs
// of the variable list and the count say nothing.
TEST_F(Queries, FailuresOfCopiesAndAllocations) {
  // Memory of this program, never mapped into the agent's process.
  static unsigned char foreign[KOV_FIXED_LIST_LEN * sizeof(struct session_list)];
  enum Arg { kOwn, kForeign, kForeignArray };
  struct Case {
    const char *name;
    unsigned int cmd;
    Arg arg;
    int size;  // nr 33 only
    const char *fault;
    const char *line;  // none: no error line at all
  };
  const Case cases[] = {
      {"list: not owned", KOV_IOC_GET_LIST, kForeign, 0, nullptr, nullptr},
      {"list: allocation", KOV_IOC_GET_LIST, kOwn, 0, "kmalloc", "kov: ERROR: Could not allocate session list."},
      {"list: copy-back", KOV_IOC_GET_LIST, kOwn, 0, "copy_to_user",
       "kov: ERROR: Could not copy session list to user space."},
      {"list2: request not owned", KOV_IOC_GET_LIST2, kForeign, 1, nullptr,
       "kov: ERROR: Could not copy session list requset from user space."},
      {"list2: negative size", KOV_IOC_GET_LIST2, kOwn, -1, nullptr, "kov: ERROR: Could not allocate session list."},
      {"list2: most negative size", KOV_IOC_GET_LIST2, kOwn, INT_MIN, nullptr,
       "kov: ERROR: Could not allocate session list."},
      {"list2: size too large", KOV_IOC_GET_LIST2, kOwn, INT_MAX, nullptr,
       "kov: ERROR: Could not allocate session list."},
      {"list2: allocation", KOV_IOC_GET_LIST2, kOwn, 1, "kmalloc", "kov: ERROR: Could not allocate session list."},
      {"list2: array not owned", KOV_IOC_GET_LIST2, kForeignArray, 1, nullptr, nullptr},
      {"count: not owned", KOV_IOC_GET_LIST_COUNT, kForeign, 0, nullptr, nullptr},
      {"device path: allocation", KOV_IOC_GET_DEV_PATH, kOwn, 0, "kmalloc", "kov: ERROR: Could not allocate string."},
      {"backing file: not owned", KOV_IOC_GET_BACKING_FILE, kForeign, 0, nullptr,
       "kov: ERROR: Could not copy string request from user space."},
      {"error: copy-back", KOV_IOC_GET_SESSION_ERROR, kOwn, 0, "copy_to_user",
       "kov: ERROR: Could not copy string erquest to user space."},
  };
  start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *own = list_;
    memset(list_, kFill, KOV_FIXED_LIST_LEN * sizeof(struct session_list));
    if (c.cmd == KOV_IOC_GET_LIST2) {
      slr_->size = c.size;
      slr_->sl = c.arg == kForeignArray ? (struct session_list *)foreign : list_;
      own = slr_;
    } else if (c.cmd == KOV_IOC_GET_LIST_COUNT) {
      own = count_;
    } else if (c.cmd != KOV_IOC_GET_LIST) {
      gs_->id = kSessionId;
      own = gs_;
    }
    size_t mark = klog_mark();
    if (c.fault) fault_inject(c.fault, 1);
    long ret = ioctl(c.cmd, c.arg == kForeign ? (void *)foreign : own);
    fault_clear_all();
    EXPECT_EQ(ret, -1);
    size_t errors = 0;
    for (const klog_line &l : klog_since(mark)) errors += l.level == 3;
    if (c.line) {
      EXPECT_EQ(fixture_log_count(mark, c.line, 3), 1u);
    } else {
      EXPECT_EQ(errors, 0u);
    }
    if (c.cmd == KOV_IOC_GET_LIST2 && c.arg != kForeignArray) {
      EXPECT_TRUE(record_untouched(0));
    }
  }
  // Nothing was changed by any of it.
  ASSERT_EQ(fixed_list(), 0);
  EXPECT_EQ(list_[0].id, kSessionId);
  EXPECT_EQ(list_[0].error, 0);
}

}  // namespace
