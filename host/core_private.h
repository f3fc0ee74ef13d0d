// Private bookkeeping of the host's core services (tasks, processes, files).
// Only the core's own sources include this header.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/fs.h"
#include "host/sched.h"

// A reader-writer lock for data that many threads read at a high rate and
// that changes seldom (a process's memory map, read by every copy to and
// from user memory). Each reader takes a counter of its own cache line, so
// that readers on different processors do not contend for one lock word; a
// writer raises its flag and waits for every counter to drain. Readers back
// off while a writer waits, so writers are not starved. Meets the
// SharedMutex requirements (std::shared_lock, std::unique_lock).
class host_read_mostly_lock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  static constexpr int slots = 32;
  struct alignas(64) slot {
    std::atomic<int> readers{0};
  };
  slot slot_[slots];
  std::atomic<bool> writer_{false};
  std::mutex write_lock_;  // one writer at a time
};

// How a task came to be, which decides who frees it.
enum host_task_kind {
  HOST_TASK_LAZY,     // created on a foreign thread's first call; freed at thread exit
  HOST_TASK_USER,     // bound with u_task_enter; freed by u_task_leave
  HOST_TASK_KERNEL,   // host worker (host_task_init_kernel); freed by host_task_exit
  HOST_TASK_KTHREAD,  // kernel thread; freed by kthread_stop
};

struct host_task {
  struct task_struct task;
  host_task_kind kind;
  // Parking word: a waker bumps it after making the task runnable, so a
  // sleeper that read the old value before re-checking its state cannot miss
  // the wake-up.
  std::atomic<uint32_t> park_word{0};
  // Wakers between making the task runnable and the futex wake; the task is
  // not freed while any remain.
  std::atomic<int> wakers{0};
  // Where the task is in host_park (park_* in sched.cpp): a waker calls
  // into the futex only when the task waits there, not while it polls.
  std::atomic<int> park_phase{0};
  // How long the task polls before it waits in the futex; adapted by the
  // task itself to the waits it has seen (host_park).
  uint32_t poll_ns = 0;
  // Wake-ups this task made while plugged and has not yet delivered; each
  // holds a `wakers` count on its target until it is delivered.
  static constexpr int max_deferred_wakes = 16;
  host_task *deferred_wakes[max_deferred_wakes];
  int nr_deferred_wakes = 0;

  // Kernel threads only.
  int (*threadfn)(void *) = nullptr;
  void *data = nullptr;
  std::atomic<bool> should_stop{false};
  std::atomic<bool> exited{false};
  int result = 0;  // written by the thread before `exited`
  std::thread thread;
};

struct user_range {
  size_t len;
  bool owned;  // allocated by u_alloc, freed by u_free
};

struct host_process {
  pid_t pid;
  char comm[TASK_COMM_LEN];
  bool is_kernel;
  struct sighand_struct sighand;

  std::mutex fd_lock;  // guards fds
  std::vector<struct file *> fds;

  host_read_mostly_lock mm_lock;  // guards mm
  std::map<uintptr_t, user_range> mm;

  // A process that stands for a process of the machine (host/user_remote.h):
  // its user addresses are that process's, reached with process_vm_readv /
  // process_vm_writev; 0 for this program's own memory. Set at creation.
  pid_t peer_pid = 0;
  // Set once the peer has gone: its memory faults from then on.
  std::atomic<bool> peer_gone{false};
};

static inline host_task *host_task_of(struct task_struct *t) { return reinterpret_cast<host_task *>(t); }

host_process *host_kernel_process(void);
host_process *host_default_process(void);
host_process *host_process_new(const char *comm, bool is_kernel);
pid_t host_alloc_pid(void);

// Creates a task of `proc` (not yet bound to any thread) and registers it
// under its pid. host_task_free unregisters and frees it.
host_task *host_task_new(host_process *proc, const char *comm, host_task_kind kind);
void host_task_free(host_task *ht);
// Binds `ht` as the calling thread's task (none unbinds).
void host_set_current(host_task *ht);
// The calling thread's task, if it has one (never creates).
struct task_struct *host_current_or_null(void);

// Runs `fn` on the task with thread id `tid` while the registry keeps it from
// being freed; false when there is none.
template <typename F>
bool host_with_task(pid_t tid, F fn);

// Parks the calling task until its state is TASK_RUNNING (or, for an
// interruptible sleep, a signal is pending) or the monotonic deadline (ns;
// 0 = none) passes. Returns false on time-out.
bool host_park(uint64_t deadline_ns);
uint64_t host_now_ns(void);
// Real nanoseconds that `j` jiffies last under the current time scale.
uint64_t host_jiffies_to_ns(long j);
long host_ns_to_jiffies_ceil(uint64_t ns);
// Makes `t` runnable if its state matches `mask`; 1 when it did.
int host_try_to_wake_up(struct task_struct *t, unsigned int mask);

// Registry of tasks by pid.
std::mutex &host_task_registry_lock(void);
std::map<pid_t, host_task *> &host_task_registry(void);

template <typename F>
bool host_with_task(pid_t tid, F fn) {
  std::lock_guard<std::mutex> g(host_task_registry_lock());
  auto it = host_task_registry().find(tid);
  if (it == host_task_registry().end()) return false;
  fn(&it->second->task);
  return true;
}

// Signals (sched.cpp).
int host_send_signal(struct task_struct *t, int sig);

// Files (files.cpp). Every struct file is the head of a host_file, which
// also holds a default inode and directory entry for the file's owner.
struct host_file {
  struct file file;
  struct inode inode;
  struct dentry dentry;
  std::string path;  // what dentry.d_name points at
  int host_fd = -1;  // the machine's descriptor of a regular file
  bool regular = false;
};
static inline host_file *host_file_of(struct file *f) { return reinterpret_cast<host_file *>(f); }
// Frees a file that never finished opening: no release, no module reference.
void host_file_free_unopened(struct file *f);
// The open file behind `fd` of the calling process with a reference taken,
// without the "fget" fault point (the user side's own lookups).
struct file *host_fd_get(int fd);

struct file *host_regular_open(const char *path, int flags, int mode, int *err);
bool host_file_is_regular(struct file *f);
int64_t host_regular_size(struct file *f);
int host_regular_punch_hole(struct file *f, uint64_t offset, uint64_t len);
int host_regular_copy(struct file *dst, struct file *src, uint64_t len, bool *shared);
void host_process_close_all(host_process *proc);
int host_fd_close(int fd);
// Character devices (chrdev.cpp): opens the device registered under `name`;
// none with *err set when it is not registered (-ENOENT) or the open fails.
struct file *host_chrdev_open(const char *name, int flags, int *err, bool *found);
