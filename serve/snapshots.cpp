// The daemon's own snapshots (see snapshots.h).
#include "serve/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "agent/agent.h"
#include "host/blkdev.h"
#include "host/fs.h"
#include "host/user.h"
#include "serve/realfs.h"

namespace {

struct held_snapshot {
  serve_snapshot view;
  bool stopping = false;       // a stop is under way (guarded by g_mu)
  kov_agent *agent = nullptr;  // the snapshot's own agent process
  kov_snapshot *snap = nullptr;
};

std::mutex g_mu;
std::condition_variable g_cv;
// All guarded by g_mu.
bool g_closing = false;
int g_busy = 0;  // starts and stops in progress
std::string g_dir, g_backing_dir;
serve_snapshot_hooks g_hooks;
std::map<int, std::unique_ptr<held_snapshot>> g_held;
uint64_t g_generation = 0;  // raised each time the control device is opened
// Leases on change records: pid -> the process's start time, so that a
// reused pid is not taken for the leaseholder.
std::map<pid_t, unsigned long long> g_leases;

// The agent that keeps the control device open and answers the queries.
// Its calls must not overlap: g_query_mu. g_holder itself is set and cleared
// under both locks, so either is enough to read it.
std::mutex g_query_mu;
kov_agent *g_holder = nullptr;

double window(unsigned long s, unsigned long ns) { return (double)s + (double)ns / 1e9; }

std::string replica_file(int id) { return g_dir + "/dev/kov" + std::to_string(id); }

// The agent library's texts name the command, the driver's lines and what
// was cleaned up; the daemon adds the device.
serve_error driver_error(const std::string &what, const kov_agent_error &e) {
  serve_error err{"driver", what + ": " + e.what()};
  if (e.driver_text().find("is mounted!") != std::string::npos) err.code = "not_mounted";
  return err;
}

// A folder that backing files may go to: absolute, existing, writable, not
// under the daemon's own folder of device files, and not on a file system
// that the machine mounts over one of those files. A backing file on a
// device of the daemon would have its lent threads' writes pass through
// the driver again, into the snapshot they feed (or another one), behind
// the driver's back: it sees only a file of the machine.
bool check_backing_dir(const std::string &dir, std::string *real, serve_error *error) {
  if (dir.empty() || dir[0] != '/') {
    *error = {"bad_request", "backing folder '" + dir + "' is not an absolute path"};
    return false;
  }
  char buf[PATH_MAX];
  if (!realpath(dir.c_str(), buf)) {
    *error = {"bad_backing_dir", "backing folder '" + dir + "': " + strerror(errno)};
    return false;
  }
  struct stat st;
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = {"bad_backing_dir", "backing folder '" + dir + "' is not a folder"};
    return false;
  }
  if (access(buf, W_OK | X_OK) != 0) {
    *error = {"bad_backing_dir", "cannot write to backing folder '" + dir + "': " + strerror(errno)};
    return false;
  }
  std::string devs = g_dir + "/dev";
  std::string r = buf;
  if (r == devs || r.rfind(devs + "/", 0) == 0) {
    *error = {"bad_backing_dir", "backing folder '" + dir + "' is inside the daemon's device files " + devs};
    return false;
  }
  // The loop driver shows a backing file by its resolved path.
  std::string files = (realpath(g_dir.c_str(), buf) ? std::string(buf) : g_dir) + "/dev/";
  if (realfs_path_is_served(r, files)) {
    *error = {"bad_backing_dir", "backing folder '" + dir + "' is on a file system of the daemon's own disks (a loop "
                                     "device over " + files + "): the backing files would be written through the "
                                     "snapshots they keep"};
    return false;
  }
  *real = r;
  return true;
}

