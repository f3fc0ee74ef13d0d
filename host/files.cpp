// Open files, descriptor tables, regular files of the machine and
// vfs_statfs.
//
// A regular file's read and write move data between the file and the
// calling process's memory at the position they are given; the file's own
// position (f_pos) is used only by the user side's u_read/u_write.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/core_private.h"
#include "host/faults.h"
#include "host/internal.h"
#include "host/module.h"
#include "host/uaccess.h"
#include "host/user_remote.h"

// Gives simulated kernel code its open files, which are counted host_file objects reached through
// a per-process descriptor table. Opening puts a machine descriptor in host_fd and points f_op at
// regular_fops, so reads and writes arrive here and end in pread and pwrite, directly or through a
// bounce buffer for a peer process. A table slot owns one reference and a lookup adds another; the
// fput that reaches zero runs release and frees the object. fd_lock guards each table, while
// override_lock guards the free-space overrides that vfs_statfs lays over the machine's own
// figures.
#define HOST_NR_OPEN 1024

struct file *host_file_alloc(void) {
  host_file *hf = new host_file();
  struct file *f = &hf->file;
  f->f_inode = &hf->inode;
  hf->dentry.d_name = hf->path.c_str();
  f->f_path.dentry = &hf->dentry;
  atomic64_set(&f->f_count, 1);
  return f;
}

// d_name points into the buffer of hf->path, so it has to be set again after each assignment,
// which may move that buffer. A null path is stored as an empty string.
void host_file_set_path(struct file *file, const char *path) {
  host_file *hf = host_file_of(file);
  hf->path = path ? path : "";
  hf->dentry.d_name = hf->path.c_str();
}

// Frees the file without calling f_op->release, for a file whose open did not complete and as the
// last step of file_release. A negative host_fd means there is no machine descriptor to close.
void host_file_free_unopened(struct file *f) {
  host_file *hf = host_file_of(f);
  if (hf->host_fd >= 0) ::close(hf->host_fd);
  delete hf;
}

// The last reference: the file's release runs, then the reference on its
// operations' owner module, taken by the open, is dropped.
static void file_release(struct file *f) {
  const struct file_operations *fop = f->f_op;
  if (fop && fop->release) fop->release(f->f_inode, f);
  // The owner goes after release has run, because release may be code of that module and needs it
  // to stay loaded.
  if (fop) module_put(fop->owner);
  host_file_free_unopened(f);
}

void fput(struct file *file) {
  if (!file) return;
  long n = atomic64_dec_return(&file->f_count);
  if (n == 0)
    file_release(file);
  else if (n < 0)
    host_bug("fput of a file without references: %p", (void *)file);
}

struct file *host_fd_get(int fd) {
  struct task_struct *t = get_current();
  host_process *p = t->process;
  std::lock_guard<std::mutex> g(p->fd_lock);
  if (fd < 0 || (size_t)fd >= p->fds.size() || !p->fds[(size_t)fd]) return nullptr;
  struct file *f = p->fds[(size_t)fd];
  // The reference is taken while fd_lock is still held; otherwise a concurrent close could drop
  // the last one between the lookup and the increment.
  atomic64_inc(&f->f_count);
  return f;
}

struct file *fget(unsigned int fd) {
  if (fault_should_fail(FAULT_POINT("fget"))) return nullptr;
  if (fd > INT_MAX) return nullptr;
  return host_fd_get((int)fd);
}

// On success the table takes over the caller's reference; on -EMFILE the caller still holds it.
// The lowest empty slot is reused first: with 0 and 2 in use, the result is 1.
int host_fd_install(struct file *file) {
  host_process *p = get_current()->process;
  std::lock_guard<std::mutex> g(p->fd_lock);
  for (size_t i = 0; i < p->fds.size(); i++) {
    if (!p->fds[i]) {
      p->fds[i] = file;
      return (int)i;
    }
  }
  if (p->fds.size() >= HOST_NR_OPEN) return -EMFILE;
  p->fds.push_back(file);
  return (int)(p->fds.size() - 1);
}

int host_fd_close(int fd) {
  host_process *p = get_current()->process;
  struct file *f;
  {
    std::lock_guard<std::mutex> g(p->fd_lock);
    if (fd < 0 || (size_t)fd >= p->fds.size() || !p->fds[(size_t)fd]) return -EBADF;
    f = p->fds[(size_t)fd];
    p->fds[(size_t)fd] = nullptr;
  }
  // The slot is emptied under the lock but the reference is dropped outside it, since a release
  // callback may sleep or use the descriptor table itself.
  fput(f);
  return 0;
}

