// The control socket: the agent library in a process of its own, carried to
// this process's host through the socket. This test binary plays the daemon
// (the driver loaded, a mounted partition with busy writers, the control
// server); the client program (socket_client.cpp) is a separate process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "host/blkdev_internal.h"
#include "host/klog.h"
#include "host/mem.h"
#include "serve/control_server.h"
#include "tests/agent/agent_env_fixture.h"

extern char **environ;

namespace {

// A client process with its stdout on a pipe.
struct client_proc {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  // The next line of its output, waiting at most `seconds`; false on
  // time-out or end of output.
  bool line(std::string *l, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        *l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return true;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now())
                     .count();
      if (left <= 0) return false;
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) return false;
      buffered.append(buf, (size_t)n);
    }
  }

  // Its exit status (as waitpid reports it), waiting at most `seconds`; -1
  // on time-out (it is then killed).
  int wait(int seconds = 60) {
    for (int i = 0; i < seconds * 100; i++) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return st;
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }

  ~client_proc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

class ControlSocketTest : public AgentEnvTest {
 protected:
  void SetUp() override {
    AgentEnvTest::SetUp();
    if (HasFatalFailure()) return;
    // The client of the refusal case runs as nobody: the folder is
    // reachable, the socket's own mode decides.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::string error;
    server_ = control_server_start(dir_ + "/control", nullptr, &error);
    ASSERT_NE(server_, nullptr) << error;
    mount(256 << 10);
    kmalloc0_ = host_kmalloc_live();
    pages0_ = host_pages_live();
    bios0_ = host_bios_live();
  }

  void TearDown() override {
    control_server_stop(server_);
    AgentEnvTest::TearDown();
  }

