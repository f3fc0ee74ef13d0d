// The lock watchdog "kov_watchdog": consumes the signals of the lock-wait
// instrumentation, and when the driver has been idle for a minute, or the
// agent asks for a listing, looks for locks that stay held.
#include "backupdriver/cow.h"

// Bounded probes: the watchdog never blocks on a driver lock, so a stuck
// holder cannot hang it. A probe that succeeds leaves the caller holding the
// lock; the caller releases it at once.
int lock_debug_lock(spinlock_t *lock, unsigned long *flags) {
  for (int i = 0; i < LOCK_DEBUG_PROBES; i++) {
    if (spin_trylock_irqsave(lock, *flags)) return 0;
    msleep(LOCK_DEBUG_PROBE_MSECS);
  }
  return 1;
}

int lock_debug_sem_lock(struct semaphore *sem) {
  for (int i = 0; i < LOCK_DEBUG_PROBES; i++) {
    if (down_trylock(sem) == 0) return 0;
    msleep(LOCK_DEBUG_PROBE_MSECS);
  }
  return 1;
}

int ioctl_list_locks(void) {
  atomic_inc(&lock_print_count);
  wake_up_all(&lock_wait);
  return 0;
}

// One check pass. The header of a requested listing and the collection of
// the sessions are done here; the probes of the global locks and of each
// session's locks, chunks and I/O threads come with the watchdog's own work
// and are not done yet, so the pass only takes and drops the references.
static void lock_debug_check_pass(int verbose) {
  if (verbose) {
    printk(KERN_ERR "%s: ERROR: -- listing kov debug info --\n", KOV_NAME);
    printk(KERN_ERR "%s: ERROR: kov_watchdog: total_cow_pages: %d\n", KOV_NAME,
           atomic_read(&total_cow_pages));
    atomic_dec(&lock_print_count);
  }

  if (lock_debug_sem_lock(&session_list_lock)) {
    printk(KERN_ERR "%s: ERROR: kov_watchdog: could not get session_list_lock!\n", KOV_NAME);
    return;
  }
  LIST_HEAD(sessions);
  int n = get_all_sessions(&sessions);
  up(&session_list_lock);
  if (n == 0) return;

  put_cow_sessions(&sessions);
}

int lock_debug_thread(void *) {
  current->flags |= PF_NOFREEZE;
  set_user_nice(current, -20);
  printk(KERN_INFO "%s: INFO: kov_watchdog: started.\n", KOV_NAME);
  complete(&lock_wait_done);

  for (;;) {
    long left = wait_event_interruptible_timeout(
        lock_wait,
        atomic_read(&lock_wait_count) || atomic_read(&lock_print_count) || atomic_read(&global_shutdown),
        (long)msecs_to_jiffies(LOCK_DEBUG_IDLE_MSECS));
    bool woken = left != 0;

    if (kthread_should_stop()) {
      printk(KERN_INFO "%s: INFO: kov_watchdog: stopped.\n", KOV_NAME);
      return 0;
    }

    // Every instrumented acquisition is consumed on its own, so lock
    // activity keeps restarting the idle period.
    if (woken && atomic_read(&lock_print_count) == 0) {
      atomic_dec(&lock_wait_count);
      continue;
    }
    lock_debug_check_pass(atomic_read(&lock_print_count) > 0);
  }
}