void host_process_close_all(host_process *proc) {
  std::vector<struct file *> fds;
  {
    std::lock_guard<std::mutex> g(proc->fd_lock);
    fds.swap(proc->fds);
  }
  for (struct file *f : fds)
    if (f) fput(f);
}

// ---------------------------------------------------------------------------
// Regular files

// Applies the armed rule of a file fault point: false when the call goes
// ahead (possibly with a shorter `len`), true with *ret set when it fails.
static bool file_fault(struct fault_point *fp, size_t *len, ssize_t *ret) {
  long value;
  if (!fault_should_fail(fp, &value)) return false;
  if (value < 0) {
    *ret = value;
    return true;
  }
  if (value == 0) {
    *ret = -EIO;
    return true;
  }
  if ((size_t)value < *len) *len = (size_t)value;
  return false;
}

// The calling task's process stands for a process of the machine: its
// buffers are that process's memory.
static inline bool peer_process(void) { return __builtin_expect(get_current()->process->peer_pid != 0, 0); }

// File I/O on a peer's buffer, through a buffer of our own: the bytes moved,
// or a negative error (-EFAULT when the peer's memory cannot be reached).
static ssize_t peer_io(struct file *f, char __user *buf, size_t len, loff_t pos, bool write) {
  // Pieces are at most 256 KiB, so 600000 bytes move as 262144, 262144 and 75712. If the third
  // piece fails, the result is 524288 and the error is not reported.
  const size_t piece = 256u << 10;
  char *bounce = (char *)malloc(len < piece ? (len ? len : 1) : piece);
  if (!bounce) return -ENOMEM;
  int fd = host_file_of(f)->host_fd;
  size_t done = 0;
  ssize_t ret = 0;
  while (done < len) {
    size_t n = len - done < piece ? len - done : piece;
    ssize_t got;
    if (write) {
      if (copy_from_user(bounce, buf + done, n)) {
        ret = -EFAULT;
        break;
      }
      got = ::pwrite(fd, bounce, n, pos + (loff_t)done);
    } else {
      got = ::pread(fd, bounce, n, pos + (loff_t)done);
      if (got > 0 && copy_to_user(buf + done, bounce, (size_t)got)) {
        ret = -EFAULT;
        break;
      }
    }
    if (got < 0) {
      ret = -errno;
      break;
    }
    done += (size_t)got;
    // A short count means end of file or a partial write, so the loop stops and returns what has
    // moved so far.
    if ((size_t)got < n) break;
  }
  free(bounce);
  // What moved before a failure counts, as a short transfer.
  return done ? (ssize_t)done : ret;
}

static ssize_t reg_read(struct file *f, char __user *buf, size_t len, loff_t *pos) {
  might_sleep();
  if (!access_ok(buf, len)) return -EFAULT;
  ssize_t ret;
  if (file_fault(FAULT_POINT("file_read"), &len, &ret)) return ret;
  ssize_t n;
  if (peer_process()) {
    n = peer_io(f, buf, len, *pos, false);
    // peer_io already returns a negative error code, whereas pread below returns -1 and leaves the
    // code in errno. Either way *pos moves only on success.
    if (n < 0) return n;
  } else {
    n = ::pread(host_file_of(f)->host_fd, buf, len, *pos);
    if (n < 0) return -errno;
  }
  *pos += n;
  return n;
}

static ssize_t reg_write(struct file *f, const char __user *buf, size_t len, loff_t *pos) {
  might_sleep();
  if (!access_ok(buf, len)) return -EFAULT;
  ssize_t ret;
  if (file_fault(FAULT_POINT("file_write"), &len, &ret)) return ret;
  ssize_t n;
  if (peer_process()) {
    n = peer_io(f, const_cast<char __user *>(buf), len, *pos, true);
    if (n < 0) return n;
  } else {
    n = ::pwrite(host_file_of(f)->host_fd, buf, len, *pos);
    if (n < 0) return -errno;
  }
  *pos += n;
  return n;
}

static int reg_fsync(struct file *f, loff_t start, loff_t end, int datasync) {
  (void)start;
  (void)end;
  might_sleep();
  // The range is ignored: the machine's calls flush the whole file.
  int r = datasync ? ::fdatasync(host_file_of(f)->host_fd) : ::fsync(host_file_of(f)->host_fd);
  return r < 0 ? -errno : 0;
}

// The initializers are positional and must follow the member order of struct file_operations. The
// owner is null and there is no release callback.
static const struct file_operations regular_fops = {
    nullptr, nullptr, reg_read, reg_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, reg_fsync,
};

