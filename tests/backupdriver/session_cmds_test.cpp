// The session commands through the control device, issued by an agent task
// ("qel...") with its records in its own memory: start, stop, get-device and
// set-backing-file, and what they leave behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/fs_standin.h"
#include "host/klog.h"
#include "host/user.h"

namespace {

constexpr int kMajor = 8;

// Level 3 is the kernel's error level. The texts keep their log order, so comparing the result
// with a whole vector checks the wording, the order and that no further error was logged after the
// mark.
std::vector<std::string> errors_since(size_t mark) {
  std::vector<std::string> out;
  for (const klog_line &l : klog_since(mark))
    if (l.level == 3) out.push_back(l.text);
  return out;
}

// Compares the whole text, not a part of it: a message with one extra character counts as zero. A
// check for a count of 0 therefore only means something while the text given matches the driver's
// wording exactly.
size_t count_since(size_t mark, const std::string &text) {
  size_t n = 0;
  for (const klog_line &l : klog_since(mark)) n += l.text == text;
  return n;
}

// Each test plays the agent: helpers fill one of two shared records, issue the command through
// ctl_ and leave the reply in the record. Since start, stop and device_id all reuse ssr_, a reply
// field has to be read before the next helper call overwrites it. googletest runs TearDown even
// when an ASSERT ends SetUp early, which is why the members start out null or -1.
class SessionCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(u_insmod("kov"), 0);
    host_disk_params p;
    p.name = "sda";
    p.major = kMajor;
    p.size_bytes = 64ull << 20;
    // Start and length in sectors: the first partition covers 2048 to 43007 and the second begins
    // right after it at 43008, ending at 83968, well inside the 131072 sectors of 64 MiB. Only
    // sda1 gets a file system, so sda2 serves as the device that exists but is not mounted.
    p.partitions = {{2048, 40960}, {43008, 40960}};
    disk_ = host_disk_create(p);
    ASSERT_NE(disk_, nullptr);
    fs_ = fs_mount("/dev/sda1");
    ASSERT_NE(fs_, nullptr);
    queue_ = host_disk_gendisk(disk_)->queue;
    // Read before any session exists. A session replaces this function with cow_request for the
    // whole disk, so comparing against the saved pointer tells whether the take-over has been
    // undone.
    original_fn_ = queue_->make_request_fn;
    // The stop's retries are 1000 ms apart: run them at 10 ms.
    host_set_time_scale(0.01);