// The FUSE side shows a replica once the driver has made it; wait (briefly)
// until the file is there, so a client may open it as soon as the start has
// returned. Without device files (no FUSE mount) there is nothing to wait for.
void wait_replica_file(const std::string &path) {
  struct stat st;
  std::string devs = path.substr(0, path.rfind('/'));
  if (stat(devs.c_str(), &st) != 0) return;
  for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void say(const std::string &line) {
  serve_snapshot_hooks hooks;
  {
    std::lock_guard<std::mutex> g(g_mu);
    hooks = g_hooks;
  }
  if (hooks.log)
    hooks.log(line);
  else
    fprintf(stderr, "kov serve: %s\n", line.c_str());
}

void release_held(held_snapshot &h) {
  std::function<void(int)> release;
  {
    std::lock_guard<std::mutex> g(g_mu);
    release = g_hooks.release_replica;
  }
  if (release) release(h.view.id);
  kov_backup_result r;
  try {
    kov_snapshot_release(h.snap, &r);
    h.view.chunks_preserved = r.chunks_preserved;
    h.view.backing_bytes = r.backing_bytes;
  } catch (const kov_agent_error &e) {
    h.view.error = e.what();
    say("snapshot kov" + std::to_string(h.view.id) + ": " + e.what());
  }
  h.snap = nullptr;
  kov_agent_close(h.agent);
  h.agent = nullptr;
}

// Start time of a process of the machine (field 22 of /proc/PID/stat), 0
// when there is no such process.
unsigned long long process_start(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  char *p = strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long start = 0;
  int field = 2;
  char *save = nullptr;
  for (char *tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
    if (++field == 22) {
      start = strtoull(tok, nullptr, 10);
      break;
    }
  return start;
}

}  // namespace

namespace {

int open_holder(const std::string &dir, const std::string &backing_dir, const serve_snapshot_hooks &hooks,
                bool after_stop, std::string *error) {
  std::lock_guard<std::mutex> q(g_query_mu);
  std::lock_guard<std::mutex> g(g_mu);
  if (g_holder) return 0;
  if (g_closing && !after_stop) {
    if (error) *error = "the daemon is shutting down";
    return -1;
  }
  try {
    kov_agent *a = kov_agent_open();
    g_holder = a;
  } catch (const kov_agent_error &e) {
    if (error) *error = e.what();
    return -1;
  }
  g_dir = dir;
  g_backing_dir = backing_dir;
  g_hooks = hooks;
  g_closing = false;
  g_generation++;
  return 0;
}

}  // namespace

int serve_snapshots_open(const std::string &dir, const std::string &backing_dir,
                         const serve_snapshot_hooks &hooks, std::string *error) {
  return open_holder(dir, backing_dir, hooks, true, error);
}

int serve_snapshots_open_first(const std::string &dir, const std::string &backing_dir,
                               const serve_snapshot_hooks &hooks, std::string *error) {
  return open_holder(dir, backing_dir, hooks, false, error);
}

bool serve_snapshots_is_open(void) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_holder != nullptr;
}

const std::string &serve_snapshots_backing_dir(void) { return g_backing_dir; }

bool serve_device_mounted(int major, int minor) {
  struct block_device *bdev = bdget(MKDEV(major, minor));
  if (!bdev) return false;
  // Open, as the driver's own check has it: only an open device knows its
  // partition, which a file system mounted by the machine is looked up by.
  if (blkdev_get(bdev, FMODE_READ, nullptr) != 0) {
    bdput(bdev);
    return false;
  }
  struct super_block *sb = get_super(bdev);
  if (sb) drop_super(sb);
  blkdev_put(bdev, FMODE_READ);
  bdput(bdev);
  return sb != nullptr;
}

int64_t serve_device_bytes(const serve_device &dev) {
  int fd = u_open_blkdev(MKDEV(dev.major, dev.minor), O_RDONLY);
  if (fd < 0) return -1;
  int64_t size = u_size(fd);
  u_close(fd);
  return size;
}

