// Tasks, processes, signals, sleeping and kernel threads.
//
// Every thread that calls into the host is a task. A thread the host did not
// create becomes a task of the default process on its first call (its comm is
// "host"); user-side code can instead bind a thread to a process of its own
// with u_task_enter() (host/user.h). Tasks sleep the way the kernel's do: set
// the task state, then schedule(); wake_up_process() and signals end the
// sleep.
#pragma once

#include <signal.h>  // the C library's struct sigaction, SIG_IGN and SIG_DFL

#include <source_location>

#include "host/atomic.h"
#include "host/list.h"
#include "host/locks.h"
#include "host/timekeeping.h"

#define TASK_COMM_LEN 16

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_DEAD 64

// Task flags.
#define PF_KTHREAD 0x00200000
#define PF_NOFREEZE 0x00008000
#define PF_LESS_THROTTLE 0x00100000

// Thread flags.
#define TIF_SIGPENDING 2

// The kernel's signal count (the C library's _NSIG counts one more).
#define KERNEL_NSIG 64

struct bio_list;
struct host_process;

struct k_sigaction {
  struct sigaction sa;
};

// The process's table of signal handlers, shared by all its tasks.
struct sighand_struct {
  spinlock_t siglock;
  struct k_sigaction action[KERNEL_NSIG];
};

struct task_struct {
  pid_t pid;   // thread id, unique for the host's life
  pid_t tgid;  // process id: the pid of the process's first task
  char comm[TASK_COMM_LEN];
  unsigned int flags;          // PF_*
  unsigned long thread_flags;  // TIF_*, atomic bit operations
  int nice;
  long state;  // TASK_*; written by the task itself and by wakers
  // Requests parked by generic_make_request while one is being dispatched
  // by this task; none when the task is not inside generic_make_request.
  struct bio_list *bio_list;
  // The task's batch of submissions (blk_start_plug), or none.
  struct blk_plug *plug;
  struct sighand_struct *sighand;
  struct host_process *process;
  spinlock_t alloc_lock;  // task_lock()

  // Host bookkeeping for the debug checks.
  int atomic_depth;     // spinlocks held and interrupt-disabled sections
  int irq_depth;        // completion context nesting
  void *host_private;   // parking, kthread state
};

struct task_struct *get_current(void);
// `current` is the calling task. It is an object rather than a macro so that
// the C++ library's own members named `current` stay untouched.
struct current_task_ref {
  struct task_struct *operator->() const { return get_current(); }
  operator struct task_struct *() const { return get_current(); }
};
inline constexpr current_task_ref current{};

static inline pid_t task_pid_nr(struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(struct task_struct *t) { return t->tgid; }

void task_lock(struct task_struct *t);
void task_unlock(struct task_struct *t);
char *get_task_comm(char *buf, struct task_struct *t);
void set_task_comm(struct task_struct *t, const char *name);
void set_user_nice(struct task_struct *t, long nice);
static inline long task_nice(const struct task_struct *t) { return t->nice; }

// Task state and the scheduler.
#define set_current_state(s) __atomic_store_n(&get_current()->state, (long)(s), __ATOMIC_SEQ_CST)
#define __set_current_state(s) set_current_state(s)

// Sleeps until woken when the task state is not TASK_RUNNING (an
// interruptible sleep also ends at a pending signal); in TASK_RUNNING it only
// yields. May sleep.
void schedule(std::source_location loc = std::source_location::current());
// As schedule(), for at most `timeout` jiffies. Returns the jiffies left (0
// when the time ran out). In TASK_RUNNING it yields once and returns at once.
long schedule_timeout(long timeout, std::source_location loc = std::source_location::current());
long schedule_timeout_interruptible(long timeout, std::source_location loc = std::source_location::current());
long schedule_timeout_uninterruptible(long timeout, std::source_location loc = std::source_location::current());
// Wakes the task if it sleeps; returns 1 when it was sleeping.
int wake_up_process(struct task_struct *t);
// Voluntary scheduling point. May sleep.
void cond_resched(std::source_location loc = std::source_location::current());
void yield(void);

// Signals.
static inline void set_tsk_thread_flag(struct task_struct *t, int flag) { set_bit(flag, &t->thread_flags); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag) { clear_bit(flag, &t->thread_flags); }
static inline int test_tsk_thread_flag(struct task_struct *t, int flag) { return test_bit(flag, &t->thread_flags); }
static inline int signal_pending(struct task_struct *t) { return test_tsk_thread_flag(t, TIF_SIGPENDING); }
// Sends `sig` (1 to 64) to one task. Ignored when the process's handler for
// it is SIG_IGN; otherwise the task's TIF_SIGPENDING is set and an
// interruptible sleep of the task ends. Returns 0, or -EINVAL.
int send_sig(int sig, struct task_struct *t, int priv);

// Kernel threads. The thread runs `threadfn(data)` as a task of the kernel
// process (tgid 0) once woken with wake_up_process.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...)
    __attribute__((format(printf, 4, 5)));
#define NUMA_NO_NODE (-1)
#define kthread_create(threadfn, data, namefmt, ...) \
  kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
#define kthread_run(threadfn, data, namefmt, ...)                                \
  ({                                                                             \
    struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
    if (!IS_ERR(__k)) wake_up_process(__k);                                      \
    __k;                                                                         \
  })
// Asks the thread to stop, wakes it and waits until it has ended; returns the
// thread function's result. May sleep.
int kthread_stop(struct task_struct *k, std::source_location loc = std::source_location::current());
bool kthread_should_stop(void);
