// kov serve: options, lifecycle, disks, logs, signals and the state a
// killed daemon left behind.
//
// Start: the lock of the daemon's folder, the stale state of a killed run
// (cleaned and named), the driver, the disks, the frontend, the real file
// systems' freeze, the control socket. Exit (SIGTERM or SIGINT): the
// daemon's snapshots, the NBD exports, the control socket, the freeze, the
// frontend, the driver, the disks, in that order, and status 0.
#include "serve/daemon.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/disk.h"
#include "host/klog.h"
#include "host/types.h"
#include "host/user.h"
#include "serve/frontend.h"
#include "serve/machine_mounts.h"
#include "serve/replica_files.h"

#include "serve/control_server.h"
#include "serve/nbd.h"
#include "serve/realfs.h"
#include "serve/requests.h"

namespace {

constexpr int kDiskMajor = 8;       // the host's names: sda, sdb, ... as on the machine
constexpr int kMinorsPerDisk = 16;  // sda: 0-15, sdb: 16-31, ...
constexpr int kMaxDisks = 16;
constexpr const char *kModule = "kov";
constexpr const char *kDefaultDir = "/run/kov";

const char kFooter[] =
    "\n"
    "Each --disk NAME=SOURCE becomes a file <dir>/dev/NAME, and each partition\n"
    "of its MBR a file <dir>/dev/NAME<N>; a snapshot's replica shows as\n"
    "<dir>/dev/kov<ID> while it exists. SOURCE is an image file or a block\n"
    "device of this machine (opened exclusively); append ,ro to serve it\n"
    "read-only. Disks are host disks sda, sdb, ... in the order given.\n"
    "\n"
    "Put a file system on a disk through a loop device:\n"
    "  losetup --direct-io=on --find --show <dir>/dev/NAME   (or: kov attach NAME)\n"
    "\n"
    "The daemon stays in the foreground and logs to stderr (or --log FILE): its\n"
    "own lines begin with \"kov serve:\", the kernel log's lines are as the\n"
    "driver prints them. SIGTERM or SIGINT stops it: snapshots of the daemon\n"
    "are stopped and their backing files removed, the files are unmounted, the\n"
    "driver is unloaded; the exit status is 0. State left by a killed daemon\n"
    "is cleaned at the next start, and each piece is named in the log.\n";

// ---------------------------------------------------------------------------
// The log

std::mutex g_log_lock;
FILE *g_log = stderr;  // g_log_lock for writes

void log_line(const char *text, size_t len) {
  std::lock_guard<std::mutex> g(g_log_lock);
  fwrite(text, 1, len, g_log);
  fputc('\n', g_log);
  fflush(g_log);
}

// The kernel log's sink: each line as the driver printed it.
void klog_to_file(int, const char *text, size_t len, bool, void *) { log_line(text, len); }

// ---------------------------------------------------------------------------
// The daemon's state

struct options {
  std::vector<std::string> disks;
  std::string dir = kDefaultDir;
  std::string log;
  std::string backing_dir;
  bool nbd = false;
  bool foreground = true;
};

std::vector<serve_disk> g_disks;  // fixed before the frontend starts
std::string g_dir;
std::string g_backing_dir;
bool g_nbd = false;
frontend *g_frontend = nullptr;

// The replicas the frontend shows, and the NBD work that follows them.
struct replica_events {
  std::mutex lock;
  std::set<int> live;  // lock
  // Exports to start (+id) or stop (-id), for the NBD thread.
  std::deque<int> nbd_work;  // lock
  std::set<int> released;    // ids whose export must not (re)start; lock
  bool stop = false;         // lock
  std::condition_variable cv;
  std::thread nbd_thread;
};
replica_events g_replicas;

std::string replica_file(int id) { return g_dir + "/dev/kov" + std::to_string(id); }
std::string nbd_socket(int id) { return g_dir + "/nbd/kov" + std::to_string(id) + ".sock"; }

// A replica's file came or went (inside driver code: nothing slow here).
void on_replica_change(int id, bool added, const std::string &name, uint64_t size_bytes) {
  if (added)
    serve_log("replica %s (%llu MiB) at %s", name.c_str(), (unsigned long long)(size_bytes >> 20),
              g_frontend->device_path(name).c_str());
  else
    serve_log("replica %s gone", name.c_str());
  std::lock_guard<std::mutex> g(g_replicas.lock);
  if (added) {
    g_replicas.live.insert(id);
    g_replicas.released.erase(id);
  } else {
    g_replicas.live.erase(id);
  }
  if (g_nbd) {
    g_replicas.nbd_work.push_back(added ? id : -id);
    g_replicas.cv.notify_one();
  }
}

void nbd_thread_main() {
  std::unique_lock<std::mutex> lk(g_replicas.lock);
  for (;;) {
    g_replicas.cv.wait(lk, [] { return g_replicas.stop || !g_replicas.nbd_work.empty(); });
    if (g_replicas.stop) return;
    int work = g_replicas.nbd_work.front();
    g_replicas.nbd_work.pop_front();
    int id = work < 0 ? -work : work;
    bool start = work > 0 && g_replicas.live.count(id) && !g_replicas.released.count(id);
    lk.unlock();
    if (start) {
      std::string error;
      if (nbd_export_start(replica_file(id), nbd_socket(id), &error) == 0)
        serve_log("kov%d exported over NBD at nbd+unix:///?socket=%s", id, nbd_socket(id).c_str());
      else
        serve_log("kov%d: no NBD export: %s", id, error.c_str());
    } else if (work < 0) {
      nbd_export_stop(replica_file(id));
    }
    lk.lock();
  }
}

// ---------------------------------------------------------------------------
// Options

std::string trim_ro(std::string source, bool *read_only) {
  *read_only = false;
  if (source.size() > 3 && source.compare(source.size() - 3, 3, ",ro") == 0) {
    *read_only = true;
    source.resize(source.size() - 3);
  }
  return source;
}

// A disk's name is a file name of the frontend and the stem of its
// partitions' names: letters, digits, '_', '-' and '.', a letter first and
// no digit last (data1 is partition 1 of data), and not the replicas' kov.
std::string check_disk_name(const std::string &name) {
  if (name.empty() || name.size() > 24) return "a disk name has 1 to 24 characters";
  if (!isalpha((unsigned char)name[0])) return "a disk name begins with a letter";
  for (char c : name)
    if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
      return "a disk name has letters, digits, '_', '-' and '.' only";
  if (isdigit((unsigned char)name.back())) return "a disk name must not end with a digit (partitions do)";
  if (name == "kov") return "kov is the replicas' name";
  return "";
}

// ---------------------------------------------------------------------------
// Start-up pieces

// Holds the daemon's folder for this process: a second daemon on the same
// folder fails here, naming the one that runs.
int lock_dir(const std::string &dir, std::string *error) {
  std::string path = dir + "/serve.pid";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {0};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    long pid = n > 0 ? strtol(buf, nullptr, 10) : 0;
    *error = "another kov serve" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
             " is serving " + dir;
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size()) {
    *error = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// What a killed daemon leaves: machine file systems it had frozen, loop
// devices over its files, its FUSE mount (dead: "transport endpoint is not
// connected"), its control socket, its NBD sockets and the backing files of
// its snapshots. Each is named.
int clean_stale(const std::string &dir, std::string *error) {
  std::string devdir = dir + "/dev";
  // The loop driver shows a backing file by its resolved path.
  char buf[PATH_MAX];
  std::string files = (realpath(dir.c_str(), buf) ? std::string(buf) : dir) + "/dev/";
  // A daemon killed inside a freeze leaves that file system frozen for good,
  // and every writer of it waiting. The thaw comes first: such a file system
  // is found by its loop device's backing file, which names a file of the
  // old FUSE mount only until the loop device is detached and that mount is
  // taken away, below.
  for (const std::string &where : realfs_thaw_over(files))
    serve_log("stale freeze of the file system at %s (on a loop device over %s) ended", where.c_str(),
              files.c_str());
  for (const stale_loop &l : loops_over(files)) {
    std::string where = l.mount_points.empty() ? "" : " (mounted at " + l.mount_points + ")";
    int fd = open(l.device.c_str(), O_RDONLY | O_CLOEXEC);
    bool cleared = fd >= 0 && ioctl(fd, LOOP_CLR_FD, 0) == 0;
    if (fd >= 0) close(fd);
    serve_log("stale loop device %s over %s%s: %s", l.device.c_str(), l.backing_file.c_str(), where.c_str(),
              cleared ? "detached (at once, or when its last user closes it)" : "could not be detached");
  }
  mount_entry m;
  if (find_mount(devdir, &m)) {
    if (m.fstype.compare(0, 4, "fuse") != 0) {
      *error = devdir + " is mounted (" + m.fstype + " from " + m.source + "); kov serve mounts its files there";
      return -1;
    }
    int r = umount2(devdir.c_str(), MNT_DETACH);
    if (r != 0) {
      // Without the right to unmount, the FUSE helper may still have it.
      pid_t pid = fork();
      if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", devdir.c_str(), (char *)nullptr);
        _exit(127);
      }
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) r = 0;
    }
    if (r != 0) {
      *error = "cannot unmount the stale FUSE mount at " + devdir;
      return -1;
    }
    serve_log("stale FUSE mount at %s (%s) unmounted", devdir.c_str(), m.fstype.c_str());
  }
  std::error_code ec;
  std::string control = dir + "/control";
  struct stat st;
  if (lstat(control.c_str(), &st) == 0) {
    if (unlink(control.c_str()) == 0)
      serve_log("stale control socket %s removed", control.c_str());
    else
      return *error = "cannot remove " + control + ": " + strerror(errno), -1;
  }
  for (const char *sub : {"/nbd", "/backing"}) {
    std::string folder = dir + sub;
    for (auto &e : std::filesystem::directory_iterator(folder, ec)) {
      if (!e.is_regular_file(ec) && !e.is_socket(ec)) continue;
      std::string p = e.path().string();
      if (unlink(p.c_str()) == 0)
        serve_log("stale %s %s removed", sub[1] == 'n' ? "NBD socket" : "backing file", p.c_str());
    }
  }
  return 0;
}

