// NBD exports through nbdkit children (see nbd.h).
#include "serve/nbd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// How long a child may take to become ready, and to exit after SIGTERM.
constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kPollMs = 5;

struct nbd_export {
  std::string socket_path;
  std::string pid_path;
  pid_t pid;  // 0 while the export is being started
};

// The exports by replica file; guarded by exports_lock. Nobody waits on a
// child with the lock held: start and stop take their entry out (or mark it)
// and work on the child unlocked. exports_cv tells a stop waiting for a
// start in progress that the start is over.
std::mutex exports_lock;
std::condition_variable exports_cv;
std::map<std::string, nbd_export> exports;

// The spawning thread. A child asks the kernel to signal it when its parent
// dies (--exit-with-parent), and on Linux the parent it watches is the thread
// that spawned it, not the process: spawned from a short-lived thread (a
// control-socket worker, say), nbdkit would exit as soon as that thread
// ended. So every child is spawned by this one thread, which lives until the
// last export is stopped by nbd_export_stop_all.
struct spawn_request {
  std::vector<std::string> argv;
  pid_t pid = 0;
  int err = 0;
  bool done = false;
};

std::mutex spawn_lock;  // guards everything below
std::condition_variable spawn_cv;
std::deque<spawn_request *> spawn_queue;
std::thread spawner;
bool spawner_quit = false;

int do_spawn(const std::vector<std::string> &args, pid_t *pid) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The daemon's descriptors (the FUSE channel, the control socket, disks)
  // must not live on in a child that may outlast a stop.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The daemon blocks its termination signals to take them synchronously;
  // the child must get them with their default effect.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group: a ^C at the daemon's terminal is the daemon's to
  // handle; the daemon stops its children in order.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  int err = posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

void spawner_main() {
  std::unique_lock<std::mutex> guard(spawn_lock);
  for (;;) {
    spawn_cv.wait(guard, [] { return spawner_quit || !spawn_queue.empty(); });
    if (spawn_queue.empty()) return;  // quit with nothing left to do
    spawn_request *req = spawn_queue.front();
    spawn_queue.pop_front();
    guard.unlock();
    int err = do_spawn(req->argv, &req->pid);
    guard.lock();
    req->err = err;
    req->done = true;
    spawn_cv.notify_all();
  }
}

