// Tasks, the task registry, sleeping and waking, and signals.
//
// Sleeping follows the kernel's protocol. A sleeper sets its own state
// (TASK_INTERRUPTIBLE or TASK_UNINTERRUPTIBLE), re-tests its condition and
// calls schedule(). A waker changes the state back to TASK_RUNNING with one
// atomic compare-and-exchange and then bumps the task's parking word and
// wakes it with a futex. The sleeper reads the parking word before it
// re-checks its state and waits only while the word is unchanged, so a
// wake-up that lands between the check and the wait is never lost.
//
// A task whose recent waits were short first polls its state for a while
// (host_park): a hand-off between two tasks then costs a few microseconds
// instead of a futex wake and a thread switch, and the waker of a polling
// task makes no system call at all.
#include "host/sched.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/blkdev.h"
#include "host/core_private.h"
#include "host/internal.h"
#include "host/objcache.h"
#include "host/printk.h"

namespace {

thread_local host_task *tls_task = nullptr;

// Frees the calling thread's lazily made task (or a user task it did not
// leave) when the thread ends.
struct tls_task_guard {
  bool armed = false;
  ~tls_task_guard() {
    if (armed && tls_task && (tls_task->kind == HOST_TASK_LAZY || tls_task->kind == HOST_TASK_USER)) {
      host_task *t = tls_task;
      tls_task = nullptr;
      host_task_free(t);
    }
  }
};
thread_local tls_task_guard tls_guard;

std::atomic<pid_t> next_pid{1};

long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, ts, nullptr, 0);
}

long load_state(struct task_struct *t) { return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST); }

// Where a task is in host_park (host_task::park_phase).
enum park_phase_value { PARK_NONE = 0, PARK_POLLING = 1, PARK_WAITING = 2 };

// The polling window of a task follows the waits it sees. A wait that a
// longer window would have caught (it ended within park_short_wait_ns,
// wake-up latency included) widens the window, starting from
// park_poll_start_ns and doubling up to park_poll_max_ns; a longer wait
// halves it, and below the start it closes. A task that sleeps long thus
// stops polling after a few waits and costs nothing while it sleeps; one
// that is woken often within a few microseconds is caught by the poll.
constexpr uint32_t park_poll_start_ns = 2000;
constexpr uint32_t park_poll_max_ns = 50000;
constexpr uint64_t park_short_wait_ns = 100000;

inline void cpu_relax() { __builtin_ia32_pause(); }

