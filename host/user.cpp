// The user side: processes, tasks, signals and the file system calls of
// user programs.
//
// Every call runs as the calling thread's task (made on first use). A
// system call's kernel result below 0 becomes -1 with u_errno() set; on the
// way back a pending signal counts as delivered and is cleared.
#include "host/user.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "host/blkdev_file.h"
#include "host/core_private.h"
#include "host/internal.h"
#include "host/module.h"
#include "host/user_remote.h"

// Carries user-program calls into the host kernel side and turns the results back into C library
// form. A call first tries the installed remote table through HOST_USER_REMOTE; without one it
// runs locally on the calling thread's task. The file calls take a reference with host_fd_get, run
// the matching f_op, drop the reference and finish in sys_return, which clears the pending signal
// and sets the per-thread error number. Both the local path and a remote table store errors
// through host_set_errno, so u_errno reads one place in either case.
static thread_local int tls_errno = 0;

// Null selects the local implementation. The pointer is shared by all threads, so it is read and
// written with atomic operations.
const host_user_ops *host_user_remote = nullptr;

// The release store pairs with the acquire load in HOST_USER_REMOTE: a thread that sees the new
// pointer also sees the filled-in table behind it.
void host_user_set_remote(const host_user_ops *ops) { __atomic_store_n(&host_user_remote, ops, __ATOMIC_RELEASE); }

// Returning -1 lets a caller set the error and produce the failure result in one return statement.
int host_set_errno(int e) {
  tls_errno = e;
  return -1;
}

void host_process_free_memory(host_process *p);

// Return to user space: the pending signal is delivered, the result mapped.
static long sys_return(long ret) {
  clear_tsk_thread_flag(get_current(), TIF_SIGPENDING);
  // Only the range -MAX_ERRNO to -1 counts as an error; any other value passes through unchanged.
  // For example -EBADF gives -1 with u_errno() EBADF, and -ERESTARTSYS gives -1 with EINTR.
  if (ret < 0 && ret >= -MAX_ERRNO) {
    int e = (int)-ret;
    // The restart codes never reach user space; with the signal delivered
    // the call was interrupted.
    if (e == ERESTARTSYS || e == 513 || e == 514 || e == 516) e = EINTR;
    return host_set_errno(e);
  }
  return ret;
}

// Not forwarded to the remote table, since that side also reports through host_set_errno. A
// successful call does not reset the value, so it means something only right after a failure.
int u_errno(void) { return tls_errno; }

// ---------------------------------------------------------------------------
// Processes and tasks

host_process *u_process_create(const char *comm) {
  HOST_USER_REMOTE(process_create, comm);
  return host_process_new(comm, false);
}

// Null, the default process and the kernel process are left alone. Descriptors are closed while
// the process and its memory map still exist; the process object goes last.
void u_process_destroy(host_process *proc) {
  HOST_USER_REMOTE(process_destroy, proc);
  if (!proc || proc == host_default_process() || proc == host_kernel_process()) return;
  host_process_close_all(proc);
  host_process_free_memory(proc);
  delete proc;
}

host_process *u_process_default(void) {
  HOST_USER_REMOTE(process_default);
  return host_default_process();
}

pid_t u_process_pid(host_process *proc) {
  HOST_USER_REMOTE(process_pid, proc);
  return proc->pid;
}

// Replaces the task the thread already has, whether made on first use or by an earlier enter.
void u_task_enter(host_process *proc, const char *comm) {
  HOST_USER_REMOTE(task_enter, proc, comm);
  struct task_struct *old = host_current_or_null();
  if (old) {
    host_task *ht = host_task_of(old);
    // Detached before it is freed, so the thread's current task never points at freed memory.
    host_set_current(nullptr);
    // Tasks of other kinds are only detached from the thread here, not freed.
    if (ht->kind == HOST_TASK_LAZY || ht->kind == HOST_TASK_USER) host_task_free(ht);
  }
  host_set_current(host_task_new(proc, comm, HOST_TASK_USER));
}

// Ends only a task made by u_task_enter; with no task, or one of another kind, it does nothing.
void u_task_leave(void) {
  HOST_USER_REMOTE(task_leave);
  struct task_struct *t = host_current_or_null();
  if (!t) return;
  host_task *ht = host_task_of(t);
  if (ht->kind != HOST_TASK_USER) return;
  host_set_current(nullptr);
  host_task_free(ht);
}

pid_t u_gettid(void) {
  HOST_USER_REMOTE(gettid);
  return get_current()->pid;
}

void u_set_comm(const char *comm) {
  HOST_USER_REMOTE(set_comm, comm);
  set_task_comm(get_current(), comm);
}

struct task_struct *u_current_task(void) {
  HOST_USER_REMOTE(current_task);
  return get_current();
}

// Signal 0 sends nothing and only tells whether the task exists, as kill(2) does. A thread that
// signals itself has the signal cleared again by sys_return before this returns.
int u_kill(pid_t tid, int sig) {
  HOST_USER_REMOTE(kill, tid, sig);
  get_current();
  if (sig < 0 || sig > KERNEL_NSIG) return (int)sys_return(-EINVAL);
  int ret = 0;
  bool found = host_with_task(tid, [&](struct task_struct *t) {
    if (sig) ret = host_send_signal(t, sig);
  });
  if (!found) ret = -ESRCH;
  return (int)sys_return(ret);
}

