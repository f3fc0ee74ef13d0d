// Spinlocks, counting semaphores, mutexes and read-write semaphores.
//
// All lock records are plain data: zero-filled memory followed by the init
// call (spin_lock_init, sema_init, mutex_init, init_rwsem) is a valid lock,
// and none needs a destructor.
//
// Spinlocks never sleep; while one is held the task is in atomic context and
// any sleeping call is reported by the debug checks (host/debug.h). The
// _irqsave forms also count as "interrupts disabled". Semaphores, mutexes and
// read-write semaphores sleep and may only be taken where sleeping is allowed.
#pragma once

#include <source_location>

#include "host/debug.h"
#include "host/list.h"

struct task_struct;

typedef struct spinlock {
  int locked;
  struct task_struct *owner;  // for the "not held" check
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) {0, nullptr}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);  // 1 when acquired
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
unsigned long _spin_lock_irqsave(spinlock_t *lock);
int _spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
int spin_is_locked(spinlock_t *lock);
#define spin_lock_irqsave(lock, flags) ((flags) = _spin_lock_irqsave(lock))
#define spin_trylock_irqsave(lock, flags) _spin_trylock_irqsave(lock, &(flags))

void local_irq_save_(unsigned long *flags);
void local_irq_restore_(unsigned long flags);
#define local_irq_save(flags) local_irq_save_(&(flags))
#define local_irq_restore(flags) local_irq_restore_(flags)

// Counting semaphore.
struct semaphore {
  spinlock_t lock;
  unsigned int count;
  struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {__SPIN_LOCK_UNLOCKED(name), (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
// Waits uninterruptibly until the count is above 0, then takes one. May sleep.
void down(struct semaphore *sem, std::source_location loc = std::source_location::current());
// As down(); a pending signal ends the wait with -EINTR (nothing taken).
int down_interruptible(struct semaphore *sem, std::source_location loc = std::source_location::current());
// Never sleeps: 0 when one was taken, 1 when the count was 0 (the kernel's
// inverted convention).
int down_trylock(struct semaphore *sem);
// Waits at most `timeout` jiffies: 0 when taken, -ETIME otherwise. May sleep.
int down_timeout(struct semaphore *sem, long timeout, std::source_location loc = std::source_location::current());
// Gives one back and wakes the first waiter. Never sleeps; allowed anywhere.
void up(struct semaphore *sem);
#define ETIME 62

// Mutex: a binary lock with an owner. Unlocking a mutex the caller does not
// hold is reported by the debug checks.
struct mutex {
  struct semaphore sem;
  struct task_struct *owner;
};

#define __MUTEX_INITIALIZER(name) {__SEMAPHORE_INITIALIZER((name).sem, 1), nullptr}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock, std::source_location loc = std::source_location::current());
int mutex_lock_interruptible(struct mutex *lock, std::source_location loc = std::source_location::current());
int mutex_trylock(struct mutex *lock);  // 1 when acquired
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);

// Read-write semaphore; writers are not starved by a stream of readers.
struct rw_semaphore {
  spinlock_t lock;
  long activity;  // readers holding it (> 0), a writer (-1), or 0
  int writers_waiting;
  struct list_head wait_list;
};

#define __RWSEM_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name), 0, 0, LIST_HEAD_INIT((name).wait_list)}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem, std::source_location loc = std::source_location::current());
int down_read_trylock(struct rw_semaphore *sem);  // 1 when acquired
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem, std::source_location loc = std::source_location::current());
int down_write_trylock(struct rw_semaphore *sem);  // 1 when acquired
void up_write(struct rw_semaphore *sem);
