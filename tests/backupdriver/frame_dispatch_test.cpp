// The control device: dispatch of every command number, the commands the
// frame answers itself, and the file operations that do nothing.
#include <fcntl.h>

#include <cstring>

#include "tests/backupdriver/frame_fixture.h"

namespace {

const char kNotFound[] = "kov: ERROR: ioctl command not found.";
const char kOldStart[] =
    "kov: ERROR: The kovanet or qel-agent making this snapshot request is out of date. Please update to the "
    "latest "
    "version.";

class ControlDevice : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    fd_ = u_open("/dev/kovdriver", O_RDWR);
    ASSERT_GE(fd_, 0);
    buf_ = static_cast<char *>(u_alloc(kBuf));
    ASSERT_NE(buf_, nullptr);
  }
  void TearDown() override {
    if (fd_ >= 0) u_close(fd_);
    if (buf_) u_free(buf_);
    FrameTest::TearDown();
  }
  unsigned long arg() const { return reinterpret_cast<unsigned long>(buf_); }

  static constexpr size_t kBuf = 16384;  // larger than any record
  int fd_ = -1;
  char *buf_ = nullptr;
};

// Each number reaches its own handler. The commands the frame answers show
// their effect; the other commands of the table must at least not be refused
// as unknown; every number outside the table (nr 24, 0, nr 43, and a known
// ordinal with another size field) is refused as unknown, with -1.
TEST_F(ControlDevice, EveryNumberReachesItsHandler) {
  struct ct_session *cts = make_started_cts(MKDEV(8, 1), 8, 0, 2048, 4096);
  enum Kind { kFrame, kOther };
  struct {
    const char *what;
    unsigned int cmd;
    Kind kind;
    long result;       // kFrame: what the agent's ioctl call returns
    int err;           // and its error number when it fails
    const char *line;  // kFrame: the one line it logs, if any
  } const table[] = {
      {"old start", KOV_IOC_START_OLD, kFrame, -1, 255, kOldStart},
      {"stop", KOV_IOC_STOP, kOther, 0, 0, nullptr},
      {"list", KOV_IOC_GET_LIST, kOther, 0, 0, nullptr},
      {"get dev", KOV_IOC_GET_DEV, kOther, 0, 0, nullptr},
      {"dev path", KOV_IOC_GET_DEV_PATH, kOther, 0, 0, nullptr},
      {"backing file", KOV_IOC_GET_BACKING_FILE, kOther, 0, 0, nullptr},
      {"session error", KOV_IOC_GET_SESSION_ERROR, kOther, 0, 0, nullptr},
      {"changed records", KOV_IOC_GET_CHANGED, kOther, 0, 0, nullptr},
      {"unblock", KOV_IOC_UNBLOCK_CHANGED, kOther, 0, 0, nullptr},
      {"list locks", KOV_IOC_LIST_LOCKS, kFrame, 0, 0, "kov: ERROR: kov_watchdog: total_cow_pages: 0"},
      {"version", KOV_IOC_GET_VERSION, kFrame, 0, 0, nullptr},
      {"list2", KOV_IOC_GET_LIST2, kOther, 0, 0, nullptr},
      {"list count", KOV_IOC_GET_LIST_COUNT, kOther, 0, 0, nullptr},
      {"error all", KOV_IOC_ERROR_CTS, kFrame, 0, 0, "kov: INFO: CTS has been disabled 8.0[2048+4096]"},
      {"set cow file", KOV_IOC_SET_COW_FILE, kOther, 0, 0, nullptr},
      {"start", KOV_IOC_START, kOther, 0, 0, nullptr},
      {"run io thread", KOV_IOC_RUN_IO_THREAD, kOther, 0, 0, nullptr},
      {"thread wait", KOV_IOC_THREAD_WAIT, kOther, 0, 0, nullptr},
      {"no thread shutdown", KOV_IOC_NO_THREAD_SHUTDOWN, kOther, 0, 0, nullptr},
      {"changed records v2", KOV_IOC_GET_CHANGED_V2, kOther, 0, 0, nullptr},
      {"nr 24", 0x40042a18U, kFrame, -1, 1, kNotFound},
      {"zero", 0, kFrame, -1, 1, kNotFound},
      {"nr 43", 0x40042a2bU, kFrame, -1, 1, kNotFound},
      {"version ordinal, size 32", 0x40202a20U, kFrame, -1, 1, kNotFound},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.what);
    memset(buf_, 0, kBuf);
    since_now();
    long r = u_ioctl(fd_, t.cmd, arg());
    if (t.line != kNotFound) {
      EXPECT_EQ(count(kNotFound), 0u);
    }
    if (t.kind == kOther) continue;
    EXPECT_EQ(r, t.result);
    if (r < 0) {
      EXPECT_EQ(u_errno(), t.err);
    }
    if (t.line) {
      // The listing is printed by the watchdog after the command returned.
      EXPECT_TRUE(wait_for_line(t.line));
      EXPECT_EQ(count(t.line), 1u);
    } else {
      EXPECT_EQ(count_prefix("kov: "), 0u) << "logged: " << (log().empty() ? "" : log().front());
    }
  }
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);

  since_now();
  EXPECT_EQ(u_ioctl(fd_, KOV_IOC_UNLOAD, arg()), 0);
  EXPECT_EQ(count("kov: INFO: kov driver has been shutdown."), 1u);
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
}

// The version query writes the whole 32-byte record although its number's
// size field says 8, and nothing beyond it.
TEST_F(ControlDevice, VersionQueryWritesTheWholeRecord) {
  const size_t guard = 16;
  memset(buf_, 0xa5, 2 * guard + sizeof(version_info));
  ASSERT_EQ(u_ioctl(fd_, KOV_IOC_GET_VERSION, arg() + guard), 0);

  version_info vi;
  memcpy(&vi, buf_ + guard, sizeof(vi));
  EXPECT_EQ(vi.major, 4u);
  EXPECT_EQ(vi.minor, 6u);
  EXPECT_EQ(vi.maint, 0u);
  EXPECT_EQ(vi.build, 270u);
  for (size_t i = 0; i < guard; i++) {
    EXPECT_EQ(static_cast<unsigned char>(buf_[i]), 0xa5u) << "byte before, " << i;
    EXPECT_EQ(static_cast<unsigned char>(buf_[guard + sizeof(vi) + i]), 0xa5u) << "byte after, " << i;
  }
}

TEST_F(ControlDevice, VersionQueryToABadAddressFails) {
  EXPECT_EQ(u_ioctl(fd_, KOV_IOC_GET_VERSION, 16), -1);
  EXPECT_EQ(u_errno(), 1);
  EXPECT_EQ(count("kov: ERROR: Could not copy version info to user space."), 1u);
}

// Read and write transfer nothing; poll reports no events; mmap succeeds
// without mapping.
TEST_F(ControlDevice, ReadWritePollAndMmapDoNothing) {
  memset(buf_, 0x5a, 64);
  EXPECT_EQ(u_read(fd_, buf_, 64), 0);
  EXPECT_EQ(static_cast<unsigned char>(buf_[0]), 0x5au);
  EXPECT_EQ(u_write(fd_, buf_, 64), 0);
  ASSERT_NE(cow_file_opts.poll, nullptr);
  ASSERT_NE(cow_file_opts.mmap, nullptr);
  EXPECT_EQ(cow_file_opts.poll(nullptr, nullptr), 0u);
  EXPECT_EQ(cow_file_opts.mmap(nullptr, nullptr), 0);
  EXPECT_EQ(cow_file_opts.compat_ioctl, nullptr) << "only 64-bit callers are served";
}

}  // namespace