// ---------------------------------------------------------------------------
// Files

static int install_or_drop(struct file *f) {
  // On success the descriptor table keeps the file reference. On failure it still belongs to this
  // function, which must drop it or the file would never be released.
  int fd = host_fd_install(f);
  if (fd < 0) fput(f);
  return fd;
}

// For "/dev/sda", "sda" is looked up among the character devices first. Only when no such device
// is registered is the full path tried as a block device; a character device that is found but
// fails to open reports its own error.
int u_open(const char *path, int flags, int mode) {
  HOST_USER_REMOTE(open, path, flags, mode);
  get_current();
  if (!path) return (int)sys_return(-EFAULT);
  int err = 0;
  struct file *f;
  if (strncmp(path, "/dev/", 5) == 0) {
    bool found = false;
    f = host_chrdev_open(path + 5, flags, &err, &found);
    if (!found) f = host_blkdev_open(path, 0, flags, &err);
  } else {
    f = host_regular_open(path, flags, mode, &err);
  }
  // An open that fails without setting an error is reported as ENOENT, so the caller never gets 0,
  // which would look like a descriptor.
  if (!f) return (int)sys_return(err ? err : -ENOENT);
  return (int)sys_return(install_or_drop(f));
}

// Opens by device number, with no path; a failure without an error of its own becomes ENODEV.
int u_open_blkdev(dev_t dev, int flags) {
  HOST_USER_REMOTE(open_blkdev, dev, flags);
  get_current();
  int err = 0;
  struct file *f = host_blkdev_open(nullptr, dev, flags, &err);
  if (!f) return (int)sys_return(err ? err : -ENODEV);
  return (int)sys_return(install_or_drop(f));
}

int u_close(int fd) {
  HOST_USER_REMOTE(close, fd);
  return (int)sys_return(host_fd_close(fd));
}

// The reference is held across the handler, so the file outlives the call even if another thread
// closes the descriptor meanwhile. A file without a handler gives ENOTTY.
long u_ioctl(int fd, unsigned int cmd, unsigned long arg) {
  HOST_USER_REMOTE(ioctl, fd, cmd, arg);
  struct file *f = host_fd_get(fd);
  if (!f) return sys_return(-EBADF);
  long ret = f->f_op && f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
  fput(f);
  return sys_return(ret);
}

ssize_t u_pread(int fd, void *buf, size_t len, uint64_t offset) {
  HOST_USER_REMOTE(pread, fd, buf, len, offset);
  struct file *f = host_fd_get(fd);
  if (!f) return sys_return(-EBADF);
  // A local position, so the file's own f_pos, used by u_read and u_write, does not move.
  loff_t pos = (loff_t)offset;
  ssize_t ret = f->f_op && f->f_op->read ? f->f_op->read(f, (char *)buf, len, &pos) : -EINVAL;
  fput(f);
  return sys_return(ret);
}

ssize_t u_pwrite(int fd, const void *buf, size_t len, uint64_t offset) {
  HOST_USER_REMOTE(pwrite, fd, buf, len, offset);
  struct file *f = host_fd_get(fd);
  if (!f) return sys_return(-EBADF);
  loff_t pos = (loff_t)offset;
  ssize_t ret = f->f_op && f->f_op->write ? f->f_op->write(f, (const char *)buf, len, &pos) : -EINVAL;
  fput(f);
  return sys_return(ret);
}

ssize_t u_read(int fd, void *buf, size_t len) {
  HOST_USER_REMOTE(read, fd, buf, len);
  struct file *f = host_fd_get(fd);
  if (!f) return sys_return(-EBADF);
  // Passes the file's own position, so the read method can advance it and a later u_read or
  // u_write on this file continues there.
  ssize_t ret = f->f_op && f->f_op->read ? f->f_op->read(f, (char *)buf, len, &f->f_pos) : -EINVAL;
  fput(f);
  return sys_return(ret);
}

ssize_t u_write(int fd, const void *buf, size_t len) {
  HOST_USER_REMOTE(write, fd, buf, len);
  struct file *f = host_fd_get(fd);
  if (!f) return sys_return(-EBADF);
  ssize_t ret = f->f_op && f->f_op->write ? f->f_op->write(f, (const char *)buf, len, &f->f_pos) : -EINVAL;
  fput(f);
  return sys_return(ret);
}

int u_fsync(int fd) {
  HOST_USER_REMOTE(fsync, fd);
  struct file *f = host_fd_get(fd);
  if (!f) return (int)sys_return(-EBADF);
  // The range 0 to LLONG_MAX covers the whole file, and the last argument 0 asks for a full sync,
  // not a data-only one.
  int ret = f->f_op && f->f_op->fsync ? f->f_op->fsync(f, 0, LLONG_MAX, 0) : -EINVAL;
  fput(f);
  return (int)sys_return(ret);
}

// A regular file is asked for its size; anything else reports the size in its inode, or EINVAL
// when it has none.
int64_t u_size(int fd) {
  HOST_USER_REMOTE(size, fd);
  struct file *f = host_fd_get(fd);
  if (!f) return sys_return(-EBADF);
  int64_t size =
      host_file_is_regular(f) ? host_regular_size(f) : (f->f_inode ? (int64_t)f->f_inode->i_size : -EINVAL);
  fput(f);
  return sys_return(size);
}