// Gets a task that was made runnable out of its futex wait (or keeps it
// from starting one). The caller made the task runnable before this call.
// A task that polls sees its state change and needs no system call: it
// announces its futex wait (PARK_WAITING) before it reads the parking word
// and its state for the last time, so a waker that finds it not waiting
// made it runnable before that last check.
void deliver_wake(host_task *ht) {
  ht->park_word.fetch_add(1, std::memory_order_seq_cst);
  if (ht->park_phase.load(std::memory_order_seq_cst) == PARK_WAITING)
    futex(&ht->park_word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// True when the task's sleep has ended: it was made runnable, or a signal
// ends its interruptible sleep.
inline bool park_ended(struct task_struct *t) {
  long s = load_state(t);
  return s == TASK_RUNNING || ((s & TASK_INTERRUPTIBLE) && signal_pending(t));
}

// Polls for the end of the sleep for the task's window, no later than
// `deadline_ns` (0: none). True when the sleep ended meanwhile.
bool park_poll(struct task_struct *t, host_task *ht, uint64_t start_ns, uint64_t deadline_ns) {
  uint64_t until = start_ns + ht->poll_ns;
  if (deadline_ns && deadline_ns < until) until = deadline_ns;
  ht->park_phase.store(PARK_POLLING, std::memory_order_seq_cst);
  for (unsigned int i = 1;; i++) {
    if (park_ended(t)) return true;
    cpu_relax();
    if (!(i & 31) && host_now_ns() >= until) return false;
  }
}

// Adapts the task's window to a wait of `waited_ns` that the poll did not
// catch.
void park_adapt(host_task *ht, uint64_t waited_ns) {
  if (waited_ns <= park_short_wait_ns) {
    uint32_t w = ht->poll_ns ? ht->poll_ns * 2 : park_poll_start_ns;
    ht->poll_ns = w < park_poll_max_ns ? w : park_poll_max_ns;
  } else {
    ht->poll_ns /= 2;
    if (ht->poll_ns < park_poll_start_ns) ht->poll_ns = 0;
  }
}

// Delivers the wake-ups the task deferred while plugged.
void host_flush_deferred_wakes(host_task *ht) {
  for (int i = 0; i < ht->nr_deferred_wakes; i++) {
    host_task *target = ht->deferred_wakes[i];
    deliver_wake(target);
    target->wakers.fetch_sub(1, std::memory_order_release);
  }
  ht->nr_deferred_wakes = 0;
}

}  // namespace

pid_t host_alloc_pid(void) { return next_pid.fetch_add(1, std::memory_order_relaxed); }

std::mutex &host_task_registry_lock(void) {
  static std::mutex *m = new std::mutex;
  return *m;
}

std::map<pid_t, host_task *> &host_task_registry(void) {
  static auto *m = new std::map<pid_t, host_task *>;
  return *m;
}

host_task *host_task_new(host_process *proc, const char *comm, host_task_kind kind) {
  host_task *ht = new host_task();
  struct task_struct *t = &ht->task;
  ht->kind = kind;
  t->pid = host_alloc_pid();
  t->tgid = proc->pid;
  snprintf(t->comm, sizeof(t->comm), "%s", comm ? comm : "");
  t->state = TASK_RUNNING;
  t->sighand = &proc->sighand;
  t->process = proc;
  spin_lock_init(&t->alloc_lock);
  t->host_private = ht;
  std::lock_guard<std::mutex> g(host_task_registry_lock());
  host_task_registry()[t->pid] = ht;
  return ht;
}

void host_task_free(host_task *ht) {
  host_flush_deferred_wakes(ht);
  {
    std::lock_guard<std::mutex> g(host_task_registry_lock());
    host_task_registry().erase(ht->task.pid);
  }
  // A waker that made the task runnable may still be bumping its parking
  // word; wait for it to finish before the memory goes.
  while (ht->wakers.load(std::memory_order_acquire) != 0) sched_yield();
  delete ht;
}

void host_set_current(host_task *ht) {
  tls_task = ht;
  if (ht && (ht->kind == HOST_TASK_LAZY || ht->kind == HOST_TASK_USER)) tls_guard.armed = true;
}

struct task_struct *host_current_or_null(void) {
  return tls_task ? &tls_task->task : nullptr;
}

struct task_struct *get_current(void) {
  if (likely(tls_task != nullptr)) return &tls_task->task;
  host_set_current(host_task_new(host_default_process(), "host", HOST_TASK_LAZY));
  return &tls_task->task;
}

void host_task_init_kernel(const char *comm) {
  if (tls_task && tls_task->kind == HOST_TASK_LAZY) {
    host_task *old = tls_task;
    tls_task = nullptr;
    host_task_free(old);
  }
  host_task *ht = host_task_new(host_kernel_process(), comm, HOST_TASK_KERNEL);
  ht->task.flags |= PF_KTHREAD;
  host_set_current(ht);
}

void host_task_exit(void) {
  host_task *ht = tls_task;
  if (!ht) return;
  tls_task = nullptr;
  host_task_free(ht);
}

void blk_start_plug(struct blk_plug *plug) {
  struct task_struct *t = get_current();
  // Nested plugs fold into the outermost one.
  if (t->plug) return;
  INIT_LIST_HEAD(&plug->cb_list);
  t->plug = plug;
}

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size) {
  struct blk_plug *plug = get_current()->plug;
  struct blk_plug_cb *cb;
  if (!plug || size < (int)sizeof(struct blk_plug_cb)) return nullptr;
  list_for_each_entry(cb, &plug->cb_list, list) {
    if (cb->callback == unplug && cb->data == data) return cb;
  }
  // A host record, as bios are: it is not the driver's to account for.
  cb = (struct blk_plug_cb *)host_heap_alloc((size_t)size, true);
  if (!cb) return nullptr;
  cb->callback = unplug;
  cb->data = data;
  list_add_tail(&cb->list, &plug->cb_list);
  return cb;
}