int serve_snapshot_start(const serve_device &dev, int threads, const std::string &backing_dir, pid_t by,
                         serve_snapshot *out, serve_error *error) {
  if (threads < 1 || threads > 64) {
    *error = {"bad_request", "threads must be 1 to 64, not " + std::to_string(threads)};
    return -1;
  }
  std::string folder;
  {
    std::unique_lock<std::mutex> g(g_mu);
    if (!g_holder || g_closing) {
      *error = {"closing", "the daemon is not taking snapshots (it is shutting down)"};
      return -1;
    }
    if (!check_backing_dir(backing_dir.empty() ? g_backing_dir : backing_dir, &folder, error)) return -1;
    g_busy++;
  }
  auto done = [&] {
    std::lock_guard<std::mutex> g(g_mu);
    g_busy--;
    g_cv.notify_all();
  };
  // The driver's refusal of an unmounted device is one line in its log; say
  // it plainly before anything is started.
  if (!serve_device_mounted(dev.major, dev.minor)) {
    *error = {"not_mounted",
              "disk " + dev.name + " (" + dev.host_path() +
                  ") has no mounted file system: the driver snapshots mounted file systems only "
                  "(mount it through a loop device over " +
                  (dev.file.empty() ? "its device file" : dev.file) + " first)"};
    done();
    return -1;
  }
  auto h = std::make_unique<held_snapshot>();
  kov_backup_options o;
  o.major = dev.major;
  o.minor = dev.minor;
  o.device_path = dev.host_path();
  o.device_name = dev.host_name;
  o.backing_folder = folder;
  o.backing_base = "kov_backing";
  o.threads = threads;
  o.track_changes = false;  // see snapshots.h
  o.message = [name = dev.name](const std::string &m) { say("snapshot of " + name + ": " + m); };
  kov_backup_result r;
  try {
    h->agent = kov_agent_open();
    h->snap = kov_snapshot_take(h->agent, o, &r);
  } catch (const kov_agent_error &e) {
    kov_agent_close(h->agent);
    *error = driver_error("snapshot of " + dev.name + " (" + dev.host_path() + ")", e);
    if (error->code == "not_mounted")
      error->message = "disk " + dev.name + " (" + dev.host_path() + ") is not mounted: " + error->message;
    done();
    return -1;
  }
  serve_snapshot &v = h->view;
  v.id = r.session_id;
  v.daemon = true;
  v.disk = dev.name;
  v.host_device = dev.host_path();
  v.backing_dir = folder;
  v.threads = r.threads_started;
  v.device_bytes = r.device_bytes;
  v.freeze_time = r.freeze_time;
  v.seconds_to_freeze = window(r.sec_get_freez, r.nsec_get_freez);
  v.seconds_frozen = window(r.sec_froze, r.nsec_froze) - v.seconds_to_freeze;
  v.requested_by = by;
  {
    std::lock_guard<std::mutex> g(g_mu);
    v.replica_file = replica_file(v.id);
    *out = v;
    g_held[v.id] = std::move(h);
  }
  wait_replica_file(out->replica_file);
  done();
  return 0;
}

int serve_snapshot_stop(int id, serve_snapshot *out, serve_error *error) {
  held_snapshot *h = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_held.find(id);
    if (it != g_held.end() && it->second->stopping) {
      *error = {"busy", "snapshot " + std::to_string(id) + " is being stopped already"};
      return -1;
    }
    if (it != g_held.end()) {
      h = it->second.get();
      h->stopping = true;
      g_busy++;
    }
  }
  if (!h) {
    // Is it a session of another agent, or none at all?
    std::vector<serve_snapshot> all;
    serve_error ignored;
    serve_snapshot_list({}, &all, &ignored);
    for (const serve_snapshot &s : all)
      if (s.id == id) {
        *error = {"not_daemon",
                  "snapshot " + std::to_string(id) + " (" + s.host_device +
                      ") belongs to another agent (a running backup); it ends with that backup"};
        return -1;
      }
    *error = {"no_session", "no snapshot " + std::to_string(id)};
    return -1;
  }
  std::function<void(int)> release;
  {
    std::lock_guard<std::mutex> g(g_mu);
    release = g_hooks.release_replica;
  }
  if (release) release(id);
  // A stop the driver refuses (the replica is mounted or open elsewhere)
  // leaves the snapshot as it was, still the daemon's to stop later.
  kov_backup_result r;
  std::string why;
  bool stopped = false;
  std::string failed;
  try {
    stopped = kov_snapshot_try_release(h->snap, &r, &why);
  } catch (const kov_agent_error &e) {
    stopped = true;
    failed = e.what();
  }
  std::unique_ptr<held_snapshot> gone;
  {
    std::lock_guard<std::mutex> g(g_mu);
    h->stopping = false;
    if (!failed.empty()) h->view.error = failed;
    if (stopped) {
      gone = std::move(g_held[id]);
      g_held.erase(id);
    }
    g_busy--;
    g_cv.notify_all();
  }
  if (!stopped) {
    *error = {"busy", "snapshot " + std::to_string(id) + " could not be stopped: " + why +
                          " (unmount or close its replica " + h->view.replica_file + " and try again)"};
    return -1;
  }
  gone->snap = nullptr;
  gone->view.chunks_preserved = r.chunks_preserved;
  gone->view.backing_bytes = r.backing_bytes;
  kov_agent_close(gone->agent);
  gone->agent = nullptr;
  *out = gone->view;
  if (!gone->view.error.empty()) {
    say("snapshot kov" + std::to_string(id) + ": " + gone->view.error);
    *error = {"driver", "snapshot " + std::to_string(id) + ": " + gone->view.error};
    return -1;
  }
  return 0;
}

