// The load's order: once the control device is registered commands can
// arrive, while the load still runs, so what they reach is set up before.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "tests/backupdriver/frame_fixture.h"

// The host's echo setting (host/printk.cpp), to put it back afterwards.
bool host_klog_echo_enabled(void);

namespace {

class LoadOrder : public FrameTest {
 protected:
  LoadOrder() { load_in_setup_ = false; }
};

// Holds every kernel log line that is echoed to stderr until release(): the
// echo goes into a pipe that is already full. The load logs nothing before
// the control device is registered and its first line right after, so a
// held log holds the load just past the registration.
class HeldLog {
 public:
  bool hold() {
    if (pipe(fds_) != 0) return false;
    int fl = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, fl | O_NONBLOCK);
    char junk[4096] = {};
    while (write(fds_[1], junk, sizeof(junk)) > 0) {
    }
    if (errno != EAGAIN) return false;
    // Fill the last bytes too, so that no line fits any more.
    while (write(fds_[1], junk, 1) > 0) {
    }
    fcntl(fds_[1], F_SETFL, fl);
    fflush(stderr);
    saved_ = dup(2);
    if (saved_ < 0 || dup2(fds_[1], 2) < 0) return false;
    echo_ = host_klog_echo_enabled();
    klog_echo(true);
    return true;
  }

  void release() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    close(fds_[1]);
    // The held writer still has the pipe: read until it has finished.
    char buf[4096];
    while (read(fds_[0], buf, sizeof(buf)) > 0) {
    }
    close(fds_[0]);
    klog_echo(echo_);
  }

  ~HeldLog() { release(); }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  bool echo_ = false;
};

// A list-locks command that arrives while the load is still running is not
// lost: the watchdog, once started, gives the listing it asked for.
TEST_F(LoadOrder, CommandArrivingRightAfterRegistrationIsServed) {
  HeldLog held;
  ASSERT_TRUE(held.hold());
  std::atomic<int> load_rc{1};
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    load_rc = u_insmod("kov");
    loaded = true;
  });

  // Nothing here may log: the log is held.
  int fd = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((fd = u_open("/dev/kovdriver", O_RDWR)) < 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool was_loading = !loaded.load();
  long rc = fd >= 0 ? u_ioctl(fd, KOV_IOC_LIST_LOCKS, 0) : -1;
  held.release();
  loader.join();

  ASSERT_GE(fd, 0) << "the control device never came up";
  EXPECT_TRUE(was_loading) << "the load ended before the command";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(load_rc.load(), 0);
  EXPECT_TRUE(wait_for_line("kov: ERROR: -- listing kov debug info --", 1, 10000))
      << "the listing asked for during the load never came";
  EXPECT_EQ(u_close(fd), 0);
}

}  // namespace