struct file *host_regular_open(const char *path, int flags, int mode, int *err) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = -errno;
    return nullptr;
  }
  struct file *f = host_file_alloc();
  host_file *hf = host_file_of(f);
  hf->host_fd = fd;
  hf->regular = true;
  f->f_inode->i_mode = S_IFREG;
  host_file_set_path(f, path);
  f->f_op = &regular_fops;
  f->f_flags = (unsigned int)flags;
  // The access mode is a field to compare, not separate bits: O_RDONLY is 0 on Linux, so a bit
  // test would miss it.
  int acc = flags & O_ACCMODE;
  f->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) |
              (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
  struct stat st;
  if (::fstat(fd, &st) == 0) f->f_inode->i_size = st.st_size;
  return f;
}

// Takes ownership of machine_fd even on failure: it is closed directly before the file object
// exists, and by the final fput afterwards.
int host_fd_install_machine_file(int machine_fd, int flags, const char *path) {
  struct stat st;
  if (::fstat(machine_fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    ::close(machine_fd);
    return -EINVAL;
  }
  struct file *f = host_file_alloc();
  host_file *hf = host_file_of(f);
  hf->host_fd = machine_fd;
  hf->regular = true;
  f->f_inode->i_mode = S_IFREG;
  f->f_inode->i_size = st.st_size;
  host_file_set_path(f, path);
  f->f_op = &regular_fops;
  // The access the file was really opened with, whatever the sender says.
  int got = ::fcntl(machine_fd, F_GETFL);
  int acc = got >= 0 ? (got & O_ACCMODE) : O_RDONLY;
  // With O_WRONLY | O_APPEND passed for a descriptor opened read-only, f_flags keeps O_APPEND but
  // says O_RDONLY, and f_mode is FMODE_READ.
  f->f_flags = (unsigned int)((flags & ~O_ACCMODE) | acc);
  f->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) |
              (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
  int fd = host_fd_install(f);
  if (fd < 0) fput(f);
  return fd;
}

bool host_file_is_regular(struct file *f) { return host_file_of(f)->regular; }

// Asks the machine each time, because i_size is filled in at open and reg_write does not update
// it.
int64_t host_regular_size(struct file *f) {
  struct stat st;
  if (::fstat(host_file_of(f)->host_fd, &st) < 0) return -errno;
  return st.st_size;
}

// ---------------------------------------------------------------------------
// File-system statistics

namespace {
struct statfs_override {
  std::string prefix;
  u64 bavail;
};
std::mutex override_lock;
std::vector<statfs_override> &overrides() {  // guarded by override_lock
  static auto *v = new std::vector<statfs_override>;
  return *v;
}
}  // namespace

// Any rule with the same prefix is removed first, so a prefix has at most one. A negative bavail
// just removes it, while 0 is a real override meaning no space available.
void u_statfs_override(const char *path_prefix, int64_t bavail) {
  std::lock_guard<std::mutex> g(override_lock);
  auto &v = overrides();
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].prefix == path_prefix) {
      v.erase(v.begin() + (long)i);
      break;
    }
  }
  if (bavail >= 0) v.push_back(statfs_override{path_prefix, (u64)bavail});
}

int vfs_statfs(struct path *path, struct kstatfs *buf, std::source_location loc) {
  might_sleep(loc);
  long value;
  if (fault_should_fail(FAULT_POINT("vfs_statfs"), &value)) return value < 0 ? (int)value : -EIO;
  if (!path || !path->dentry || !path->dentry->d_name) return -EINVAL;
  const char *name = path->dentry->d_name;
  struct statvfs sv;
  if (::statvfs(name, &sv) < 0) return -errno;
  memset(buf, 0, sizeof(*buf));
  // statvfs counts blocks in units of f_frsize, so that is the size to multiply f_blocks, f_bfree
  // and f_bavail by.
  buf->f_bsize = (long)sv.f_frsize;
  buf->f_frsize = (long)sv.f_frsize;
  buf->f_blocks = sv.f_blocks;
  buf->f_bfree = sv.f_bfree;
  buf->f_bavail = sv.f_bavail;
  buf->f_files = sv.f_files;
  buf->f_ffree = sv.f_ffree;
  buf->f_namelen = (long)sv.f_namemax;
  std::lock_guard<std::mutex> g(override_lock);
  size_t best = 0;
  for (const statfs_override &o : overrides()) {
    // The longest matching prefix wins whatever the order of the rules: for /data/snap/cow, a rule
    // for /data/snap beats one for /data. Only f_bavail is replaced.
    if (o.prefix.size() >= best && strncmp(name, o.prefix.c_str(), o.prefix.size()) == 0) {
      best = o.prefix.size();
      buf->f_bavail = o.bavail;
    }
  }
  return 0;
}
