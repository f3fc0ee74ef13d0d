// The FUSE frontend: one flat folder of device files, served with the
// low-level API by a multi-threaded session loop.
//
// Each open of a device file opens the host device in a task of the
// frontend's host process (O_DIRECT: the machine's kernel caches above us,
// and no read-ahead of ours may serve stale data) and keeps that host file
// until the release. So the driver counts one open of a replica per file
// the machine has open: a program holding "kov1" open keeps the replica's
// stop refused, and nothing of the daemon's own keeps a replica open once
// the machine's programs have closed it. Reads and writes are u_pread and
// u_pwrite on that host file; they become bios through the host's block
// layer, so origin writes pass the driver's interception and replica
// requests its snapshot path. Every file is opened with direct_io: the
// machine's kernel sends each read and write as it comes, nothing is cached
// in its page cache for these files.
//
// Requests are untrusted: offsets and sizes are checked against the
// device's size and the frontend's limit before they reach the host, and a
// bad one costs that request an error. Pieces that do not start or end on a
// sector go through a read of the whole sectors (writes: read, patch and
// write under the device's lock, so two such writes into one sector do not
// lose each other's bytes).
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/user.h"
#include "serve/frontend.h"

namespace {

constexpr double kEntryTimeout = 1.0;  // seconds the kernel may cache names and sizes
constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr uint64_t kSector = 512;

struct fuse_device {
  frontend_device d;
  fuse_ino_t ino;
  // Serialises the read-modify-write of writes that cover part of a sector.
  std::mutex rmw_lock;
};

// One open of a device file: its own host file.
struct open_file {
  std::shared_ptr<fuse_device> dev;
  int host_fd;
  bool writable;
};

class fuse_frontend;

// The host side of a request thread: the thread joins the frontend's host
// process as a task on its first request and leaves when the thread ends;
// its buffer is user memory of that process, which the host's block files
// copy to and from.
struct request_thread {
  host_process *proc = nullptr;
  char *buf = nullptr;
  size_t cap = 0;

  ~request_thread() {
    if (!proc) return;
    if (buf) u_free(buf);
    u_task_leave();
  }

  // The thread's buffer, at least `len` bytes, or none.
  char *buffer(host_process *p, size_t len) {
    enter(p);
    if (cap < len) {
      if (buf) u_free(buf);
      size_t want = cap ? cap : 64 * 1024;
      while (want < len) want *= 2;
      buf = (char *)u_alloc(want);
      cap = buf ? want : 0;
    }
    return buf;
  }

  void enter(host_process *p) {
    if (proc) return;
    u_task_enter(p, "kov_fuse");
    proc = p;
  }
};

thread_local request_thread t_request;

class fuse_frontend final : public frontend {
 public:
  fuse_frontend(host_process *proc, const fuse_frontend_options &opt) : proc_(proc), opt_(opt) {}
  ~fuse_frontend() override {
    stop();
    if (ended_fd_ >= 0) close(ended_fd_);
  }

  int start(const std::string &dir, std::string *error) override;
  void stop() override;
  int add_device(const frontend_device &device) override;
  void remove_device(const std::string &name) override;
  bool has_device(const std::string &name) const override {
    std::lock_guard<std::mutex> g(lock_);
    return by_name_.count(name) != 0;
  }
  std::string device_path(const std::string &name) const override { return dir_ + "/" + name; }
  int ended_fd() const override { return ended_fd_; }

