// The control socket: the agent library in a process of its own, carried to
// this process's host through the socket. This test binary plays the daemon
// (the driver loaded, a mounted partition with busy writers, the control
// server); the client program (socket_client.cpp) is a separate process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "host/blkdev_internal.h"
#include "host/klog.h"
#include "host/mem.h"
#include "serve/client.h"
#include "serve/control_server.h"
#include "serve/wire.h"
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
    server_ = control_server_start(
        dir_ + "/control",
        [this](const std::string &request, const control_peer &peer) { return handler_(request, peer); },
        &error);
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
    return {mode,          dir_, std::to_string(disk_.major), std::to_string(disk_.minor(1)),
            disk_.path(1), dir_, dir_ + "/" + image};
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
    printf("client: %s\n", l.c_str());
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
    })) << "kmalloc live "
        << kmalloc0_ << " -> " << host_kmalloc_live() << ", pages " << pages0_ << " -> " << host_pages_live()
        << ", bios " << bios0_ << " -> " << host_bios_live();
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

  std::function<std::string(const std::string &, const control_peer &)> handler_ =
      [](const std::string &, const control_peer &) { return std::string("{}"); };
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
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the client becomes uid 65534";
  struct {
    mode_t mode;             // the socket's mode for the case
    const char *error;       // what the client is told
    size_t refusals_logged;  // lines the daemon logs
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

// Daemon-level requests reach the handler with the peer's credentials from
// the socket; without a daemon the client is told so.
TEST_F(ControlSocketTest, RequestsReachTheHandlerWithThePeersCredentials) {
  handler_ = [](const std::string &request, const control_peer &peer) {
    return "{\"got\":" + request + ",\"pid\":" + std::to_string(peer.pid) +
           ",\"uid\":" + std::to_string(peer.uid) + "}";
  };
  std::string big(1 << 20, 'x');
  struct {
    std::string dir, request;
    int result;
    std::string reply_or_error;
  } cases[] = {
      {dir_, "{\"a\":1}", 0,
       "{\"got\":{\"a\":1},\"pid\":" + std::to_string(getpid()) + ",\"uid\":" + std::to_string(getuid()) +
           "}"},
      {dir_, "\"" + big + "\"", 0,
       "{\"got\":\"" + big + "\",\"pid\":" + std::to_string(getpid()) +
           ",\"uid\":" + std::to_string(getuid()) + "}"},
      {dir_ + "/nowhere", "{}", -ENOENT, "no kov daemon at " + dir_ + "/nowhere/control"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.dir);
    std::string reply, error;
    EXPECT_EQ(kovd_request(tc.dir, tc.request, &reply, &error), tc.result);
    EXPECT_EQ(tc.result == 0 ? reply : error, tc.reply_or_error);
  }
  std::string error;
  EXPECT_EQ(kovd_attach(dir_ + "/nowhere", &error), -ENOENT);
  EXPECT_EQ(error, "no kov daemon at " + dir_ + "/nowhere/control");
}

// Raw connections of this process, speaking the framing directly.
int raw_connect(const std::string &path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

wire_header op(uint16_t code, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0) {
  wire_header h;
  memset(&h, 0, sizeof(h));
  h.op = code;
  h.arg[0] = a0;
  h.arg[1] = a1;
  h.arg[2] = a2;
  return h;
}

// Bad messages cost their own request or connection an error, never the
// daemon: a well-behaved client is served after them.
TEST_F(ControlSocketTest, MalformedRequestsCostOnlyThemselves) {
  const std::string path = dir_ + "/control";
  wire_hello hello;
  memset(&hello, 0, sizeof(hello));
  hello.token = 0x1234;
  snprintf(hello.comm, sizeof(hello.comm), "raw");
  wire_header r;
  std::string payload;

  // Connections that end at their first message.
  {
    int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    wire_header bad = op(WIRE_THREAD);
    bad.magic = 0xdeadbeef;
    ASSERT_EQ(write(fd, &bad, sizeof(bad)), (ssize_t)sizeof(bad));
    EXPECT_EQ(wire_recv(fd, &r, &payload, nullptr), -ECONNRESET) << "bad magic";
    close(fd);
  }
  {
    int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(wire_send(fd, op(WIRE_THREAD), &hello, sizeof(hello)), 0);
    EXPECT_EQ(wire_recv(fd, &r, &payload, nullptr), -ECONNRESET) << "a thread of no attached client";
    close(fd);
  }

  // An attached "client" (this process) and one of its threads.
  int anchor = raw_connect(path);
  ASSERT_GE(anchor, 0);
  ASSERT_EQ(wire_send(anchor, op(WIRE_ATTACH), &hello, sizeof(hello)), 0);
  ASSERT_EQ(wire_recv(anchor, &r, &payload, nullptr), 0);
  ASSERT_EQ(r.ret, 0);
  int t = raw_connect(path);
  ASSERT_GE(t, 0);
  ASSERT_EQ(wire_send(t, op(WIRE_THREAD), &hello, sizeof(hello)), 0);
  ASSERT_EQ(wire_recv(t, &r, &payload, nullptr), 0);
  const pid_t own_tid = (pid_t)r.ret;
  ASSERT_GT(own_tid, 0);
  const pid_t foreign_tid = u_gettid();  // a task of the daemon's own process

  std::string not_dev = dir_ + "/x";
  { std::ofstream(not_dev) << "data"; }
  const int handed = open(not_dev.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 0);
  const int dir_fd = open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  struct {
    const char *name;
    wire_header h;
    std::string payload;
    int64_t ret;
    int err;
    int pass = -1;  // a file handed over with the request
  } cases[] = {
      {"unknown operation", op(999), "", -1, ENOSYS},
      {"open of a path outside /dev/", op(WIRE_OPEN, O_RDWR | O_CREAT, 0644), not_dev, -1, EACCES},
      {"open of a host device", op(WIRE_OPEN, O_RDWR), "/dev/kovdriver", 0, 0},
      {"a file without its descriptor", op(WIRE_OPEN_FILE, O_RDONLY), not_dev, -1, EBADF},
      {"a directory handed over", op(WIRE_OPEN_FILE, O_RDONLY), dir_, -1, EINVAL, dir_fd},
      {"a regular file handed over", op(WIRE_OPEN_FILE, O_RDONLY), not_dev, 1, 0, handed},
      // Descriptor 0 is the control device opened above, 1 the file handed over.
      {"ioctl on a record never registered", op(WIRE_IOCTL, 0, KOV_IOC_GET_VERSION, 0x1000), "", -1, EPERM},
      {"destroying the default process", op(WIRE_PROCESS_DESTROY, 0), "", -1, EINVAL},
      {"entering an unknown process", op(WIRE_TASK_ENTER, 77), "x", -1, EINVAL},
      {"a signal to a task of another process", op(WIRE_KILL, (uint64_t)foreign_tid, 0), "", -1, ESRCH},
      {"a signal check of its own task", op(WIRE_KILL, (uint64_t)own_tid, 0), "", 0, 0},
      {"registering an empty range", op(WIRE_MAP, 0x1000, 0, 0), "", -1, EINVAL},
      {"freeing what was never allocated", op(WIRE_UNMAP, 0x1000, 1), "", -1, EINVAL},
      {"closing a descriptor never opened", op(WIRE_CLOSE, 900), "", -1, EBADF},
      {"reading into memory never registered", op(WIRE_PREAD, 1, 0x1000, 4), "", -1, EFAULT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(wire_send(t, c.h, c.payload.data(), c.payload.size(), c.pass), 0);
    ASSERT_EQ(wire_recv(t, &r, &payload, nullptr), 0);
    EXPECT_EQ(r.ret, c.ret);
    if (c.ret < 0) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Too long a payload ends the connection; the client goes with its anchor.
  wire_header huge = op(WIRE_GETTID);
  huge.magic = WIRE_MAGIC;
  huge.version = WIRE_VERSION;
  huge.len = WIRE_MAX_PAYLOAD + 1;
  ASSERT_EQ(write(t, &huge, sizeof(huge)), (ssize_t)sizeof(huge));
  EXPECT_EQ(wire_recv(t, &r, &payload, nullptr), -ECONNRESET);
  close(t);
  close(handed);
  close(dir_fd);
  close(anchor);
  EXPECT_TRUE(eventually([&] { return control_server_clients(server_) == 0; }));

  std::string file = dir_ + "/data";
  { std::ofstream(file) << std::string(64, 'z'); }
  client_proc c;
  spawn(&c, {"memory-rule", dir_, file});
  std::string l;
  ASSERT_TRUE(c.line(&l));
  EXPECT_EQ(l, "allocated 0 4");
  EXPECT_EQ(c.wait(), 0);
  expect_all_freed();
}

// The driver reaches a client's memory only inside the ranges the client
// registered, as in one program: records and buffers elsewhere fault, and a
// copy never runs past a range's end.
TEST_F(ControlSocketTest, OnlyRegisteredMemoryOfTheClientIsReached) {
  std::string file = dir_ + "/data";
  { std::ofstream(file) << std::string(64, 'z'); }
  client_proc c;
  spawn(&c, {"memory-rule", dir_, file});
  const std::vector<std::string> want = {
      "allocated 0 4",            // u_alloc'd record: the version arrives
      "unregistered -1 0",        // a stack record never handed over
      "mapped 0 4",               // the same record after u_map
      "unmapped -1 0",            // and after u_unmap
      "straddling -1 1",          // half registered: fails, the other half untouched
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
  // Gone; with writers busy its lent threads may have failed the session
  // and left already, and the client been freed with them.
  ASSERT_TRUE(eventually([&] {
    return control_server_clients_gone(server_) == 1 ||
           (writers_busy && control_server_clients(server_) == 0);
  }));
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
  // A connection that never says what it is holds nothing up either.
  const int before = control_server_connections(server_);
  int silent = raw_connect(dir_ + "/control");
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(eventually([&] { return control_server_connections(server_) == before + 1; }));
  auto t0 = std::chrono::steady_clock::now();
  control_server_stop(server_);
  close(silent);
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
  })) << "kmalloc live "
      << kmalloc0_ << " -> " << host_kmalloc_live();
}

INSTANTIATE_TEST_SUITE_P(Writers, LentThreadKillTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Busy" : "Idle"; });

}  // namespace