// Makes the host disks, sda, sdb, ... in order, with the partitions of
// their MBRs.
int create_disks(const options &opt, std::string *error) {
  int index = 0;
  std::set<std::string> names;
  for (const std::string &spec : opt.disks) {
    size_t eq = spec.find('=');
    serve_disk d;
    d.name = spec.substr(0, eq);
    d.source = trim_ro(spec.substr(eq + 1), &d.read_only);
    if (index >= kMaxDisks) return *error = "at most 16 disks", -1;
    if (!names.insert(d.name).second) return *error = "the disk name " + d.name + " is given twice", -1;
    struct stat st;
    if (stat(d.source.c_str(), &st) != 0) return *error = d.source + ": " + strerror(errno), -1;
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
      return *error = d.source + " is neither an image file nor a block device", -1;
    d.block_device = S_ISBLK(st.st_mode);
    std::error_code ec;
    std::string real = std::filesystem::weakly_canonical(d.source, ec).string();
    if (real.compare(0, g_dir.size() + 5, g_dir + "/dev/") == 0)
      return *error = d.source + " is a file of this daemon", -1;
    host_disk_params p;
    p.name = std::string("sd") + (char)('a' + index);
    p.major = kDiskMajor;
    p.first_minor = index * kMinorsPerDisk;
    p.minors = kMinorsPerDisk;
    p.read_only = d.read_only;
    bool direct = false;
    if (d.block_device) {
      p.backend = disk_backend_blockdev(d.source, d.read_only, &direct);
      if (!p.backend) return *error = "cannot serve " + d.source, -1;
    } else {
      p.image_path = d.source;
    }
    d.disk = host_disk_create(p);
    if (!d.disk) return *error = "cannot make host disk " + p.name + " from " + d.source, -1;
    d.host_name = p.name;
    d.major = p.major;
    d.first_minor = p.first_minor;
    d.size_bytes = host_disk_backend(d.disk)->size_bytes();
    std::vector<disk_partition> parts = host_read_mbr(host_disk_backend(d.disk));
    std::string plist;
    for (size_t i = 0; i < parts.size() && (int)i + 1 < kMinorsPerDisk; i++) {
      if (!parts[i].nr_sects) continue;
      d.partitions.push_back((int)i + 1);
      plist += " " + d.name + std::to_string(i + 1) + "=" + d.host_name + std::to_string(i + 1);
    }
    serve_log("disk %s is host %s: %s %s%s, %llu MiB%s%s", d.name.c_str(), d.host_name.c_str(),
              d.block_device ? "block device" : "image", d.source.c_str(),
              d.block_device ? (direct ? " (direct I/O)" : " (buffered: the device takes no direct I/O)") : "",
              (unsigned long long)(d.size_bytes >> 20), d.read_only ? ", read-only" : "",
              plist.empty() ? ", no partitions" : (", partitions" + plist).c_str());
    g_disks.push_back(d);
    index++;
  }
  return 0;
}