  // The request handlers (static trampolines below call these).
  void lookup(fuse_req_t req, fuse_ino_t parent, const char *name);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set);
  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off);
  void open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);
  void release(fuse_req_t req, struct fuse_file_info *fi);
  void read(fuse_req_t req, size_t size, off_t off, struct fuse_file_info *fi);
  void write(fuse_req_t req, const char *data, size_t size, off_t off, struct fuse_file_info *fi);
  void fsync(fuse_req_t req, struct fuse_file_info *fi);
  void init(struct fuse_conn_info *conn);

 private:
  std::shared_ptr<fuse_device> find(fuse_ino_t ino) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = by_ino_.find(ino);
    return it == by_ino_.end() ? nullptr : it->second;
  }
  void fill_attr(const fuse_device *dev, struct stat *st) const;
  void notifier_main();
  void loop_main();
  void abort_connection();

  host_process *proc_;
  fuse_frontend_options opt_;
  std::string dir_;
  struct fuse_session *se_ = nullptr;
  unsigned int conn_id_ = 0;  // the kernel's number of the mount's connection
  std::thread loop_thread_;
  std::atomic<bool> loop_done_{false};
  int ended_fd_ = -1;
  bool stopping_ = false;  // set by stop(), before the loop is told to exit
  time_t started_ = 0;

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<fuse_device>> by_name_;  // lock_
  std::map<fuse_ino_t, std::shared_ptr<fuse_device>> by_ino_;    // lock_
  // Opens without their release yet: a connection that ends with files
  // open sends no release for them, so the stop closes what is left.
  std::set<open_file *> opens_;  // lock_
  fuse_ino_t next_ino_ = kRootIno + 1;                           // lock_
  // Names whose kernel entries must be dropped, handed to the notifier
  // thread: telling the kernel may wait for it, which a caller inside the
  // driver must not.
  std::deque<std::pair<std::string, fuse_ino_t>> invalidate_;  // lock_
  bool notifier_stop_ = false;                                  // lock_
  std::condition_variable notifier_cv_;
  std::thread notifier_;
};

fuse_frontend *self_of(fuse_req_t req) { return (fuse_frontend *)fuse_req_userdata(req); }

// Host errors come back as -1 with u_errno(); FUSE wants a positive errno.
int host_error() {
  int e = u_errno();
  return e > 0 ? e : EIO;
}

void fuse_frontend::fill_attr(const fuse_device *dev, struct stat *st) const {
  memset(st, 0, sizeof(*st));
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = started_;
  if (!dev) {
    st->st_ino = kRootIno;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return;
  }
  st->st_ino = dev->ino;
  st->st_mode = S_IFREG | (dev->d.read_only ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_size = (off_t)dev->d.size_bytes;
  st->st_blksize = 4096;
  st->st_blocks = (blkcnt_t)(dev->d.size_bytes / 512);
}

void fuse_frontend::init(struct fuse_conn_info *conn) {
  // Loop devices over these files send direct, asynchronous requests; let
  // them overlap and let each be large.
  conn->want |= FUSE_CAP_ASYNC_DIO | FUSE_CAP_ASYNC_READ;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_WRITEBACK_CACHE);
  conn->max_write = opt_.max_io;
  conn->max_read = opt_.max_io;
  conn->max_readahead = 0;
  conn->max_background = opt_.max_background;
  conn->congestion_threshold = opt_.max_background * 3 / 4;
}

void fuse_frontend::lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  std::shared_ptr<fuse_device> dev;
  if (parent == kRootIno) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = by_name_.find(name);
    if (it != by_name_.end()) dev = it->second;
  }
  // No negative entry is cached: a replica's file may appear any moment.
  if (!dev) return (void)fuse_reply_err(req, ENOENT);
  struct fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.ino = dev->ino;
  e.generation = 1;
  e.attr_timeout = kEntryTimeout;
  e.entry_timeout = kEntryTimeout;
  fill_attr(dev.get(), &e.attr);
  fuse_reply_entry(req, &e);
}

void fuse_frontend::getattr(fuse_req_t req, fuse_ino_t ino) {
  struct stat st;
  if (ino == kRootIno) {
    fill_attr(nullptr, &st);
  } else {
    std::shared_ptr<fuse_device> dev = find(ino);
    if (!dev) return (void)fuse_reply_err(req, ENOENT);
    fill_attr(dev.get(), &st);
  }
  fuse_reply_attr(req, &st, kEntryTimeout);
}

void fuse_frontend::setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set) {
  std::shared_ptr<fuse_device> dev = ino == kRootIno ? nullptr : find(ino);
  if (ino != kRootIno && !dev) return (void)fuse_reply_err(req, ENOENT);
  // A device has the size it has: a truncate to that size (an opener's
  // O_TRUNC, a copy tool's ftruncate) is accepted, any other change is not.
  // Times are accepted and not kept.
  if ((to_set & FUSE_SET_ATTR_SIZE) && (!dev || (uint64_t)attr->st_size != dev->d.size_bytes))
    return (void)fuse_reply_err(req, EPERM);
  if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
    return (void)fuse_reply_err(req, EPERM);
  struct stat st;
  fill_attr(dev.get(), &st);
  fuse_reply_attr(req, &st, kEntryTimeout);
}

