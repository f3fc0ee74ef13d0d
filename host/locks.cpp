// Spinlocks, counting semaphores, mutexes and read-write semaphores.
//
// Spinlocks spin on the lock word (test and test-and-set) and yield the
// processor after a while, since a holder may have been preempted by the
// host. Holding one puts the task in atomic context for the debug checks.
//
// Semaphores keep a FIFO of waiters. up() hands its unit straight to the
// first waiter (the waiter's `granted` flag, guarded by the semaphore's
// spinlock), so a newcomer cannot take it ahead of a waiter that has been
// woken but not yet run.
#include "host/locks.h"

// Waiters queue records that live on their own stacks and leave the queue
// before they return, as the kernel's do.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <sched.h>

#include "host/core_private.h"
#include "host/sched.h"
#include "host/timekeeping.h"

// ---------------------------------------------------------------------------
// Spinlocks

static inline void cpu_relax() { __builtin_ia32_pause(); }

static void raw_spin_lock(spinlock_t *lock) {
  unsigned int spins = 0;
  for (;;) {
    if (!__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE)) return;
    while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
      if (++spins < 200)
        cpu_relax();
      else
        sched_yield();
    }
  }
}

static void lock_acquired(spinlock_t *lock, struct task_struct *t) {
  __atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
}

void spin_lock_init(spinlock_t *lock) {
  __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELAXED);
  __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

void spin_lock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED) &&
      __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == t)
    host_bug("spinlock recursion: lock %p already held by %s/%d", (void *)lock, t->comm, t->pid);
  t->atomic_depth++;
  raw_spin_lock(lock);
  lock_acquired(lock, t);
}

int spin_trylock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED) ||
      __atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
    return 0;
  t->atomic_depth++;
  lock_acquired(lock, t);
  return 1;
}

void spin_unlock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  if (!__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
    host_bug("releasing a lock that is not held: spinlock %p", (void *)lock);
    return;
  }
  __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELAXED);
  __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
  t->atomic_depth--;
}

void spin_lock_irq(spinlock_t *lock) { spin_lock(lock); }
void spin_unlock_irq(spinlock_t *lock) { spin_unlock(lock); }

unsigned long _spin_lock_irqsave(spinlock_t *lock) {
  spin_lock(lock);
  return 1;
}

int _spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags) {
  *flags = 1;
  return spin_trylock(lock);
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
  (void)flags;
  spin_unlock(lock);
}

int spin_is_locked(spinlock_t *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0; }

void local_irq_save_(unsigned long *flags) {
  *flags = 1;
  get_current()->atomic_depth++;
}

void local_irq_restore_(unsigned long flags) {
  (void)flags;
  get_current()->atomic_depth--;
}

// ---------------------------------------------------------------------------
// Counting semaphores

namespace {
struct semaphore_waiter {
  struct list_head list;
  struct task_struct *task;
  bool granted;  // guarded by the semaphore's lock
};
}  // namespace

void sema_init(struct semaphore *sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = (unsigned int)val;
  INIT_LIST_HEAD(&sem->wait_list);
}

// Called with sem->lock held; returns with it held. 0 when the unit was
// handed over, -EINTR on a signal, -ETIME when the time ran out.
static int __down_common(struct semaphore *sem, long state, long timeout, unsigned long *flags) {
  struct task_struct *t = get_current();
  semaphore_waiter w;
  w.task = t;
  w.granted = false;
  list_add_tail(&w.list, &sem->wait_list);
  for (;;) {
    if ((state & TASK_INTERRUPTIBLE) && signal_pending(t)) break;
    if (timeout <= 0) break;
    set_current_state(state);
    spin_unlock_irqrestore(&sem->lock, *flags);
    timeout = schedule_timeout(timeout);
    spin_lock_irqsave(&sem->lock, *flags);
    if (w.granted) return 0;
  }
  list_del(&w.list);
  return timeout <= 0 ? -ETIME : -EINTR;
}

// Takes one unit, sleeping in `state` for at most `timeout` jiffies; the
// debug check is the caller's.
static int sem_acquire(struct semaphore *sem, long state, long timeout) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->count > 0))
    sem->count--;
  else
    ret = __down_common(sem, state, timeout, &flags);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