void destroy_disks() {
  for (auto it = g_disks.rbegin(); it != g_disks.rend(); ++it) host_disk_destroy(it->disk);
  g_disks.clear();
}

int add_disk_files(std::string *error) {
  for (const serve_disk &d : g_disks) {
    std::vector<int> parts{0};
    parts.insert(parts.end(), d.partitions.begin(), d.partitions.end());
    for (int partno : parts) {
      std::string name = partno ? d.name + std::to_string(partno) : d.name;
      dev_t dev = host_disk_devt(d.disk, partno);
      int64_t size = 0;
      int fd = u_open_blkdev(dev, O_RDONLY);
      if (fd >= 0) {
        size = u_size(fd);
        u_close(fd);
      }
      if (size <= 0) return *error = "cannot open host " + d.host_name + (partno ? std::to_string(partno) : ""), -1;
      if (g_frontend->add_device(frontend_device{name, dev, (uint64_t)size, d.read_only}) != 0)
        return *error = "the file name " + name + " is taken", -1;
    }
  }
  return 0;
}

void nbd_thread_stop() {
  {
    std::lock_guard<std::mutex> g(g_replicas.lock);
    g_replicas.stop = true;
    g_replicas.cv.notify_all();
  }
  if (g_replicas.nbd_thread.joinable()) g_replicas.nbd_thread.join();
}