void fuse_frontend::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  if (ino != kRootIno) return (void)fuse_reply_err(req, ENOTDIR);
  std::vector<std::pair<std::string, std::shared_ptr<fuse_device>>> entries;
  entries.emplace_back(".", nullptr);
  entries.emplace_back("..", nullptr);
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &kv : by_name_) entries.emplace_back(kv.first, kv.second);
  }
  std::vector<char> buf(size);
  size_t used = 0;
  // Offsets are positions in this listing; a listing that changed between
  // calls may skip or repeat a name, as any directory being changed may.
  for (size_t i = (size_t)(off < 0 ? 0 : off); i < entries.size(); i++) {
    struct stat st;
    fill_attr(entries[i].second.get(), &st);
    size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(), &st,
                                 (off_t)(i + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void fuse_frontend::open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (ino == kRootIno) return (void)fuse_reply_err(req, EISDIR);
  std::shared_ptr<fuse_device> dev = find(ino);
  if (!dev) return (void)fuse_reply_err(req, ENOENT);
  int acc = fi->flags & O_ACCMODE;
  bool writable = acc != O_RDONLY;
  if (writable && dev->d.read_only) return (void)fuse_reply_err(req, EROFS);
  t_request.enter(proc_);
  int fd = u_open_blkdev(dev->d.dev, (writable ? O_RDWR : O_RDONLY) | O_DIRECT);
  if (fd < 0) return (void)fuse_reply_err(req, host_error());
  open_file *of = new open_file{dev, fd, writable};
  {
    std::lock_guard<std::mutex> g(lock_);
    opens_.insert(of);
  }
  fi->fh = (uint64_t)(uintptr_t)of;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->nonseekable = 0;
  if (fuse_reply_open(req, fi) != 0) {
    // The opener is gone (interrupted): no release will come for it.
    {
      std::lock_guard<std::mutex> g(lock_);
      opens_.erase(of);
    }
    u_close(fd);
    delete of;
  }
}

void fuse_frontend::release(fuse_req_t req, struct fuse_file_info *fi) {
  open_file *of = (open_file *)(uintptr_t)fi->fh;
  if (of) {
    {
      std::lock_guard<std::mutex> g(lock_);
      opens_.erase(of);
    }
    t_request.enter(proc_);
    u_close(of->host_fd);
    delete of;
  }
  fuse_reply_err(req, 0);
}

void fuse_frontend::read(fuse_req_t req, size_t size, off_t off, struct fuse_file_info *fi) {
  open_file *of = (open_file *)(uintptr_t)fi->fh;
  uint64_t dev_size = of->dev->d.size_bytes;
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  if ((uint64_t)off >= dev_size || size == 0) return (void)fuse_reply_buf(req, nullptr, 0);
  if (size > opt_.max_io) size = opt_.max_io;
  if (size > dev_size - (uint64_t)off) size = (size_t)(dev_size - (uint64_t)off);
  // Whole sectors around the piece asked for (the device's size is whole
  // sectors, so they stay inside it).
  uint64_t first = (uint64_t)off & ~(kSector - 1);
  uint64_t end = ((uint64_t)off + size + kSector - 1) & ~(kSector - 1);
  size_t span = (size_t)(end - first);
  char *buf = t_request.buffer(proc_, span);
  if (!buf) return (void)fuse_reply_err(req, ENOMEM);
  ssize_t n = u_pread(of->host_fd, buf, span, first);
  if (n < 0) return (void)fuse_reply_err(req, host_error());
  size_t skip = (size_t)((uint64_t)off - first);
  size_t got = (size_t)n > skip ? std::min((size_t)n - skip, size) : 0;
  fuse_reply_buf(req, buf + skip, got);
}

void fuse_frontend::write(fuse_req_t req, const char *data, size_t size, off_t off, struct fuse_file_info *fi) {
  open_file *of = (open_file *)(uintptr_t)fi->fh;
  fuse_device *dev = of->dev.get();
  if (dev->d.read_only) return (void)fuse_reply_err(req, EROFS);
  if (!of->writable) return (void)fuse_reply_err(req, EBADF);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  uint64_t dev_size = dev->d.size_bytes;
  if (size == 0) return (void)fuse_reply_write(req, 0);
  if ((uint64_t)off >= dev_size) return (void)fuse_reply_err(req, ENOSPC);
  if (size > opt_.max_io) size = opt_.max_io;
  if (size > dev_size - (uint64_t)off) size = (size_t)(dev_size - (uint64_t)off);  // a short write
  uint64_t first = (uint64_t)off & ~(kSector - 1);
  uint64_t end = ((uint64_t)off + size + kSector - 1) & ~(kSector - 1);
  size_t span = (size_t)(end - first);
  char *buf = t_request.buffer(proc_, span);
  if (!buf) return (void)fuse_reply_err(req, ENOMEM);
  ssize_t n;
  if (first == (uint64_t)off && span == size) {
    memcpy(buf, data, size);
    n = u_pwrite(of->host_fd, buf, size, first);
  } else {
    std::lock_guard<std::mutex> g(dev->rmw_lock);
    n = u_pread(of->host_fd, buf, span, first);
    if (n >= 0 && (size_t)n != span) n = -1;
    if (n >= 0) {
      memcpy(buf + ((uint64_t)off - first), data, size);
      n = u_pwrite(of->host_fd, buf, span, first);
    }
    if (n >= 0) n = (ssize_t)size;
  }
  if (n < 0) return (void)fuse_reply_err(req, host_error());
  if ((size_t)n > size) n = (ssize_t)size;
  fuse_reply_write(req, (size_t)n);
}

void fuse_frontend::fsync(fuse_req_t req, struct fuse_file_info *fi) {
  open_file *of = (open_file *)(uintptr_t)fi->fh;
  t_request.enter(proc_);
  if (u_fsync(of->host_fd) != 0) return (void)fuse_reply_err(req, host_error());
  fuse_reply_err(req, 0);
}

// ---------------------------------------------------------------------------
// The table of callbacks

void op_init(void *userdata, struct fuse_conn_info *conn) { ((fuse_frontend *)userdata)->init(conn); }
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) { self_of(req)->lookup(req, parent, name); }
void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *) { self_of(req)->getattr(req, ino); }
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *) {
  self_of(req)->setattr(req, ino, attr, to_set);
}
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *) {
  self_of(req)->readdir(req, ino, size, off);
}
void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) { self_of(req)->open(req, ino, fi); }
void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) { self_of(req)->release(req, fi); }
void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi) {
  self_of(req)->read(req, size, off, fi);
}
void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  self_of(req)->write(req, buf, size, off, fi);
}
// Every close flushes: what the closer wrote has reached the disk's back end.
void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) { self_of(req)->fsync(req, fi); }
void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *fi) { self_of(req)->fsync(req, fi); }

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof(ops));
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  return ops;
}();