void down(struct semaphore *sem, std::source_location loc) {
  might_sleep(loc);
  sem_acquire(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem, std::source_location loc) {
  might_sleep(loc);
  return sem_acquire(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_trylock(struct semaphore *sem) {
  unsigned long flags;
  int busy;
  spin_lock_irqsave(&sem->lock, flags);
  busy = sem->count == 0;
  if (!busy) sem->count--;
  spin_unlock_irqrestore(&sem->lock, flags);
  return busy;
}

int down_timeout(struct semaphore *sem, long timeout, std::source_location loc) {
  might_sleep(loc);
  return sem_acquire(sem, TASK_UNINTERRUPTIBLE, timeout);
}

void up(struct semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(list_empty(&sem->wait_list))) {
    sem->count++;
  } else {
    semaphore_waiter *w = list_first_entry(&sem->wait_list, semaphore_waiter, list);
    list_del(&w->list);
    w->granted = true;
    // Still under the lock: the waiter cannot see `granted` and leave (its
    // record lives on its stack) before the wake-up is done.
    wake_up_process(w->task);
  }
  spin_unlock_irqrestore(&sem->lock, flags);
}

// ---------------------------------------------------------------------------
// Mutexes

static struct task_struct *mutex_owner(struct mutex *lock) {
  return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
}

void mutex_init(struct mutex *lock) {
  sema_init(&lock->sem, 1);
  __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELAXED);
}

void mutex_lock(struct mutex *lock, std::source_location loc) {
  might_sleep(loc);
  struct task_struct *t = get_current();
  if (mutex_owner(lock) == t)
    host_bug("recursive locking of mutex %p by %s/%d at %s:%d", (void *)lock, t->comm, t->pid,
             loc.file_name(), (int)loc.line());
  sem_acquire(&lock->sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
  __atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
}

int mutex_lock_interruptible(struct mutex *lock, std::source_location loc) {
  might_sleep(loc);
  struct task_struct *t = get_current();
  if (sem_acquire(&lock->sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT)) return -EINTR;
  __atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
  return 0;
}

int mutex_trylock(struct mutex *lock) {
  if (down_trylock(&lock->sem)) return 0;
  __atomic_store_n(&lock->owner, get_current(), __ATOMIC_RELAXED);
  return 1;
}

void mutex_unlock(struct mutex *lock) {
  struct task_struct *t = get_current();
  struct task_struct *owner = mutex_owner(lock);
  if (owner == nullptr) {
    host_bug("releasing a lock that is not held: mutex %p", (void *)lock);
    return;
  }
  if (owner != t)
    host_bug("releasing a lock that is not held: mutex %p is held by %s/%d, released by %s/%d", (void *)lock,
             owner->comm, owner->pid, t->comm, t->pid);
  __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELAXED);
  up(&lock->sem);
}

int mutex_is_locked(struct mutex *lock) {
  unsigned long flags;
  spin_lock_irqsave(&lock->sem.lock, flags);
  int locked = lock->sem.count == 0;
  spin_unlock_irqrestore(&lock->sem.lock, flags);
  return locked;
}

// ---------------------------------------------------------------------------
// Read-write semaphores
//
// `activity` counts the readers holding the lock, or is -1 for a writer.
// Once a writer waits, new readers queue behind it; a release grants the
// lock to the waiters at the head of the queue: one writer, or every reader
// up to the first writer.

namespace {
struct rwsem_waiter {
  struct list_head list;
  struct task_struct *task;
  bool writer;
  bool granted;  // guarded by the rwsem's lock
};
}  // namespace

void init_rwsem(struct rw_semaphore *sem) {
  spin_lock_init(&sem->lock);
  sem->activity = 0;
  sem->writers_waiting = 0;
  INIT_LIST_HEAD(&sem->wait_list);
}

// Called with the lock held and activity 0.
static void rwsem_grant(struct rw_semaphore *sem) {
  while (!list_empty(&sem->wait_list)) {
    rwsem_waiter *w = list_first_entry(&sem->wait_list, rwsem_waiter, list);
    if (w->writer) {
      if (sem->activity != 0) return;
      sem->activity = -1;
      sem->writers_waiting--;
    } else {
      sem->activity++;
    }
    list_del(&w->list);
    w->granted = true;
    wake_up_process(w->task);
    if (sem->activity < 0) return;
  }
}

static void rwsem_wait(struct rw_semaphore *sem, bool writer, unsigned long *flags) {
  rwsem_waiter w;
  w.task = get_current();
  w.writer = writer;
  w.granted = false;
  list_add_tail(&w.list, &sem->wait_list);
  if (writer) sem->writers_waiting++;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&sem->lock, *flags);
    schedule();
    spin_lock_irqsave(&sem->lock, *flags);
    if (w.granted) return;
  }
}

void down_read(struct rw_semaphore *sem, std::source_location loc) {
  might_sleep(loc);
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->activity >= 0 && list_empty(&sem->wait_list))
    sem->activity++;
  else
    rwsem_wait(sem, false, &flags);
  spin_unlock_irqrestore(&sem->lock, flags);
}

int down_read_trylock(struct rw_semaphore *sem) {
  unsigned long flags;
  int ok = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
    sem->activity++;
    ok = 1;
  }
  spin_unlock_irqrestore(&sem->lock, flags);
  return ok;
}

void up_read(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->activity <= 0) {
    spin_unlock_irqrestore(&sem->lock, flags);
    host_bug("releasing a lock that is not held: rw_semaphore %p (read)", (void *)sem);
    return;
  }
  if (--sem->activity == 0) rwsem_grant(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
}

void down_write(struct rw_semaphore *sem, std::source_location loc) {
  might_sleep(loc);
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->activity == 0 && list_empty(&sem->wait_list))
    sem->activity = -1;
  else
    rwsem_wait(sem, true, &flags);
  spin_unlock_irqrestore(&sem->lock, flags);
}

int down_write_trylock(struct rw_semaphore *sem) {
  unsigned long flags;
  int ok = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->activity == 0 && list_empty(&sem->wait_list)) {
    sem->activity = -1;
    ok = 1;
  }
  spin_unlock_irqrestore(&sem->lock, flags);
  return ok;
}

void up_write(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->activity != -1) {
    spin_unlock_irqrestore(&sem->lock, flags);
    host_bug("releasing a lock that is not held: rw_semaphore %p (write)", (void *)sem);
    return;
  }
  sem->activity = 0;
  rwsem_grant(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
}