  void spawn(client_proc *c, std::vector<std::string> args) {
    args.insert(args.begin(), SOCKET_CLIENT_PATH);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    ASSERT_EQ(posix_spawn(&c->pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    c->out = p[0];
  }

  std::vector<std::string> backup_args(const char *mode, const std::string &image) {
    return {mode,
            dir_,
            std::to_string(disk_.major),
            std::to_string(disk_.minor(1)),
            disk_.path(1),
            dir_,
            dir_ + "/" + image};
  }

  // A full backup by a client process, with the writers busy; the image
  // must be the partition at the freeze.
  void client_backup(const std::string &image, int threads) {
    client_proc c;
    std::vector<std::string> args = backup_args("backup", image);
    args.push_back(std::to_string(threads));
    spawn(&c, args);
    std::string l;
    ASSERT_TRUE(c.line(&l, 60)) << "the client said nothing";
    EXPECT_EQ(l.rfind("session ", 0), 0u) << l;
    ASSERT_EQ(c.wait(), 0);
    uint64_t freeze_seq = fs_freeze_seq(fs_);
    EXPECT_TRUE(same_image(read_file(dir_ + "/" + image), writers_->image_at(initial_, freeze_seq)));
    // The writers went on through the backup.
    EXPECT_GT(writers_->writes(), freeze_seq);
    EXPECT_TRUE(leftover_backing_files().empty());
  }

  // Waits (at most 20 s) until `pred` holds.
  template <class P>
  bool eventually(P pred) {
    for (int i = 0; i < 2000; i++) {
      if (pred()) return true;
      usleep(10000);
    }
    return pred();
  }

  // Every client freed and the host's objects back to where they were.
  void expect_all_freed() {
    EXPECT_TRUE(eventually([&] { return control_server_clients(server_) == 0; }))
        << control_server_clients(server_) << " clients left";
    EXPECT_TRUE(eventually([&] {
      return host_kmalloc_live() == kmalloc0_ && host_pages_live() == pages0_ && host_bios_live() == bios0_;
    })) << "kmalloc live " << kmalloc0_ << " -> " << host_kmalloc_live() << ", pages " << pages0_ << " -> "
        << host_pages_live() << ", bios " << bios0_ << " -> " << host_bios_live();
  }

  static std::set<std::string> thread_names(pid_t pid) {
    std::set<std::string> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (auto &e : std::filesystem::directory_iterator(task)) {
      std::ifstream in(e.path() / "comm");
      std::string n;
      std::getline(in, n);
      out.insert(n);
    }
    return out;
  }

  control_server *server_ = nullptr;
  long kmalloc0_ = 0, pages0_ = 0, bios0_ = 0;
};

TEST_F(ControlSocketTest, FullBackupInAnotherProcessIsThePartitionAtTheFreeze) {
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  start_writers(4, 3000);
  ASSERT_TRUE(wait_writes(200));
  client_backup("full.img", 4);
  writers_->stop();
  ASSERT_EQ(writers_->errors(), 0);
  expect_all_freed();
}

TEST_F(ControlSocketTest, PeerOfAnotherUserIsRefused) {
  struct {
    mode_t mode;            // the socket's mode for the case
    const char *error;      // what the client is told
    size_t refusals_logged; // lines the daemon logs
  } cases[] = {
      // As created: the machine's kernel keeps the stranger out.
      {0600, "Permission denied", 0},
      // Opened up: the daemon's credential check does.
      {0666, "refused this process (uid 65534)", 1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.mode);
    ASSERT_EQ(chmod((dir_ + "/control").c_str(), tc.mode), 0);
    size_t before = klog_count_prefix("kov: INFO: control socket: refused pid ");
    client_proc c;
    spawn(&c, {"as-nobody", dir_});
    std::string l;
    ASSERT_TRUE(c.line(&l));
    EXPECT_NE(l.find(tc.error), std::string::npos) << l;
    EXPECT_EQ(c.wait(), 0) << "the client was attached";
    EXPECT_EQ(klog_count_prefix("kov: INFO: control socket: refused pid ") - before, tc.refusals_logged);
  }
  EXPECT_EQ(control_server_clients(server_), 0);
}

// The driver reaches a client's memory only inside the ranges the client
// registered, as in one program: records and buffers elsewhere fault, and a
// copy never runs past a range's end.
TEST_F(ControlSocketTest, OnlyRegisteredMemoryOfTheClientIsReached) {
  std::string file = dir_ + "/data";
  {
    std::ofstream(file) << std::string(64, 'z');
  }
  client_proc c;
  spawn(&c, {"memory-rule", dir_, file});
  const std::vector<std::string> want = {
      "allocated 0 4",       // u_alloc'd record: the version arrives
      "unregistered -1 0",   // a stack record never handed over
      "mapped 0 4",          // the same record after u_map
      "unmapped -1 0",       // and after u_unmap
      "straddling -1 1",     // half registered: fails, the other half untouched
      "file-unregistered -1 14",  // a read into unregistered memory: EFAULT
      "file-allocated 64 122",    // into u_alloc'd memory: the file's bytes ('z')
  };
  for (const std::string &w : want) {
    std::string l;
    ASSERT_TRUE(c.line(&l)) << "waiting for: " << w;
    EXPECT_EQ(l, w);
  }
  EXPECT_EQ(c.wait(), 0);
  expect_all_freed();
}

// A client killed in the middle of a call: the daemon ends what it can,
// serves the next client, and frees everything of the dead one.
TEST_F(ControlSocketTest, ClientKilledInAFetchIsFreed) {
  client_proc c;
  spawn(&c, {"hang-fetch", dir_});
  std::string l;
  ASSERT_TRUE(c.line(&l));
  ASSERT_EQ(l, "fetching");
  ASSERT_TRUE(eventually([&] { return control_server_calls_in_progress(server_) == 1; }));
  kill(c.pid, SIGKILL);
  c.wait();
  // The fetch ended with the host's SIGKILL, not by records arriving.
  EXPECT_TRUE(eventually([&] { return control_server_calls_in_progress(server_) == 0; }));
  start_writers(4, 3000);
  ASSERT_TRUE(wait_writes(200));
  client_backup("after.img", 2);
  writers_->stop();
  expect_all_freed();
}

// The lent threads of a killed client stay in the driver until their session
// ends: with no copies to write (writers idle) they wait there until a later
// agent's stop; with writers busy they may also end it first, as the
// staging buffers they were lent died with the client ("FILE IO ERROR").
// Either way the session stays listed and stoppable.
class LentThreadKillTest : public ControlSocketTest, public testing::WithParamInterface<bool> {};

TEST_P(LentThreadKillTest, SessionStaysStoppableAndEverythingIsFreed) {
  const bool writers_busy = GetParam();
  if (writers_busy) {
    start_writers(4, 3000);
    ASSERT_TRUE(wait_writes(200));
  }
  client_proc c;
  spawn(&c, backup_args("hang-copying", "dead.img"));
  std::string l;
  ASSERT_TRUE(c.line(&l, 60));
  ASSERT_EQ(l, "copying");
  std::vector<session_list> live = kov_agent_sessions(agent_);
  ASSERT_EQ(live.size(), 1u);
  int dead_id = live[0].id;
  // The client's threads carry the names of their host tasks.
  std::set<std::string> names = thread_names(c.pid);
  for (const char *n : {"qel-agent", "qel_io_0", "qel_io_1"}) EXPECT_TRUE(names.count(n)) << n;
  kill(c.pid, SIGKILL);
  c.wait();
  ASSERT_TRUE(eventually([&] { return control_server_clients_gone(server_) == 1; }));
  if (!writers_busy) {
    // Both lent threads are still inside their run command, the session
    // healthy: only its stop lets them go.
    EXPECT_EQ(control_server_calls_in_progress(server_), 2);
    live = kov_agent_sessions(agent_);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].error, 0);
    EXPECT_EQ(control_server_clients(server_), 1);
  }