// ---------------------------------------------------------------------------
// Devices

int fuse_frontend::add_device(const frontend_device &device) {
  std::lock_guard<std::mutex> g(lock_);
  if (by_name_.count(device.name)) return -EEXIST;
  auto dev = std::make_shared<fuse_device>();
  dev->d = device;
  // A new number for every device, also for a replica that takes the name
  // of one that went: the kernel never takes the new file for the old.
  dev->ino = next_ino_++;
  by_name_[device.name] = dev;
  by_ino_[dev->ino] = dev;
  return 0;
}

void fuse_frontend::remove_device(const std::string &name) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  by_ino_.erase(it->second->ino);
  invalidate_.emplace_back(name, it->second->ino);
  by_name_.erase(it);
  notifier_cv_.notify_one();
}

void fuse_frontend::notifier_main() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    notifier_cv_.wait(lk, [this] { return notifier_stop_ || !invalidate_.empty(); });
    if (notifier_stop_) return;
    auto [name, ino] = invalidate_.front();
    invalidate_.pop_front();
    lk.unlock();
    // ENOENT: the kernel had no entry for it. Other errors (the connection
    // is going) leave nothing to drop either.
    fuse_lowlevel_notify_inval_entry(se_, kRootIno, name.c_str(), name.size());
    fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
    lk.lock();
  }
}

// ---------------------------------------------------------------------------
// Start and stop