int serve_snapshot_list(const std::vector<serve_device> &devices, std::vector<serve_snapshot> *out,
                        serve_error *error) {
  out->clear();
  std::lock_guard<std::mutex> q(g_query_mu);
  if (!g_holder) {
    *error = {"closing", "the daemon's control device is not open"};
    return -1;
  }
  try {
    std::vector<session_list> sessions = kov_agent_sessions(g_holder);
    for (const session_list &s : sessions) {
      serve_snapshot v;
      {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_held.find(s.id);
        if (it != g_held.end()) v = it->second->view;
        v.replica_file = replica_file(s.id);
      }
      v.id = s.id;
      v.chunks_preserved = s.changed_blocks;
      if (!v.daemon) {
        v.freeze_time = s.time;
        v.seconds_to_freeze = window(s.sec_get_freez, s.nsec_get_freez);
        v.seconds_frozen = window(s.sec_froze, s.nsec_froze) - v.seconds_to_freeze;
        v.host_device = kov_agent_session_string(g_holder, s.id, kov_session_text::device_path);
        for (const serve_device &d : devices)
          if (d.host_path() == v.host_device) v.disk = d.name;
      }
      if (s.error) {
        v.error = kov_agent_session_string(g_holder, s.id, kov_session_text::error);
        if (v.error.empty()) v.error = "failed";
      }
      out->push_back(v);
    }
  } catch (const kov_agent_error &e) {
    *error = {"driver", e.what()};
    return -1;
  }
  return 0;
}

void serve_snapshots_stop_all(void) {
  std::map<int, std::unique_ptr<held_snapshot>> all;
  {
    std::unique_lock<std::mutex> g(g_mu);
    g_closing = true;
    g_cv.wait(g, [] { return g_busy == 0; });
    all.swap(g_held);
  }
  for (auto &[id, h] : all) {
    release_held(*h);
    say("snapshot kov" + std::to_string(id) + " of " + h->view.disk + " stopped, backing files removed");
  }
  std::lock_guard<std::mutex> q(g_query_mu);
  std::lock_guard<std::mutex> g(g_mu);
  kov_agent_close(g_holder);
  g_holder = nullptr;
}

std::string serve_instance(void) {
  static const std::string run = [] {
    std::random_device rd;
    char buf[40];
    snprintf(buf, sizeof buf, "%d-%08x%08x", (int)getpid(), rd(), rd());
    return std::string(buf);
  }();
  std::lock_guard<std::mutex> g(g_mu);
  return run + "-" + std::to_string(g_generation);
}

int serve_tracking_lease(pid_t pid, serve_error *error) {
  unsigned long long start = process_start(pid);
  if (!start) {
    *error = {"bad_request", "no process " + std::to_string(pid) + " to hold a lease"};
    return -1;
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_leases[pid] = start;
  return 0;
}

bool serve_tracking_release(pid_t pid) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_leases.erase(pid) > 0;
}

int serve_tracking_sweep(void) {
  std::vector<pid_t> gone;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto it = g_leases.begin(); it != g_leases.end();) {
      if (process_start(it->first) == it->second) {
        ++it;
        continue;
      }
      gone.push_back(it->first);
      it = g_leases.erase(it);
    }
  }
  if (gone.empty()) return 0;
  std::string pids;
  for (pid_t p : gone) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
  std::lock_guard<std::mutex> q(g_query_mu);
  if (!g_holder) return (int)gone.size();
  try {
    kov_agent_mark_tracking_lost(g_holder);
    say("backup client(s) " + pids +
        " ended without closing the control device: the change records they held are lost, change tracking "
        "is "
        "marked lost (the next incremental backups are full)");
  } catch (const kov_agent_error &e) {
    say("backup client(s) " + pids +
        " ended without closing the control device; marking change tracking lost failed: " + e.what());
  }
  return (int)gone.size();
}
