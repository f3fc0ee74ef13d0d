// NBD exports without a daemon: nbdkit serving plain files, read back with
// the NBD clients a user would use (nbdinfo, nbdcopy).
#include "serve/nbd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool have_tool(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Runs a shell command; its exit status and its stdout (stderr joins it).
int run(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Processes whose command line names nbdkit and `needle` (the servers of a
// socket).
int count_processes_naming(const std::string &needle) {
  int n = 0;
  DIR *proc = opendir("/proc");
  if (!proc) return -1;
  while (struct dirent *d = readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string cmdline = read_file(std::string("/proc/") + d->d_name + "/cmdline");
    if (cmdline.find("nbdkit") != std::string::npos && cmdline.find(needle) != std::string::npos) n++;
  }
  closedir(proc);
  return n;
}

std::string uri(const std::string &socket) { return "nbd+unix:///?socket=" + socket; }

class NbdExport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"nbdkit", "nbdinfo", "nbdcopy"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (Debian: nbdkit, libnbd-bin)";
    char tmpl[] = "/tmp/kov_nbd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    nbd_export_stop_all();
    if (!dir_.empty()) run("rm -rf " + dir_);
  }

  // A file of `size` random bytes.
  std::string make_file(const std::string &name, size_t size, unsigned seed) {
    std::string path = dir_ + "/" + name;
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(data.data(), data.size());
    return path;
  }

  // The export reads back equal to `file` through nbdcopy, and nbdinfo
  // reports its size and that it is read-only.
  void expect_serves(const std::string &file, const std::string &socket) {
    std::string out;
    ASSERT_EQ(run("nbdinfo --size '" + uri(socket) + "'", &out), 0) << out;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(std::stoll(out), st.st_size);
    ASSERT_EQ(run("nbdinfo --json '" + uri(socket) + "'", &out), 0) << out;
    EXPECT_NE(out.find("\"is_read_only\": true"), std::string::npos) << out;
    std::string copy = dir_ + "/copy";
    unlink(copy.c_str());
    ASSERT_EQ(run("nbdcopy '" + uri(socket) + "' " + copy, &out), 0) << out;
    EXPECT_TRUE(read_file(copy) == read_file(file)) << "the copy over NBD differs from " << file;
  }

  std::string dir_;
};

TEST_F(NbdExport, ServesTheFileReadOnlyAndStopsCleanly) {
  // An odd size: not a multiple of 4 KiB or of the transfer size.
  std::string file = make_file("replica", 3 * 1024 * 1024 + 512, 1);
  std::string socket = dir_ + "/nbd/kov1.sock";  // the folder does not exist yet
  std::string error;
  ASSERT_EQ(nbd_export_start(file, socket, &error), 0) << error;
  pid_t pid = nbd_export_pid(file);
  ASSERT_GT(pid, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/nbd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  expect_serves(file, socket);

  // A write through the export is refused and the file stays as it was.
  std::string before = read_file(file);
  std::string other = make_file("other", 3 * 1024 * 1024 + 512, 2);
  std::string out;
  EXPECT_NE(run("nbdcopy " + other + " '" + uri(socket) + "'", &out), 0)
      << "a write to a read-only export: " << out;
  EXPECT_TRUE(read_file(file) == before) << "the exported file changed";

  auto t0 = std::chrono::steady_clock::now();
  nbd_export_stop(file);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 3.0) << "nbdkit did not end on SIGTERM";
  EXPECT_EQ(nbd_export_pid(file), 0);
  EXPECT_FALSE(exists(socket)) << "socket left behind";
  EXPECT_FALSE(exists(socket + ".pid")) << "pid file left behind";
  EXPECT_EQ(kill(pid, 0), -1) << "nbdkit still runs (or was not reaped)";
  EXPECT_EQ(errno, ESRCH);
  nbd_export_stop(file);  // a second stop does nothing
}

// The daemon asks for exports from worker threads that come and go, and
// blocks its termination signals in every thread.
TEST_F(NbdExport, OutlivesTheStartingThreadAndStopsDespiteTheCallersSignalMask) {
  std::string file = make_file("replica", 1024 * 1024, 3);
  std::string socket = dir_ + "/kov2.sock";
  int result = -1;
  std::string error;
  std::thread worker([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    result = nbd_export_start(file, socket, &error);
  });
  worker.join();
  ASSERT_EQ(result, 0) << error;
  // Give a child bound to the ended thread the time to notice and go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pid_t pid = nbd_export_pid(file);
  ASSERT_EQ(kill(pid, 0), 0) << "nbdkit ended with the thread that started it";
  expect_serves(file, socket);

  auto t0 = std::chrono::steady_clock::now();
  nbd_export_stop(file);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 3.0) << "nbdkit ignored SIGTERM (inherited a blocked mask?) and needed SIGKILL";
  EXPECT_FALSE(exists(socket));
}