void fuse_frontend::loop_main() {
  struct fuse_loop_config *cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, opt_.max_threads);
  // No worker leaves while the loop runs: one that leaves when too many are
  // idle detaches itself, so nothing orders its last read of the FUSE
  // descriptor before the close at the stop. Workers are made only when all
  // are busy, so this keeps at most the busiest moment's threads.
  fuse_loop_cfg_set_idle_threads(cfg, opt_.max_threads);
  fuse_loop_cfg_set_clone_fd(cfg, 0);
  fuse_session_loop_mt(se_, cfg);
  fuse_loop_cfg_destroy(cfg);
  loop_done_.store(true);
  uint64_t one = 1;
  if (::write(ended_fd_, &one, sizeof(one)) < 0) {
    // Nobody waits on a full counter; the flag above says it all.
  }
}

int fuse_frontend::start(const std::string &dir, std::string *error) {
  dir_ = dir;
  started_ = time(nullptr);
  ended_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended_fd_ < 0) {
    *error = std::string("eventfd: ") + strerror(errno);
    return -errno;
  }
  std::string max_read = "max_read=" + std::to_string(opt_.max_io);
  const char *argv[] = {"kov", "-o", "fsname=kov,subtype=kov,default_permissions", "-o", max_read.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(5, (char **)argv);
  se_ = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  fuse_opt_free_args(&args);
  if (!se_) {
    *error = "cannot make a FUSE session";
    return -EIO;
  }
  if (fuse_session_mount(se_, dir.c_str()) != 0) {
    *error = "cannot mount FUSE at " + dir + " (is /dev/fuse there, and may this user mount?)";
    fuse_session_destroy(se_);
    se_ = nullptr;
    return -EIO;
  }
  notifier_ = std::thread([this] { notifier_main(); });
  loop_thread_ = std::thread([this] { loop_main(); });
  // The connection's number, for an abort at the stop. The stat is a
  // request of our own, so the loop runs first.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) conn_id_ = minor(st.st_dev);
  return 0;
}

// Aborts the mount's connection through the FUSE control file system
// (mounted here when the machine has not mounted it): every request
// waiting in the kernel fails, and the request threads' reads end.
void fuse_frontend::abort_connection() {
  const char *ctl = "/sys/fs/fuse/connections";
  std::string conn = std::string(ctl) + "/" + std::to_string(conn_id_);
  struct stat st;
  if (stat(conn.c_str(), &st) != 0) mount("fusectl", ctl, "fusectl", 0, nullptr);
  int fd = ::open((conn + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "1", 1) < 0) {
    // The connection may have ended meanwhile: nothing left to abort.
  }
  close(fd);
}

void fuse_frontend::stop() {
  if (!se_ || stopping_) return;
  stopping_ = true;
  {
    std::lock_guard<std::mutex> g(lock_);
    notifier_stop_ = true;
    notifier_cv_.notify_one();
  }
  if (notifier_.joinable()) notifier_.join();
  fuse_session_exit(se_);
  // The request threads read the session's descriptor until the kernel
  // ends the connection, so it must end before the descriptor is closed (a
  // thread could otherwise read another file that took its number). The
  // mount goes first, lazily, as a loop device may still hold a file of it:
  // with no file open that ends the connection at once. Files still open
  // keep it, so after a short wait it is aborted: their I/O fails from now.
  // Only then does libfuse's unmount close the descriptor.
  if (!loop_done_.load()) {
    if (umount2(dir_.c_str(), MNT_DETACH) == 0) {
      for (int i = 0; i < 100 && !loop_done_.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!loop_done_.load() && conn_id_) abort_connection();
      for (int i = 0; i < 200 && !loop_done_.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Last resort: closing the descriptor ends the connection once
      // nothing else holds it.
      if (!loop_done_.load()) fuse_session_unmount(se_);
    } else {
      // Without the right to unmount (not root), libfuse's helper unmounts;
      // it closes the descriptor first, which also ends the loop.
      fuse_session_unmount(se_);
    }
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  fuse_session_unmount(se_);
  fuse_session_destroy(se_);
  se_ = nullptr;
  // The host files of opens that got no release; closed by a task of the
  // process that holds them.
  std::set<open_file *> left;
  {
    std::lock_guard<std::mutex> g(lock_);
    left.swap(opens_);
  }
  if (!left.empty()) {
    std::thread closer([this, &left] {
      u_task_enter(proc_, "kov_fuse");
      for (open_file *of : left) {
        u_close(of->host_fd);
        delete of;
      }
      u_task_leave();
    });
    closer.join();
  }
}

}  // namespace

frontend *fuse_frontend_create(host_process *proc, const fuse_frontend_options &options) {
  return new fuse_frontend(proc, options);
}