namespace {

// Runs the callbacks of the task's plug, each once; a callback may register
// new ones, which run too. The plug stays in place meanwhile, so that the
// wake-ups the callbacks make are deferred with the rest.
void host_flush_plug_callbacks(struct task_struct *t, bool from_schedule) {
  struct blk_plug *plug = t->plug;
  if (!plug) return;
  while (!list_empty(&plug->cb_list)) {
    struct blk_plug_cb *cb = list_first_entry(&plug->cb_list, struct blk_plug_cb, list);
    list_del(&cb->list);
    cb->callback(cb, from_schedule);
    host_heap_free(cb);
  }
}

}  // namespace

void blk_finish_plug(struct blk_plug *plug) {
  struct task_struct *t = get_current();
  if (t->plug != plug) return;
  host_flush_plug_callbacks(t, false);
  host_flush_deferred_wakes(host_task_of(t));
  t->plug = nullptr;
}

bool host_park(uint64_t deadline_ns) {
  struct task_struct *t = get_current();
  host_task *ht = host_task_of(t);
  // A task that goes to sleep first passes on what its plug holds back and
  // delivers what it deferred: the woken tasks may be the ones it is about
  // to wait for.
  if (t->plug) host_flush_plug_callbacks(t, true);
  if (ht->nr_deferred_wakes) host_flush_deferred_wakes(ht);
  if (park_ended(t)) return true;

  uint64_t start = host_now_ns();
  if (ht->poll_ns && park_poll(t, ht, start, deadline_ns)) {
    ht->park_phase.store(PARK_NONE, std::memory_order_relaxed);
    return true;
  }

  bool woken;
  ht->park_phase.store(PARK_WAITING, std::memory_order_seq_cst);
  for (;;) {
    uint32_t word = ht->park_word.load(std::memory_order_seq_cst);
    if (park_ended(t)) {
      woken = true;
      break;
    }
    struct timespec ts;
    const struct timespec *tsp = nullptr;
    if (deadline_ns) {
      uint64_t now = host_now_ns();
      if (now >= deadline_ns) {
        woken = false;
        break;
      }
      uint64_t left = deadline_ns - now;
      ts.tv_sec = (time_t)(left / 1000000000ull);
      ts.tv_nsec = (long)(left % 1000000000ull);
      tsp = &ts;
    }
    futex(&ht->park_word, FUTEX_WAIT_PRIVATE, word, tsp);
  }
  ht->park_phase.store(PARK_NONE, std::memory_order_relaxed);
  // A time-out says nothing about how soon a wake-up would have come;
  // only a long one counts, as a long wait.
  uint64_t waited = host_now_ns() - start;
  if (woken || waited > park_short_wait_ns) park_adapt(ht, waited);
  return woken;
}

