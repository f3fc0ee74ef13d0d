// The user side carried to another program, and what that program's host
// needs to run such calls.
//
// Client side: a program whose host kernel runs elsewhere (a daemon reached
// over a socket) installs a table of its own for the calls of host/user.h
// and the kernel-log reads. While a table is installed every such call goes
// to it; the local implementation is left as it is, behind one test of a
// pointer per call.
//
// Daemon side: host processes that stand for processes of the machine. Their
// user addresses are that process's (copy_from_user/copy_to_user reach it
// through the machine's kernel), their regular files are files that process
// opened and passed on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct host_process;
struct task_struct;
struct klog_line;

// One member per call of host/user.h that a client makes; each behaves as
// the call it stands for (results, u_errno through host_set_errno).
struct host_user_ops {
  host_process *(*process_create)(const char *comm);
  void (*process_destroy)(host_process *proc);
  host_process *(*process_default)(void);
  pid_t (*process_pid)(host_process *proc);
  void (*task_enter)(host_process *proc, const char *comm);
  void (*task_leave)(void);
  pid_t (*gettid)(void);
  void (*set_comm)(const char *comm);
  struct task_struct *(*current_task)(void);
  int (*kill)(pid_t tid, int sig);
  void *(*alloc)(size_t len);
  void (*free)(void *p);
  int (*map)(const void *p, size_t len);
  void (*unmap)(const void *p);
  int (*open)(const char *path, int flags, int mode);
  int (*open_blkdev)(dev_t dev, int flags);
  int (*close)(int fd);
  long (*ioctl)(int fd, unsigned int cmd, unsigned long arg);
  ssize_t (*pread)(int fd, void *buf, size_t len, uint64_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t len, uint64_t offset);
  int (*fsync)(int fd);
  int64_t (*size)(int fd);
  ssize_t (*read)(int fd, void *buf, size_t len);
  ssize_t (*write)(int fd, const void *buf, size_t len);
  size_t (*klog_mark)(void);
  std::vector<klog_line> (*klog_since)(size_t mark);
};

// The installed table, none for the local implementation. Set it before the
// program's first call of the user side and clear it after its last.
extern const host_user_ops *host_user_remote;
void host_user_set_remote(const host_user_ops *ops);

// The first statement of each such call: with a table installed the call
// goes there (a plain load and a branch predicted not taken).
#define HOST_USER_REMOTE(member, ...)                                                  \
  do {                                                                                 \
    const host_user_ops *remote_ = __atomic_load_n(&host_user_remote, __ATOMIC_ACQUIRE); \
    if (__builtin_expect(remote_ != nullptr, 0)) return remote_->member(__VA_ARGS__);   \
  } while (0)

// Sets the calling thread's u_errno() to `e`; returns -1.
int host_set_errno(int e);

// ---------------------------------------------------------------------------
// Daemon side

// A process whose user addresses are those of the machine's process
// `peer_pid`. Destroyed with u_process_destroy, which never frees its
// memory (it is the peer's).
host_process *host_peer_process_create(const char *comm, pid_t peer_pid);
// The peer has gone, as a process does at exit: from now on every access to
// its memory faults, every task of the process gets `sig` (SIGKILL ends
// interruptible sleeps unless the process ignores it, as a lent thread's
// does) and its descriptors are closed (files still in use by a call stay
// open until it returns). The process itself stays until u_process_destroy,
// which its tasks must have left.
void host_peer_process_gone(host_process *proc, int sig);
// Registers [addr, addr + len) of the peer's memory with the calling task's
// process, which must stand for a peer: `allocated` as memory of u_alloc
// (forgotten by u_free), else as memory of u_map. 0, or -EINVAL (empty,
// overlapping, not a peer's process).
int host_peer_map(uintptr_t addr, size_t len, bool allocated);
// Forgets the range registered at `addr` the same way: 0, or -EINVAL when
// there is none. The copies in progress on it end first.
int host_peer_unmap(uintptr_t addr, bool allocated);
// Sends `sig` to every task of `proc`; the number of tasks.
int host_process_signal_tasks(host_process *proc, int sig);
// The process of the task with thread id `tid`, or none. Only for
// comparison: the process may be gone once this returns.
host_process *host_task_process(pid_t tid);
// Installs the machine's open regular file `machine_fd` (taken over: closed
// on failure too) as a regular host file of the calling task's process,
// with the open flags it was opened with and its path. The new descriptor,
// or a negative error (-EINVAL when it is not a regular file, -EMFILE).
int host_fd_install_machine_file(int machine_fd, int flags, const char *path);
