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

// Probes of one lock: 0 when the lock could be had (and has been released
// again at once), 1 when it stayed held through every attempt.
static int probe_sem(struct semaphore *sem) {
  if (lock_debug_sem_lock(sem)) return 1;
  up(sem);
  return 0;
}

static int probe_spin(spinlock_t *lock) {
  unsigned long flags;
  if (lock_debug_lock(lock, &flags)) return 1;
  spin_unlock_irqrestore(lock, flags);
  return 0;
}

static void print_io_threads(struct cow_session *cs) {
  struct io_thread_info *ti = cs->thread_info;
  if (!ti) return;
  for (int i = 0; i < COW_IO_THREADS; i++) {
    struct io_thread *t = ti->io_threads[i];
    if (!t) continue;
    if (i > 0 && atomic_read(&t->started) <= 0) continue;
    printk(KERN_ERR "%s: ERROR: kov_watchdog: io_thread[%d]->pendign_io: %d\n", KOV_NAME, i,
           atomic_read(&t->pending_io));
    printk(KERN_ERR "%s: ERROR: kov_watchdog: io_thread[%d]->pending_anon_io: %d\n", KOV_NAME, i,
           atomic_read(&t->pending_anon_io));
  }
}

// The read gates of one chunk, looked up under write_list_lock. Returns 1
// when the lock could not be had.
static int check_chunk_gates(struct cow_session *cs, sector_t c) {
  unsigned long flags;
  struct rb_wl *rbwl;

  if (lock_debug_lock(&cs->write_list_lock, &flags)) {
    printk(KERN_ERR "%s: ERROR: could not get write_list_lock for chunk: %llu on session: %d\n", KOV_NAME,
           (unsigned long long)c, cs->clone_id);
    return 1;
  }
  rbwl = rb_serach_wl(&cs->write_locks, c);
  if (rbwl)
    printk(KERN_ERR "%s: ERROR: found rbwl in locks on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
           KOV_NAME, cs->clone_id, (unsigned long long)c, (unsigned long long)rbwl->writes,
           (unsigned long long)rbwl->reads);
  rbwl = rb_serach_wl(&cs->write_locked, c);
  if (rbwl)
    printk(KERN_ERR
           "%s: ERROR: found rbwl in locked on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
           KOV_NAME, cs->clone_id, (unsigned long long)c, (unsigned long long)rbwl->writes,
           (unsigned long long)rbwl->reads);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  return 0;
}

// Every chunk number the preserved-chunk table has a bucket for: its read
// gates, and the gates of its in-flight record, which the reference taken
// here keeps alive while they are probed.
//
// A write_list_lock that one probe could not have in six seconds is stuck
// (a spinlock is never held across a sleep), and the walk does not wait for
// it again: six seconds for each of the 131072 chunks would keep the pass,
// and with it a stop of the session, waiting for days.
static void check_chunks(struct cow_session *cs) {
  int write_list_stuck = 0;

  for (u64 c = 0; c <= cs->chunk_table.hash_mask; c++) {
    struct if_chunk *ic = get_and_inc_if(cs, c);

    if (!write_list_stuck) write_list_stuck = check_chunk_gates(cs, c);
    if (ic) {
      if (probe_sem(&ic->real_lock))
        printk(KERN_ERR "kov_watchdog[%d]: LOCKED(ic->real_lock) id(%d), chunk(%llu)\n", KOV_VERSION_BUILD,
               cs->clone_id, (unsigned long long)c);
      if (probe_sem(&ic->virt_lock))
        printk(KERN_ERR "kov_watchdog[%d]: LOCKED(ic->virt_lock) id(%d), chunk(%llu)\n", KOV_VERSION_BUILD,
               cs->clone_id, (unsigned long long)c);
      put_and_dec_if(cs, ic);
    }
  }
}

static void check_session(struct cow_session *cs, int verbose) {
  if (verbose) print_io_threads(cs);
  if (probe_spin(&cs->chunk_lock))
    printk(KERN_ERR "kov_watchdog[%d] LOCKED(cs->chunk_lock) id(%d)\n", KOV_VERSION_BUILD, cs->clone_id);
  if (probe_spin(&cs->write_list_lock))
    printk(KERN_ERR "kov_watchdog[%d] LOCKED(cs->write_list_lock) id(%d)\n", KOV_VERSION_BUILD, cs->clone_id);
  if (cs->thread_info && probe_spin(&cs->thread_info->io_threads_lock))
    printk(KERN_ERR "kov_watchdog[%d] LOCKED(cs->thread_info->io_threads_lock) id(%d)\n", KOV_VERSION_BUILD,
           cs->clone_id);
  check_chunks(cs);
}

// One check pass: the listing header when one was asked for, then every
// global lock and every lock of each registered session, each tried for
// about six seconds. The session references keep the sessions alive until
// the pass is over; a stop of one of them waits for that.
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

  if (probe_sem(&session_work_lock))
    printk(KERN_ERR "kov_watchdog[%d]: LOCKED(session_work_lock) \n", KOV_VERSION_BUILD);
  if (probe_sem(&workLock)) printk(KERN_ERR "kov_watchdog[%d]: LOCKED(workLock) \n", KOV_VERSION_BUILD);
  if (probe_spin(&record_list_lock))
    printk(KERN_ERR "kov_watchdog[%d] LOCKED(record_list_lock) \n", KOV_VERSION_BUILD);

  struct session_node *sn;
  list_for_each_entry(sn, &sessions, list) check_session(sn->cs, verbose);

  put_cow_sessions(&sessions);
}

int lock_debug_thread(void *) {
  current->flags |= PF_NOFREEZE;
  set_user_nice(current, -20);
  printk(KERN_INFO "%s: INFO: kov_watchdog: started.\n", KOV_NAME);
  complete(&lock_wait_done);

  const long idle = (long)msecs_to_jiffies(LOCK_DEBUG_IDLE_MSECS);
  // Start of the current idle period: the latest lock acquisition, or the
  // end of the latest check pass.
  unsigned long period_start = jiffies;
  for (;;) {
    long left = idle - (long)(jiffies - period_start);
    if (left > 0 && atomic_read(&lock_print_count) == 0) {
      // Listing requests and the exit wake the watchdog; lock acquisitions
      // only count themselves (lock_wait_report). It looks at them at least
      // once a second, so that a long idle period also follows a change of
      // the clock's pace.
      wait_event_interruptible_timeout(lock_wait, atomic_read(&lock_print_count) || atomic_read(&global_shutdown),
                                       min_t(long, left, (long)msecs_to_jiffies(LOCK_DEBUG_POLL_MSECS)));
      if (kthread_should_stop()) break;
      if (atomic_xchg(&lock_wait_count, 0) > 0) period_start = __atomic_load_n(&lock_wait_last, __ATOMIC_RELAXED);
      continue;
    }
    if (kthread_should_stop()) break;
    if (atomic_read(&lock_print_count) == 0 && atomic_xchg(&lock_wait_count, 0) > 0) {
      period_start = __atomic_load_n(&lock_wait_last, __ATOMIC_RELAXED);
      continue;
    }
    lock_debug_check_pass(atomic_read(&lock_print_count) > 0);
    period_start = jiffies;
  }
  printk(KERN_INFO "%s: INFO: kov_watchdog: stopped.\n", KOV_NAME);
  return 0;
}