    agent_ = u_process_create("qel-agent");
    // The task is entered before the control device is opened and the records are allocated, so
    // that the descriptor and both records belong to the agent. Commands are then issued from this
    // same thread.
    u_task_enter(agent_, "qelagent");
    ctl_ = u_open("/dev/kovdriver", O_RDWR);
    ASSERT_GE(ctl_, 0);
    ssr_ = (snap_shot_request *)u_alloc(sizeof(snap_shot_request));
    scf_ = (set_cow_file *)u_alloc(sizeof(set_cow_file));
    ASSERT_NE(ssr_, nullptr);
    ASSERT_NE(scf_, nullptr);
  }

  void TearDown() override {
    if (ctl_ >= 0) u_close(ctl_);
    u_task_leave();
    u_process_destroy(agent_);
    // The scale outlives the fixture object, so it is put back for tests that run later in the
    // same process. The file system is unmounted before its disk is destroyed.
    host_set_time_scale(1.0);
    u_rmmod("kov");
    if (fs_) fs_umount(fs_);
    if (disk_) host_disk_destroy(disk_);
  }

  // Fills the agent's request record; `id` is set to a marker so that a
  // reply that leaves it alone can be told apart.
  void fill(int major, int minor, int mode, const char *backing) {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = 77;
    ssr_->major = major;
    ssr_->minor = minor;
    ssr_->mode = mode;
    snprintf(ssr_->device_name, sizeof(ssr_->device_name), "sda%d", minor);
    snprintf(ssr_->device_path, sizeof(ssr_->device_path), "/dev/sda%d", minor);
    snprintf(ssr_->backing_file, sizeof(ssr_->backing_file), "%s", backing);
  }

  long ioctl(unsigned int cmd, void *rec) { return u_ioctl(ctl_, cmd, (unsigned long)rec); }

  // Starts a session on sda1; returns its id, or -1.
  int start(const char *backing, int mode = KOV_MODE_USER_SPACE_FILE) {
    fill(kMajor, 1, mode, backing);
    // Every failure gives -1, whatever the reply says. Tests that need the id or mode of a refused
    // start fill the record and call ioctl themselves.
    if (ioctl(KOV_IOC_START, ssr_) != 0) return -1;
    return ssr_->id;
  }

  // The record is cleared first, so a backing file found in it afterwards was written by the
  // driver and is not left over from the start. Callers read backing_file and active_sessions from
  // ssr_ after this returns.
  long stop(int id) {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = id;
    return ioctl(KOV_IOC_STOP, ssr_);
  }

  // Hands back the raw result, because the command has two outcomes other than -1: SetBackingFile
  // expects 0 for a file that was set or an unknown id, and 1 for a refusal.
  long set_file(int id, int fd, const char *path) {
    memset(scf_, 0, sizeof(*scf_));
    scf_->id = id;
    scf_->fd = fd;
    snprintf(scf_->backing_file, sizeof(scf_->backing_file), "%s", path);
    return ioctl(KOV_IOC_SET_COW_FILE, scf_);
  }

  // The id the get-device command reports for sda<minor>, or -1.
  int device_id(int minor) {
    // Because fill puts 77 in the id, a command that reported success without writing the id would
    // return 77 here and fail the comparison with a real session number.
    fill(kMajor, minor, 0, "");
    return ioctl(KOV_IOC_GET_DEV, ssr_) == 0 ? ssr_->id : -1;
  }

  // The process id keeps test processes running at the same time apart, and the tag keeps the
  // files of one test apart.
  std::string temp_path(const char *tag) {
    return "/tmp/kov_cmds_" + std::to_string(getpid()) + "_" + tag;
  }

  host_disk *disk_ = nullptr;
  fs_standin *fs_ = nullptr;
  struct request_queue *queue_ = nullptr;
  make_request_fn *original_fn_ = nullptr;
  host_process *agent_ = nullptr;
  int ctl_ = -1;
  snap_shot_request *ssr_ = nullptr;
  set_cow_file *scf_ = nullptr;
};

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

TEST_F(SessionCommands, StartRepliesWithIdTimingsAndCount) {
  // Together with the second get_seconds() below, this brackets the start, so the reported time
  // can be checked without knowing it exactly, even if the clock ticks over in between.
  unsigned long before = get_seconds();
  fill(kMajor, 1, KOV_MODE_USER_SPACE_FILE, "/backup/a");
  size_t mark = klog_mark();
  ASSERT_EQ(ioctl(KOV_IOC_START, ssr_), 0);
  EXPECT_EQ(ssr_->id, 1);
  EXPECT_EQ(ssr_->mode, KOV_MODE_USER_SPACE_FILE | KOV_MODE_STARTED);
  EXPECT_EQ(ssr_->active_sessions, 1);
  EXPECT_GE(ssr_->time, before);
  EXPECT_LE(ssr_->time, get_seconds());
  // The nanosecond fields hold the remainder below one second. A value of 1000000000 or more would
  // mean that a difference was taken without borrowing from the seconds.
  EXPECT_LT(ssr_->nsec_froze, 1000000000u);
  EXPECT_LT(ssr_->nsec_get_freez, 1000000000u);
  EXPECT_EQ(count_since(mark, "kov: INFO: starting new session on device:(8,1)."), 1u);
  EXPECT_EQ(count_since(mark, "kov: INFO: session started for device:(8,1) with session id: kov1"), 1u);
  EXPECT_EQ(queue_->make_request_fn, cow_request);

  // A reply that already carries the started bit keeps its other bits.
  fill(kMajor, 1, KOV_MODE_USER_SPACE_FILE | KOV_MODE_STARTED, "/backup/b");
  ASSERT_EQ(ioctl(KOV_IOC_START, ssr_), 0);
  EXPECT_EQ(ssr_->id, 2);
  EXPECT_EQ(ssr_->mode, KOV_MODE_USER_SPACE_FILE | KOV_MODE_STARTED);
  EXPECT_EQ(ssr_->active_sessions, 2);
}

