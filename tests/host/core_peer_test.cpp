// Processes that stand for a process of the machine: their user memory is
// that process's (here: this test program's own pid, reached the same way),
// their regular files are open files handed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/kernel.h"
#include "host/user.h"
#include "host/user_remote.h"
#include "tests/host/core_test_util.h"

namespace {

// Runs `fn` as a task of `proc` on a thread of its own.
template <class F>
void as_task_of(host_process *proc, F fn) {
  std::thread t([&] {
    u_task_enter(proc, "peer_task");
    fn();
    u_task_leave();
  });
  t.join();
}

TEST(CorePeer, CopiesReachOnlyRegisteredRangesUntilThePeerHasGone) {
  host_process *peer = host_peer_process_create("peer", getpid());
  char mem[64];
  memset(mem, 'm', sizeof(mem));
  char outside[16];
  memset(outside, 'o', sizeof(outside));
  as_task_of(peer, [&] {
    ASSERT_EQ(host_peer_map((uintptr_t)mem, sizeof(mem), false), 0);
    EXPECT_EQ(host_peer_map((uintptr_t)mem + 8, 8, true), -EINVAL) << "overlapping ranges are refused";
    char k[64];
    memset(k, 'k', sizeof(k));
    struct {
      const char *name;
      void *addr;
      unsigned long n, not_copied;
    } cases[] = {
        {"inside", mem, 64, 0},
        {"crosses the end", mem + 48, 32, 16},
        {"unregistered", outside, 16, 16},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(copy_to_user(c.addr, k, c.n), c.not_copied);
      char back[64];
      EXPECT_EQ(copy_from_user(back, c.addr, c.n), c.not_copied);
      EXPECT_EQ(access_ok(c.addr, c.n), c.not_copied == 0);
    }
    EXPECT_EQ(memcmp(mem, k, sizeof(mem)), 0) << "copied through the machine's kernel";
    EXPECT_EQ(outside[0], 'o');
    EXPECT_EQ(host_peer_unmap((uintptr_t)mem, true), -EINVAL) << "u_map'd, not u_alloc'd";

    // Gone: nothing is copied any more, even inside the ranges.
    memset(mem, 'm', sizeof(mem));
    host_peer_process_gone(peer, SIGKILL);
    EXPECT_EQ(copy_to_user(mem, k, 64), 64u);
    EXPECT_EQ(mem[0], 'm');
  });
  // The peer's memory is its own: destroying the process frees none of it
  // (a free of `mem` would crash here).
  u_process_destroy(peer);
}

TEST(CorePeer, GoneSignalsSleepingTasksAndClosesDescriptors) {
  host_process *peer = host_peer_process_create("peer", getpid());
  std::atomic<struct task_struct *> task{nullptr};
  std::atomic<bool> woken{false}, had_signal{false};
  std::atomic<int> fd{-1};
  std::thread t([&] {
    u_task_enter(peer, "sleeper");
    fd = u_open("/proc/self/status", O_RDONLY);
    task = u_current_task();
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    had_signal = signal_pending(current);
    woken = true;
    u_task_leave();
  });
  ASSERT_TRUE(eventually([&] { return task.load() && task_sleeping(task.load()); }));
  ASSERT_GE(fd.load(), 0);
  // From a thread without a task, as the daemon's thread that sees a client
  // go has none.
  std::atomic<bool> gone{false};
  std::thread g([&] {
    host_peer_process_gone(peer, SIGKILL);
    gone = true;
  });
  if (!eventually([&] { return gone.load(); })) {
    g.detach();
    t.detach();
    FAIL() << "host_peer_process_gone did not return (a lock taken twice?)";
  }
  g.join();
  bool ended = eventually([&] { return woken.load(); });
  if (!ended) wake_up_process(task.load());
  t.join();
  EXPECT_TRUE(ended) << "the sleep was not ended by the signal";
  EXPECT_TRUE(had_signal);
  as_task_of(peer, [&] { EXPECT_EQ(u_size(fd.load()), -1) << "the descriptor survived"; });
  u_process_destroy(peer);
}

TEST(CorePeer, OnlyRegularMachineFilesAreInstalled) {
  char tmpl[] = "/tmp/kov_peer_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string file = dir + "/f";
  { std::ofstream(file) << "0123456789"; }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  host_process *peer = host_peer_process_create("peer", getpid());
  struct {
    const char *name;
    int machine_fd;
    bool installed;
  } cases[] = {
      {"regular file", open(file.c_str(), O_RDONLY), true},
      {"directory", open(dir.c_str(), O_RDONLY), false},
      {"pipe", p[0], false},
  };
  char buf[10];
  as_task_of(peer, [&] {
    ASSERT_EQ(host_peer_map((uintptr_t)buf, sizeof(buf), false), 0);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The sender claims write access; the file has only what it was opened with.
      int fd = host_fd_install_machine_file(c.machine_fd, O_RDWR, file.c_str());
      if (!c.installed) {
        EXPECT_EQ(fd, -EINVAL);
        continue;
      }
      ASSERT_GE(fd, 0);
      // Read through a buffer of the host into the peer's memory.
      EXPECT_EQ(u_pread(fd, buf, sizeof(buf), 0), 10);
      EXPECT_EQ(std::string(buf, 10), "0123456789");
      EXPECT_EQ(u_pwrite(fd, buf, sizeof(buf), 0), -1);
      EXPECT_EQ(u_errno(), EBADF);
      EXPECT_EQ(u_size(fd), 10);
      EXPECT_EQ(u_close(fd), 0);
    }
  });
  u_process_destroy(peer);
  // Refused descriptors were closed too.
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
  std::filesystem::remove_all(dir);
}

}  // namespace