  // A later agent, in a process of its own, stops the session.
  client_proc stopper;
  spawn(&stopper, {"stop", dir_, std::to_string(dead_id)});
  ASSERT_TRUE(stopper.line(&l));
  EXPECT_EQ(l, "stop 0");
  EXPECT_EQ(stopper.wait(), 0);
  EXPECT_TRUE(kov_agent_sessions(agent_).empty());
  EXPECT_TRUE(eventually([&] { return control_server_clients(server_) == 0; }));

  if (!writers_busy) start_writers(4, 3000);
  ASSERT_TRUE(wait_writes(200));
  client_backup("after.img", 2);
  writers_->stop();
  ASSERT_EQ(writers_->errors(), 0);
  expect_all_freed();
}

// The daemon's stop with a client's backup in the middle of its copy, no
// copies to write: the client's lent threads wait inside the driver and
// ignore signals, so the stop ends their session to let them go. It
// returns, with nothing of the client left.
TEST_F(ControlSocketTest, StopWithLentThreadsInTheDriverEndsTheirSession) {
  client_proc c;
  spawn(&c, backup_args("hang-copying", "cut.img"));
  std::string l;
  ASSERT_TRUE(c.line(&l, 60));
  ASSERT_EQ(l, "copying");
  ASSERT_EQ(kov_agent_sessions(agent_).size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  control_server_stop(server_);
  server_ = nullptr;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(seconds, 20.0);
  EXPECT_TRUE(kov_agent_sessions(agent_).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/control"));
  // The client finds its daemon gone.
  kill(c.pid, SIGKILL);
  c.wait();
  EXPECT_TRUE(eventually([&] {
    return host_kmalloc_live() == kmalloc0_ && host_pages_live() == pages0_ && host_bios_live() == bios0_;
  })) << "kmalloc live " << kmalloc0_ << " -> " << host_kmalloc_live();
}

INSTANTIATE_TEST_SUITE_P(Writers, LentThreadKillTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Busy" : "Idle"; });

}  // namespace