// Spawns through the spawning thread (started on first use). 0 or an errno.
int spawn_child(const std::vector<std::string> &argv, pid_t *pid) {
  spawn_request req;
  req.argv = argv;
  std::unique_lock<std::mutex> guard(spawn_lock);
  if (!spawner.joinable()) {
    spawner_quit = false;
    // The thread starts with every signal blocked, so a signal meant for the
    // daemon as a whole is never delivered to it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    spawner = std::thread(spawner_main);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  spawn_queue.push_back(&req);
  spawn_cv.notify_all();
  spawn_cv.wait(guard, [&] { return req.done; });
  *pid = req.pid;
  return req.err;
}

void spawner_end() {
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(spawn_lock);
    if (!spawner.joinable()) return;
    spawner_quit = true;
    spawn_cv.notify_all();
    t = std::move(spawner);
  }
  t.join();
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True once `pid` has exited and was reaped (or was reaped by someone else:
// a daemon that ignores SIGCHLD has its children reaped by the kernel).
bool child_gone(pid_t pid, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    *status = 0;
    return true;  // ECHILD
  }
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// Ends a child: SIGTERM, then SIGKILL after `deadline` (monotonic ms).
void reap_child(pid_t pid, long deadline) {
  int status;
  while (!child_gone(pid, &status)) {
    if (now_ms() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    sleep_ms(kPollMs);
  }
}

bool set_error(std::string *error, const std::string &text) {
  if (error) *error = text;
  return false;
}

// A Unix socket address for `path`; false when the path does not fit.
bool socket_address(const std::string &path, struct sockaddr_un *addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// Makes the socket path usable: its folder exists, no live server holds it,
// a dead server's socket file is removed. 0 or -errno.
int prepare_socket_path(const std::string &path, std::string *error) {
  struct sockaddr_un addr;
  if (!socket_address(path, &addr)) {
    set_error(error, "NBD socket path '" + path + "' is empty or too long for a Unix socket");
    return -ENAMETOOLONG;
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
      int err = errno;
      set_error(error, "cannot create " + dir + ": " + strerror(err));
      return -err;
    }
  }
  struct stat st;
  if (lstat(path.c_str(), &st) < 0) return 0;
  if (!S_ISSOCK(st.st_mode)) {
    set_error(error, path + " exists and is not a socket");
    return -EEXIST;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    set_error(error, std::string("socket: ") + strerror(err));
    return -err;
  }
  int live = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  if (live) {
    set_error(error, "a server already listens on " + path);
    return -EADDRINUSE;
  }
  unlink(path.c_str());
  return 0;
}

// The pid written to `path`, or 0.
pid_t read_pid_file(const std::string &path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

void remove_files(const nbd_export &e) {
  unlink(e.socket_path.c_str());
  unlink(e.pid_path.c_str());
}

}  // namespace

int nbd_export_start(const std::string &replica_file, const std::string &socket_path, std::string *error) {
  nbd_export e{socket_path, socket_path + ".pid", 0};
  {
    std::lock_guard<std::mutex> guard(exports_lock);
    if (exports.count(replica_file)) {
      set_error(error, replica_file + " is already exported over NBD");
      return -EEXIST;
    }
    exports[replica_file] = e;  // reserved: a second start fails from now on
  }
  auto fail = [&](int err) {
    std::lock_guard<std::mutex> guard(exports_lock);
    exports.erase(replica_file);
    exports_cv.notify_all();
    return err;
  };

  int err = prepare_socket_path(socket_path, error);
  if (err) return fail(err);
  unlink(e.pid_path.c_str());

  std::vector<std::string> argv = {"nbdkit", "--foreground",        "--exit-with-parent", "--readonly",
                                   "--unix", socket_path,           "--pidfile",          e.pid_path,
                                   "file",   "file=" + replica_file};
  pid_t pid = 0;
  err = spawn_child(argv, &pid);
  if (err) {
    if (err == ENOENT)
      set_error(error, "nbdkit is not installed (Debian: apt-get install nbdkit)");
    else
      set_error(error, std::string("cannot run nbdkit: ") + strerror(err));
    return fail(-err);
  }

  // nbdkit writes its pid file once it accepts connections.
  long deadline = now_ms() + kReadyTimeoutMs;
  for (;;) {
    int status;
    if (child_gone(pid, &status)) {
      set_error(error, "nbdkit " + exit_text(status) + " before it served " + replica_file);
      remove_files(e);
      return fail(-EIO);
    }
    if (read_pid_file(e.pid_path) == pid) break;
    if (now_ms() >= deadline) {
      kill(pid, SIGKILL);
      reap_child(pid, now_ms());
      remove_files(e);
      set_error(error, "nbdkit did not serve " + replica_file + " within " +
                           std::to_string(kReadyTimeoutMs / 1000) + " s");
      return fail(-ETIMEDOUT);
    }
    sleep_ms(kPollMs);
  }

  {
    std::lock_guard<std::mutex> guard(exports_lock);
    auto it = exports.find(replica_file);
    if (it != exports.end()) {
      it->second.pid = pid;
      exports_cv.notify_all();
      return 0;
    }
  }
  // Dropped by stop_all while it started (the daemon's exit): do not leave
  // it running.
  kill(pid, SIGTERM);
  reap_child(pid, now_ms() + kStopTimeoutMs);
  remove_files(e);
  set_error(error, "the NBD export of " + replica_file + " was stopped while it started");
  return -ECANCELED;
}

void nbd_export_stop(const std::string &replica_file) {
  nbd_export e;
  {
    // A start in progress is waited for (it is bounded by its own time
    // limit): the caller relies on no server holding the file once this
    // returns, and a stop that let the start go on would leave one.
    std::unique_lock<std::mutex> guard(exports_lock);
    exports_cv.wait(guard, [&] {
      auto it = exports.find(replica_file);
      return it == exports.end() || it->second.pid != 0;
    });
    auto it = exports.find(replica_file);
    if (it == exports.end()) return;
    e = it->second;
    exports.erase(it);
  }
  kill(e.pid, SIGTERM);
  reap_child(e.pid, now_ms() + kStopTimeoutMs);
  remove_files(e);
}

void nbd_export_stop_all(void) {
  std::vector<nbd_export> all;
  {
    std::lock_guard<std::mutex> guard(exports_lock);
    for (auto &[file, e] : exports)
      if (e.pid) all.push_back(e);
    // Entries still starting are dropped too: their start sees that and
    // stops its own child.
    exports.clear();
    exports_cv.notify_all();
  }
  for (const nbd_export &e : all) kill(e.pid, SIGTERM);
  long deadline = now_ms() + kStopTimeoutMs;
  for (const nbd_export &e : all) {
    reap_child(e.pid, deadline);
    remove_files(e);
  }
  spawner_end();
}

pid_t nbd_export_pid(const std::string &replica_file) {
  std::lock_guard<std::mutex> guard(exports_lock);
  auto it = exports.find(replica_file);
  return it == exports.end() ? 0 : it->second.pid;
}