int host_try_to_wake_up(struct task_struct *t, unsigned int mask) {
  host_task *ht = host_task_of(t);
  ht->wakers.fetch_add(1, std::memory_order_seq_cst);
  long s = load_state(t);
  int woke = 0;
  for (;;) {
    if (s == TASK_RUNNING || !(s & (long)mask)) break;
    if (__atomic_compare_exchange_n(&t->state, &s, (long)TASK_RUNNING, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      woke = 1;
      break;
    }
  }
  if (woke) {
    // A plugged waker only makes the task runnable now and delivers the
    // futex wake when it finishes the plug or sleeps: a batch of
    // submissions that each wake the same worker then costs one system
    // call and one thread switch instead of one per submission.
    host_task *self = tls_task;
    if (self && self != ht && self->task.plug && self->nr_deferred_wakes < host_task::max_deferred_wakes) {
      for (int i = 0; i < self->nr_deferred_wakes; i++)
        if (self->deferred_wakes[i] == ht) {
          ht->wakers.fetch_sub(1, std::memory_order_release);  // already held by the first entry
          return woke;
        }
      self->deferred_wakes[self->nr_deferred_wakes++] = ht;
      return woke;
    }
    deliver_wake(ht);
  }
  ht->wakers.fetch_sub(1, std::memory_order_release);
  return woke;
}

int wake_up_process(struct task_struct *t) { return host_try_to_wake_up(t, TASK_NORMAL); }

void schedule(std::source_location loc) {
  might_sleep(loc);
  struct task_struct *t = get_current();
  if (load_state(t) == TASK_RUNNING) {
    sched_yield();
    return;
  }
  host_park(0);
  __set_current_state(TASK_RUNNING);
}

long schedule_timeout(long timeout, std::source_location loc) {
  might_sleep(loc);
  struct task_struct *t = get_current();
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule(loc);
    return MAX_SCHEDULE_TIMEOUT;
  }
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  if (load_state(t) == TASK_RUNNING) {
    sched_yield();
    return timeout;
  }
  uint64_t deadline = host_now_ns() + host_jiffies_to_ns(timeout);
  if (deadline == 0) deadline = 1;
  bool woken = host_park(deadline);
  __set_current_state(TASK_RUNNING);
  if (!woken) return 0;
  uint64_t now = host_now_ns();
  if (now >= deadline) return 0;
  long left = host_ns_to_jiffies_ceil(deadline - now);
  if (left > timeout) left = timeout;
  return left > 0 ? left : 1;
}

long schedule_timeout_interruptible(long timeout, std::source_location loc) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout, loc);
}

long schedule_timeout_uninterruptible(long timeout, std::source_location loc) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout, loc);
}

void cond_resched(std::source_location loc) { might_sleep(loc); }

void yield(void) { sched_yield(); }

void task_lock(struct task_struct *t) { spin_lock(&t->alloc_lock); }
void task_unlock(struct task_struct *t) { spin_unlock(&t->alloc_lock); }

char *get_task_comm(char *buf, struct task_struct *t) {
  task_lock(t);
  memcpy(buf, t->comm, TASK_COMM_LEN);
  buf[TASK_COMM_LEN - 1] = '\0';
  task_unlock(t);
  return buf;
}

void set_task_comm(struct task_struct *t, const char *name) {
  task_lock(t);
  snprintf(t->comm, sizeof(t->comm), "%s", name);
  task_unlock(t);
}

void set_user_nice(struct task_struct *t, long nice) {
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  __atomic_store_n(&t->nice, (int)nice, __ATOMIC_RELAXED);
}

// Signals whose default action is to ignore them.
static bool sig_default_ignored(int sig) {
  return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
}

int host_send_signal(struct task_struct *t, int sig) {
  if (sig < 1 || sig > KERNEL_NSIG) return -EINVAL;
  struct sighand_struct *sh = t->sighand;
  unsigned long flags;
  spin_lock_irqsave(&sh->siglock, flags);
  void (*handler)(int) = sh->action[sig - 1].sa.sa_handler;
  bool ignored = handler == SIG_IGN || (handler == SIG_DFL && sig_default_ignored(sig));
  if (!ignored) set_tsk_thread_flag(t, TIF_SIGPENDING);
  spin_unlock_irqrestore(&sh->siglock, flags);
  if (!ignored) host_try_to_wake_up(t, TASK_INTERRUPTIBLE);
  return 0;
}

int send_sig(int sig, struct task_struct *t, int priv) {
  (void)priv;
  if (!t) return -EINVAL;
  return host_send_signal(t, sig);
}