// One refused start: what is set up first, what the request carries, the
// error lines it must produce (and no others), the id in the reply.
class StartRefusal;
// The setup is a plain function pointer that receives the running test, because the rows are built
// before any fixture exists. The same row supplies both the request and the expected outcome, so a
// new check in the driver needs only a new row.
struct Refusal {
  const char *name;
  void (*setup)(StartRefusal *);
  int major, minor, mode;
  const char *backing;
  std::vector<std::string> errors;
  int reply_id;
};

// googletest finds this by argument-dependent lookup and prints the row's name. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// The setup functions are not members and cannot reach the fixture's protected parts, so the using
// declarations make the two helpers public and fs() hands out the file system.
class StartRefusal : public SessionCommands, public testing::WithParamInterface<Refusal> {
 public:
  using SessionCommands::start;
  using SessionCommands::ioctl;
  fs_standin *fs() { return fs_; }
};

TEST_P(StartRefusal, RefusesWithItsMessageAndLeavesNoSession) {
  const Refusal &c = GetParam();
  c.setup(this);
  // A failed ASSERT inside a setup function only returns from that function. This check keeps the
  // test from going on with a half-built starting state.
  if (HasFatalFailure()) return;
  // Both numbers are taken after the setup, so the comparisons below measure the refused start
  // alone: 16 sessions for MaxSessions, 1 for BackingFileInUse, 0 for the other rows.
  int count = session_count;
  int next = next_replica();
  fill(c.major, c.minor, c.mode, c.backing);
  size_t mark = klog_mark();
  EXPECT_EQ(ioctl(KOV_IOC_START, ssr_), -1);
  EXPECT_EQ(errors_since(mark), c.errors);
  EXPECT_EQ(ssr_->id, c.reply_id);
  EXPECT_EQ(ssr_->active_sessions, count);
  EXPECT_EQ(ssr_->mode, c.mode);
  EXPECT_EQ(session_count, count);
  EXPECT_EQ(next_replica(), next);
  // With a session still running the queue rightly stays taken over. Only when there is none must
  // the refused start have left, or put back, the original function.
  if (count == 0) {
    EXPECT_EQ(queue_->make_request_fn, original_fn_);
  }
}

const int kFile = KOV_MODE_USER_SPACE_FILE;

// Fills every slot the driver allows. The first one, with i = 0, asks for "/backup/s0" and gets id
// 1, so its file is named "/backup/s0.cow_kov1", the very name the MaxSessions row sends to break
// the later in-use check as well.
void sixteen_sessions(StartRefusal *t) {
  for (int i = 0; i < 16; i++) ASSERT_EQ(t->start(("/backup/s" + std::to_string(i)).c_str()), i + 1);
}
void one_session(StartRefusal *t) { ASSERT_EQ(t->start("/backup/x"), 1); }
// The unload stops the session and also leaves the driver refusing new starts, which is the state
// the NotAccepting row needs. The session count is back to 0 afterwards.
void unloaded(StartRefusal *t) {
  one_session(t);
  ASSERT_EQ(t->ioctl(KOV_IOC_UNLOAD, nullptr), 0);
}
void nothing(StartRefusal *) {}
// Only arms the fault; it fires at the next freeze, which is the one made by the start under test.
void failing_freeze(StartRefusal *t) { fs_fail_next_freeze(t->fs(), -EIO); }