// Waits for SIGTERM or SIGINT (blocked in every thread, read here) or for
// the frontend's end. The signal that ended it, or 0.
int wait_for_end(int sfd) {
  struct pollfd fds[2] = {{sfd, POLLIN, 0}, {g_frontend->ended_fd(), POLLIN, 0}};
  for (;;) {
    int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sfd, &si, sizeof(si)) == (ssize_t)sizeof(si)) return (int)si.ssi_signo;
    }
    if (fds[1].revents & POLLIN) return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The contract with the other pieces

const std::vector<serve_disk> &serve_disks() { return g_disks; }

bool serve_find_device(const std::string &name, const serve_disk **disk, int *partno) {
  for (const serve_disk &d : g_disks) {
    if (name == d.name) {
      *disk = &d;
      *partno = 0;
      return true;
    }
    if (name.size() > d.name.size() && name.compare(0, d.name.size(), d.name) == 0) {
      std::string num = name.substr(d.name.size());
      if (num.empty() || num[0] == '0' || num.find_first_not_of("0123456789") != std::string::npos) continue;
      int n = atoi(num.c_str());
      for (int p : d.partitions) {
        if (p == n) {
          *disk = &d;
          *partno = n;
          return true;
        }
      }
    }
  }
  return false;
}

std::string serve_device_file(dev_t dev) {
  // Host device numbers (MAJOR/MINOR of host/types.h), not the machine's.
  int maj = (int)MAJOR(dev), min = (int)MINOR(dev);
  for (const serve_disk &d : g_disks) {
    if (maj != d.major || min < d.first_minor || min >= d.first_minor + kMinorsPerDisk) continue;
    int partno = min - d.first_minor;
    if (partno == 0) return g_dir + "/dev/" + d.name;
    for (int p : d.partitions)
      if (p == partno) return g_dir + "/dev/" + d.name + std::to_string(p);
    return "";
  }
  std::string name = "kov" + std::to_string(min);
  if (g_frontend && g_frontend->has_device(name)) {
    std::lock_guard<std::mutex> g(g_replicas.lock);
    if (g_replicas.live.count(min)) return g_frontend->device_path(name);
  }
  return "";
}