TEST_F(NbdExport, RefusesBadStartsWithTheirCause) {
  std::string file = make_file("replica", 65536, 4);
  std::string live = dir_ + "/live.sock";
  std::string error;
  ASSERT_EQ(nbd_export_start(file, live, &error), 0) << error;

  std::string regular = dir_ + "/regular";
  std::ofstream(regular) << "not a socket";
  // A socket file left by a server that died: nothing listens on it.
  std::string stale = dir_ + "/stale.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    close(fd);
    ASSERT_TRUE(exists(stale));
  }
  std::string other = make_file("other", 65536, 5);
  std::string third = make_file("third", 65536, 6);

  struct {
    const char *what;
    std::string file, socket;
    int result;
    const char *message;  // a part of *error
  } cases[] = {
      {"the same file twice", file, dir_ + "/again.sock", -EEXIST, "already exported"},
      {"a socket a live server holds", other, live, -EADDRINUSE, "already listens"},
      {"a path that is not a socket", other, regular, -EEXIST, "not a socket"},
      {"a path too long for a socket", other, dir_ + "/" + std::string(120, 'x'), -ENAMETOOLONG, "too long"},
      {"a file that does not exist", dir_ + "/missing", dir_ + "/missing.sock", -EIO, "before it served"},
      {"a dead server's socket", third, stale, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    error.clear();
    EXPECT_EQ(nbd_export_start(c.file, c.socket, &error), c.result) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    if (c.result != 0 && c.file != file) {
      EXPECT_EQ(nbd_export_pid(c.file), 0);
    }
  }
  // The refusals left the first export serving, and the regular file alone.
  expect_serves(file, live);
  expect_serves(third, stale);
  EXPECT_EQ(read_file(regular), "not a socket");
  EXPECT_FALSE(exists(dir_ + "/missing.sock"));
}

// The daemon stops a replica's export from one thread (before the replica's
// stop) while its NBD thread may still be starting it.
TEST_F(NbdExport, AStopDuringTheStartWaitsForItAndLeavesNoServer) {
  std::string real;
  ASSERT_EQ(run("command -v nbdkit", &real), 0);
  real.erase(real.find_last_not_of("\n") + 1);
  // An nbdkit that takes a second to come up, so the stop surely comes
  // while the start waits for it.
  ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
  std::ofstream(dir_ + "/bin/nbdkit") << "#!/bin/sh\nsleep 1\nexec " << real << " \"$@\"\n";
  ASSERT_EQ(chmod((dir_ + "/bin/nbdkit").c_str(), 0755), 0);
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (dir_ + "/bin:" + path).c_str(), 1);

  std::string file = make_file("replica", 65536, 20);
  std::string socket = dir_ + "/slow.sock";
  int result = -1;
  std::string error;
  std::thread starter([&] { result = nbd_export_start(file, socket, &error); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  nbd_export_stop(file);
  int servers = count_processes_naming(socket);
  starter.join();
  setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(servers, 0) << "an nbdkit serves " << socket << " after its stop returned";
  EXPECT_EQ(count_processes_naming(socket), 0);
  EXPECT_EQ(nbd_export_pid(file), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_TRUE(result == 0 || result == -ECANCELED) << result << " " << error;
}

TEST_F(NbdExport, StopReapsAChildThatDiedAndStopAllEndsEveryExport) {
  std::vector<std::string> files, sockets;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; i++) {
    files.push_back(make_file("r" + std::to_string(i), 65536 * (i + 1), 10 + i));
    sockets.push_back(dir_ + "/nbd/kov" + std::to_string(i + 1) + ".sock");
    std::string error;
    ASSERT_EQ(nbd_export_start(files[i], sockets[i], &error), 0) << error;
    pids.push_back(nbd_export_pid(files[i]));
  }
  // One child killed from outside: its stop still reaps it and cleans up.
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  auto t0 = std::chrono::steady_clock::now();
  nbd_export_stop(files[0]);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
  EXPECT_FALSE(exists(sockets[0]));
  EXPECT_EQ(kill(pids[0], 0), -1);

  expect_serves(files[2], sockets[2]);
  nbd_export_stop_all();
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(nbd_export_pid(files[i]), 0);
    EXPECT_FALSE(exists(sockets[i]));
    EXPECT_EQ(kill(pids[i], 0), -1) << "export " << i << " still runs";
  }
  // And exports start again after a stop_all.
  std::string error;
  ASSERT_EQ(nbd_export_start(files[1], sockets[1], &error), 0) << error;
  expect_serves(files[1], sockets[1]);
}

}  // namespace