// Later rows also break the checks that come after theirs, so the order of
// the checks shows.
const Refusal kRefusals[] = {
    {"MaxSessions", sixteen_sessions, 121, 1, kFile, "/backup/s0.cow_kov1",
     {"kov: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!"}, 77},
    {"ReplicaMajor", unloaded, 121, 1, kFile, "/backup/x.cow_kov1",
     {"kov: ERROR: Can not take snapshot of Kovanet Device!"}, 77},
    {"NotAccepting", unloaded, kMajor, 1, kFile, "/backup/y",
     {"kov: ERROR: Driver is currently not accepting new Kovanet sessions request."}, 77},
    {"BackingFileInUse", one_session, kMajor, 2, 0, "/backup/x.cow_kov1",
     {"kov: ERROR: Backing file `/backup/x.cow_kov1' is already in use by another active session."}, -2},
    {"NotMounted", nothing, kMajor, 2, 0, "/backup/y",
     {"kov: ERROR: please check that the device (8,2) is mounted!",
      "kov: ERROR: could not create new session for device:(8,2)."},
     77},
    {"NoUserSpaceFile", nothing, kMajor, 1, 0, "/backup/y",
     {"kov: ERROR: Error: USER_SPACE_FILE was not set!", "kov: ERROR: could not start new session for device:(8,1)."},
     77},
    {"FreezeFails", failing_freeze, kMajor, 1, kFile, "/backup/y",
     {"kov: ERROR: could not freeze block device (8,1).",
      "kov: ERROR: could not start new session for device:(8,1)."},
     77},
};

// The row's name becomes part of the test name in place of an index. googletest accepts only
// letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(InOrder, StartRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(SessionCommands, SeventeenthStartRefusedUntilOneStops) {
  for (int i = 0; i < 16; i++) ASSERT_EQ(start(("/backup/s" + std::to_string(i)).c_str()), i + 1);
  EXPECT_EQ(start("/backup/extra"), -1);
  ASSERT_EQ(stop(5), 0);
  EXPECT_EQ(ssr_->active_sessions, 15);
  // Numbers 1 to 4 and 6 to 16 are still taken, so the new session gets 5 and not 17. The refused
  // start before it must not have used up a number.
  EXPECT_EQ(start("/backup/extra"), 5);  // the freed replica number
}

TEST_F(SessionCommands, StartWhoseReplyCannotBeCopiedLeavesNoSession) {
  // Change tracking is switched on so that the undo has something it must leave alone: the
  // tracking session outlives the cow session that brought it in.
  fill(kMajor, 1, kFile | KOV_MODE_TRACK_CHANGES, "/backup/a");
  // Fails the first copy to user memory. The reply is copied only after the session has started,
  // so the driver has to take down a session that is already live.
  fault_inject("copy_to_user", 1);
  size_t mark = klog_mark();
  EXPECT_EQ(ioctl(KOV_IOC_START, ssr_), -1);
  // Cleared before device_id, whose own reply has to be copied out. A leftover fault would make it
  // return -1 for the wrong reason.
  fault_clear("copy_to_user");
  EXPECT_EQ(count_since(mark, "kov: ERROR: Could not copy snapshot request to user space."), 1u);
  EXPECT_EQ(session_count, 0);
  EXPECT_TRUE(list_empty(&session_list_head));
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(device_id(1), -1);
  // The session's hold is gone; the change-tracking session it started keeps
  // its own.
  ASSERT_FALSE(list_empty(&ct_list_head));
  struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
  EXPECT_EQ(atomic_read(&cts->smrf->mapped), 1);
  // The same backing file can be used again.
  EXPECT_EQ(start("/backup/a"), 1);
}

// ---------------------------------------------------------------------------
// Stop
// ---------------------------------------------------------------------------

TEST_F(SessionCommands, StopOfUnknownIdSucceedsAndChangesNothing) {
  ASSERT_EQ(start("/backup/a"), 1);
  // Filled by hand because stop() would clear the record, and the test needs a path in it to show
  // that it comes back as sent. The session count is still filled in, although no session matched.
  memset(ssr_, 0, sizeof(*ssr_));
  ssr_->id = 9;
  snprintf(ssr_->backing_file, sizeof(ssr_->backing_file), "/as/sent");
  EXPECT_EQ(ioctl(KOV_IOC_STOP, ssr_), 0);
  EXPECT_STREQ(ssr_->backing_file, "/as/sent");
  EXPECT_EQ(ssr_->active_sessions, 1);
  EXPECT_EQ(device_id(1), 1);
}