const std::string &serve_dir() { return g_dir; }
const std::string &serve_backing_dir() { return g_backing_dir; }

void serve_replica_release(int id) {
  {
    std::lock_guard<std::mutex> g(g_replicas.lock);
    g_replicas.released.insert(id);
  }
  if (g_nbd) nbd_export_stop(replica_file(id));
}

void serve_log(const char *fmt, ...) {
  char buf[2048];
  int n = snprintf(buf, sizeof(buf), "kov serve: ");
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(buf + n, sizeof(buf) - (size_t)n, fmt, ap);
  va_end(ap);
  size_t len = (size_t)n + (m < 0 ? 0 : std::min((size_t)m, sizeof(buf) - (size_t)n - 1));
  log_line(buf, len);
}

int serve_main(int argc, char **argv) {
  options opt;
  CLI::App app{"Serve disks through the snapshot driver to this machine's kernel, as files."};
  app.name("kov serve");
  app.footer(kFooter);
  app.add_option("--disk", opt.disks, "NAME=SOURCE[,ro]: a disk from an image file or a block device")
      ->required()
      ->type_name("NAME=SOURCE")
      ->check([](const std::string &v) -> std::string {
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq + 1 >= v.size()) return "expected NAME=SOURCE";
        return check_disk_name(v.substr(0, eq));
      });
  app.add_option("--dir", opt.dir, "the daemon's folder: dev/ (the files), control, backing/")
      ->capture_default_str()
      ->type_name("DIR");
  app.add_option("--log", opt.log, "append the log to FILE instead of stderr")->type_name("FILE");
  app.add_option("--backing-dir", opt.backing_dir, "backing files of the daemon's snapshots (default DIR/backing)")
      ->type_name("DIR");
  app.add_flag("--nbd", opt.nbd, "export each replica over NBD (nbdkit) at DIR/nbd/kov<ID>.sock");
  app.add_flag("--foreground", opt.foreground, "stay in the foreground (the default; there is no other way)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError &e) {
    fprintf(stderr, "kov serve: %s\nTry 'kov serve --help' for more information.\n", e.what());
    return 2;
  }

  // Sources are checked before anything is set up.
  for (const std::string &spec : opt.disks) {
    bool ro;
    std::string source = trim_ro(spec.substr(spec.find('=') + 1), &ro);
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      fprintf(stderr, "kov serve: --disk %s: %s\n", spec.c_str(), strerror(errno));
      return 1;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
      fprintf(stderr, "kov serve: --disk %s: neither an image file nor a block device\n", spec.c_str());
      return 1;
    }
  }

  std::error_code ec;
  if (!opt.dir.empty() && opt.dir[0] != '/') opt.dir = std::filesystem::absolute(opt.dir, ec).string();
  while (opt.dir.size() > 1 && opt.dir.back() == '/') opt.dir.pop_back();
  g_dir = opt.dir;
  g_backing_dir = opt.backing_dir.empty() ? g_dir + "/backing" : opt.backing_dir;
  if (g_backing_dir[0] != '/') g_backing_dir = std::filesystem::absolute(g_backing_dir, ec).string();
  g_nbd = opt.nbd;
  if (g_backing_dir.compare(0, g_dir.size() + 4, g_dir + "/dev") == 0) {
    fprintf(stderr, "kov serve: the backing folder must not be inside %s/dev\n", g_dir.c_str());
    return 2;
  }

  if (!opt.log.empty()) {
    FILE *f = fopen(opt.log.c_str(), "ae");
    if (!f) {
      fprintf(stderr, "kov serve: cannot open the log %s: %s\n", opt.log.c_str(), strerror(errno));
      return 1;
    }
    g_log = f;
  }

  // SIGTERM and SIGINT are read from a descriptor by the main thread alone:
  // blocked before any thread starts, so every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  std::filesystem::create_directories(g_dir, ec);
  for (const char *sub : {"/dev", "/nbd"}) std::filesystem::create_directories(g_dir + sub, ec);
  std::filesystem::create_directories(g_backing_dir, ec);
  chmod(g_backing_dir.c_str(), 0700);
  std::string error;
  int lock_fd = lock_dir(g_dir, &error);
  if (lock_fd < 0) {
    fprintf(stderr, "kov serve: %s\n", error.c_str());
    return 1;
  }

  int status = 1;
  bool driver_loaded = false;
  host_process *fuse_proc = nullptr;
  control_server *control = nullptr;
  bool realfs = false;
  klog_set_sink(klog_to_file, nullptr);
  serve_log("starting, pid %d, folder %s", (int)getpid(), g_dir.c_str());
  do {
    if (clean_stale(g_dir, &error) != 0) break;
    if (int r = u_insmod(kModule); r != 0) {
      error = "loading the driver failed (" + std::to_string(r) + ")";
      break;
    }
    driver_loaded = true;
    if (create_disks(opt, &error) != 0) break;
    fuse_proc = u_process_create("kov_fuse");
    g_frontend = fuse_frontend_create(fuse_proc);
    if (add_disk_files(&error) != 0) break;
    replica_files_follow(g_frontend, on_replica_change);
    if (g_nbd) g_replicas.nbd_thread = std::thread(nbd_thread_main);
    if (g_frontend->start(g_dir + "/dev", &error) != 0) break;
    if (realfs_install() != 0) {
      error = "cannot watch the real file systems for their freeze";
      break;
    }
    realfs = true;
    std::string cerr;
    control = control_server_start(g_dir + "/control", serve_handle_request, &cerr);
    if (!control) {
      error = "control socket: " + cerr;
      break;
    }
    for (const serve_disk &d : g_disks) {
      serve_log("serving %s at %s", d.name.c_str(), g_frontend->device_path(d.name).c_str());
      for (int p : d.partitions)
        serve_log("serving %s%d at %s", d.name.c_str(), p,
                  g_frontend->device_path(d.name + std::to_string(p)).c_str());
    }
    serve_log("control socket %s", (g_dir + "/control").c_str());
    serve_log("ready");

    int sig = wait_for_end(sfd);
    if (sig)
      serve_log("%s: stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    else
      serve_log("the files at %s/dev were unmounted from outside: stopping", g_dir.c_str());
    status = 0;
  } while (false);
  if (status != 0) serve_log("cannot serve: %s", error.c_str());

  // The way down, in the reverse order of the way up.
  if (driver_loaded) serve_snapshots_stop_all();
  nbd_thread_stop();
  if (g_nbd) nbd_export_stop_all();
  if (control) control_server_stop(control);
  if (realfs) realfs_remove();
  if (g_frontend) {
    for (const stale_loop &l : loops_over(g_dir + "/dev/"))
      serve_log("loop device %s over %s is still attached%s: its I/O fails from now", l.device.c_str(),
                l.backing_file.c_str(), l.mount_points.empty() ? "" : (" (mounted at " + l.mount_points + ")").c_str());
    g_frontend->stop();
  }
  replica_files_unfollow();
  delete g_frontend;
  g_frontend = nullptr;
  if (fuse_proc) u_process_destroy(fuse_proc);
  bool unloaded = !driver_loaded;
  if (driver_loaded) {
    if (int r = u_rmmod(kModule); r != 0) {
      serve_log("unloading the driver failed (%d): its disks are left as they are", r);
      status = 1;
    } else {
      unloaded = true;
    }
  }
  // A driver still loaded may still hold the disks' queues.
  if (unloaded) destroy_disks();
  serve_log("stopped");
  klog_set_sink(nullptr, nullptr);
  if (g_log != stderr) fclose(g_log);
  g_log = stderr;
  close(lock_fd);
  if (sfd >= 0) close(sfd);
  return status;
}