TEST_F(SessionCommands, StopReplyCarriesTheBackingFileLastSet) {
  std::string path = temp_path("stop");
  struct Case {
    const char *name;
    bool set_file;
    std::string want;
  };
  const Case cases[] = {
      {"from creation", false, "/backup/a.cow_kov1"},
      {"from set-backing-file", true, "/real/backing.file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Id 1 is expected in both rounds, which also shows that the stop of the first round gave its
    // replica number back.
    ASSERT_EQ(start("/backup/a"), 1);
    if (c.set_file) {
      int fd = u_open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(set_file(1, fd, "/real/backing.file"), 0);
      u_close(fd);  // the session holds its own reference
    }
    size_t mark = klog_mark();
    ASSERT_EQ(stop(1), 0);
    // In the second case the open file lies at the temporary path while the record names
    // "/real/backing.file". The reply shows the name from the record, so it is not derived from
    // the descriptor.
    EXPECT_EQ(std::string(ssr_->backing_file), c.want);
    EXPECT_EQ(ssr_->active_sessions, 0);
    EXPECT_EQ(count_since(mark, "kov: INFO: stopping kov session kov1."), 1u);
    EXPECT_EQ(count_since(mark, "kov: INFO: kov session kov1 stopped."), 1u);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    EXPECT_EQ(queue_->make_request_fn, original_fn_);
  }
  unlink(path.c_str());
}

TEST_F(SessionCommands, StopRefusedWhileReplicaIsMountedByAnotherProcess) {
  ASSERT_EQ(start("/backup/a"), 1);
  fs_standin *replica_fs = nullptr;
  // Mounted by a process that is not the agent's.
  std::thread([&] { replica_fs = fs_mount("/dev/kov1"); }).join();
  // The join has finished by now, so the pointer written in the other thread can be read here
  // without a lock.
  ASSERT_NE(replica_fs, nullptr);

  size_t mark = klog_mark();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(1), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(count_since(mark, "kov: ERROR: Can not stop mounted kov session kov1, please unmount and try again."),
            1u);
  // Five attempts, each followed by a (scaled) 1000 ms sleep.
  size_t attempts = 0;
  // rfind with position 0 can match only at the start, so this counts lines with the given
  // beginning whatever follows it.
  for (const klog_line &l : klog_since(mark)) attempts += l.text.rfind("kov: INFO: Shutdown request", 0) == 0;
  EXPECT_EQ(attempts, 5u);
  // Five sleeps of 1000 ms at scale 0.01 make 5 x 10 = 50 ms. Only a lower bound is checked,
  // because a busy machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_EQ(ssr_->active_sessions, 1);

  // The session keeps running.
  EXPECT_EQ(device_id(1), 1);
  EXPECT_EQ(queue_->make_request_fn, cow_request);
  ASSERT_NE(get_blkdev_replica(1), nullptr);
  EXPECT_NE(get_blkdev_replica(1)->disk, nullptr);

  std::thread([&] { EXPECT_EQ(fs_umount(replica_fs), 0); }).join();
  EXPECT_EQ(stop(1), 0);
  EXPECT_EQ(device_id(1), -1);
}

TEST_F(SessionCommands, UnloadStopsSessionsUpToTheFirstMountedReplica) {
  // Three sessions give the unload one before the mounted replica, the mounted one itself and one
  // after it, so stopping at the first refusal can be told from skipping it.
  ASSERT_EQ(start("/backup/a"), 1);
  ASSERT_EQ(start("/backup/b"), 2);
  ASSERT_EQ(start("/backup/c"), 3);
  fs_standin *replica_fs = nullptr;
  std::thread([&] { replica_fs = fs_mount("/dev/kov2"); }).join();
  ASSERT_NE(replica_fs, nullptr);

  size_t mark = klog_mark();
  EXPECT_EQ(ioctl(KOV_IOC_UNLOAD, nullptr), -1);
  EXPECT_EQ(count_since(mark, "kov: INFO: kov session kov1 stopped."), 1u);
  EXPECT_EQ(count_since(mark, "kov: ERROR: Can not stop mounted kov session kov2, please unmount and try again."),
            1u);
  EXPECT_EQ(count_since(mark, "kov: INFO: stopping kov session kov3."), 0u);
  // The earlier session stays stopped, the refused one and the later ones run.
  EXPECT_EQ(session_count, 2);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  // Sessions 2 and 3 are both on sda1, and the lookup reports the first one left in the registry.
  EXPECT_EQ(device_id(1), 2);
  EXPECT_EQ(queue_->make_request_fn, cow_request);

  // Once the replica is unmounted, a second unload picks up the two remaining sessions. A refused
  // unload must therefore leave the driver in a state where it can be repeated.
  std::thread([&] { EXPECT_EQ(fs_umount(replica_fs), 0); }).join();
  EXPECT_EQ(ioctl(KOV_IOC_UNLOAD, nullptr), 0);
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(queue_->make_request_fn, original_fn_);
}

TEST_F(SessionCommands, AgentOpenersDoNotBlockTheStop) {
  ASSERT_EQ(start("/backup/a"), 1);
  int fd = u_open("/dev/kov1", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The replica is still open here, but by the agent itself, so the stop goes through. The
  // descriptor is closed only afterwards and has to cope with a replica that is already gone.
  EXPECT_EQ(stop(1), 0);
  EXPECT_EQ(session_count, 0);
  u_close(fd);
}

// ---------------------------------------------------------------------------
// Get-device and set-backing-file
// ---------------------------------------------------------------------------

TEST_F(SessionCommands, GetDeviceFindsTheSessionOfADevice) {
  ASSERT_EQ(start("/backup/a"), 1);
  ASSERT_EQ(start("/backup/b"), 2);
  EXPECT_EQ(device_id(1), 1);  // the first in registry order

  // No session exists for sda2. The mode and path are given values that are not zero so that a
  // failing command which cleared or rewrote them would be noticed by the byte comparison.
  fill(kMajor, 2, 5, "/untouched");
  snap_shot_request before;
  memcpy(&before, ssr_, sizeof(before));
  EXPECT_EQ(ioctl(KOV_IOC_GET_DEV, ssr_), -1);
  EXPECT_EQ(memcmp(&before, ssr_, sizeof(before)), 0);
}

TEST_F(SessionCommands, SetBackingFile) {
  std::string first_path = temp_path("first"), second_path = temp_path("second");
  int first = u_open(first_path.c_str(), O_RDWR | O_CREAT, 0600);
  int second = u_open(second_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  int closed = second + 20;
  ASSERT_EQ(start("/backup/a"), 1);

  struct Case {
    const char *name;
    int id, fd;
    const char *path;
    long result;
    std::vector<std::string> errors;
  };
  // The rows run in order and build on each other: the second is refused only because the first
  // gave session 1 its file. An unknown id succeeds silently, just as it does for the stop.
  const Case cases[] = {
      {"first set", 1, first, "/files/first", 0, {}},
      {"second set", 1, second, "/files/second", 1, {"kov: ERROR: cow file already set on kov session with id: 1."}},
      {"unknown id", 4, second, "/files/other", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = klog_mark();
    EXPECT_EQ(set_file(c.id, c.fd, c.path), c.result);
    EXPECT_EQ(errors_since(mark), c.errors);
  }

  // A descriptor that is not open, on a session without a file.
  ASSERT_EQ(start("/backup/b"), 2);
  size_t mark = klog_mark();
  EXPECT_EQ(set_file(2, closed, "/files/none"), 1);
  EXPECT_EQ(errors_since(mark),
            std::vector<std::string>{"kov: ERROR: could not get file for fd: " + std::to_string(closed) + "."});

  // The first file and its path stayed.
  ASSERT_EQ(stop(1), 0);
  EXPECT_STREQ(ssr_->backing_file, "/files/first");
  ASSERT_EQ(stop(2), 0);
  // The failed call named "/files/none", yet the session still reports the name from its creation:
  // the path may be taken over only once the file has been found.
  EXPECT_STREQ(ssr_->backing_file, "/backup/b.cow_kov2");
  u_close(first);
  u_close(second);
  unlink(first_path.c_str());
  unlink(second_path.c_str());
}

}  // namespace
