// Wait queues and completions.
//
// A wait queue is a spinlock and a list of entries, each with a wake
// function. A wake-up walks the list under the lock, so a sleeper that takes
// the same lock to leave the queue (finish_wait) never leaves while a waker
// still holds its entry.
#include "host/wait.h"

// Waiters queue records that live on their own stacks and leave the queue
// before they return, as the kernel's do.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include "host/core_private.h"

// Puts tasks to sleep on a queue and wakes them, and builds counting completions on top. A sleeper
// links its entry and sets its task state under the queue lock, then tests its condition before
// scheduling; a waker changes the condition first and then calls the entries' wake functions under
// the same lock, so no wake-up falls between test and sleep. Completions guard their counter with
// that lock too, which is why they call __wake_up_common directly instead of __wake_up.
void init_waitqueue_head(wait_queue_head_t *q) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

// The entry starts linked to itself, which is how list_empty recognises one that is not queued.
// default_wake_function leaves it queued after a wake-up, so the owner must remove it.
void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *t) {
  wait->flags = 0;
  wait->task = t;
  wait->func = default_wake_function;
  INIT_LIST_HEAD(&wait->task_list);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) {
  (void)sync;
  (void)key;
  return host_try_to_wake_up(wait->task, mode);
}

// Unlinks only when the task was really woken; otherwise the entry stays for a later waker.
// list_del_init leaves it self-linked, so prepare_to_wait can queue it again and finish_wait can
// tell it is gone.
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) {
  int ret = default_wake_function(wait, mode, sync, key);
  if (ret) list_del_init(&wait->task_list);
  return ret;
}

// Added at the head, ahead of exclusive entries queued at the tail, so a walk that stops at an
// exclusive waiter has already passed it. The entry must not be queued yet.
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  list_add(&wait->task_list, &q->task_list);
  spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  list_del_init(&wait->task_list);
  spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {
  unsigned long flags;
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  // A loop calls this again after each wake-up; an entry that is still queued must not be linked
  // twice.
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
  // Set after queueing and before the caller tests its condition. A waker that comes later finds
  // the entry and makes the task runnable again, so the following schedule() does not sleep
  // through it.
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state) {
  unsigned long flags;
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  // The tail keeps exclusive waiters in arrival order, so the longest waiting is tried first.
  if (list_empty(&wait->task_list)) list_add_tail(&wait->task_list, &q->task_list);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags;
  // The wait loop may end without sleeping, with the task still marked as a sleeper; this puts it
  // back to running.
  __set_current_state(TASK_RUNNING);
  // Always under the lock: a waker's autoremove may be unlinking the entry.
  spin_lock_irqsave(&q->lock, flags);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
  spin_unlock_irqrestore(&q->lock, flags);
}

// A snapshot that may be outdated on return. It takes the queue lock, so the caller must not hold
// it.
int waitqueue_active(wait_queue_head_t *q) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  int active = !list_empty(&q->task_list);
  spin_unlock_irqrestore(&q->lock, flags);
  return active;
}

// Called with q->lock held.
static void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {
  wait_queue_t *curr, *next;
  // The safe form is needed because a wake function may unlink the current entry.
  list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
    unsigned int flags = curr->flags;
    // Only successful wake-ups of exclusive waiters count. With nr_exclusive 1 the first one
    // brings it to 0 and ends the walk; with 0 it goes to -1 and on down, so the walk reaches the
    // end of the list.
    if (curr->func(curr, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __wake_up_common(q, mode, nr_exclusive, key);
  spin_unlock_irqrestore(&q->lock, flags);
}

// ---------------------------------------------------------------------------
// Completions

void init_completion(struct completion *x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

// Resets only the counter; the queue is left intact because tasks may be on it.
void reinit_completion(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done = 0;
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  // UINT_MAX is the mark left by complete_all; adding to it would wrap to 0 and undo the
  // completion.
  if (x->done != UINT_MAX) x->done++;
  __wake_up_common(&x->wait, TASK_NORMAL, 1, nullptr);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  // Stays set until reinit_completion, so later waiters pass at once too.
  x->done = UINT_MAX;
  __wake_up_common(&x->wait, TASK_NORMAL, 0, nullptr);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

// The common wait: `timeout` jiffies or MAX_SCHEDULE_TIMEOUT. Returns the
// jiffies left (at least 1) once done, 0 on time-out, -ERESTARTSYS when a
// signal ended an interruptible wait.
static long do_wait_for_common(struct completion *x, long timeout, long state) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  if (!x->done) {
    wait_queue_t wait;
    init_waitqueue_entry(&wait, get_current());
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    list_add_tail(&wait.task_list, &x->wait.task_list);
    do {
      // Reached only while done is 0, so a completion wins over a signal that arrives with it.
      if ((state & TASK_INTERRUPTIBLE) && signal_pending(current)) {
        list_del(&wait.task_list);
        spin_unlock_irqrestore(&x->wait.lock, flags);
        return -ERESTARTSYS;
      }
      // Set before the lock is released: a complete() that runs before schedule_timeout finds the
      // entry queued and the task marked as sleeping.
      set_current_state(state);
      spin_unlock_irqrestore(&x->wait.lock, flags);
      timeout = schedule_timeout(timeout);
      spin_lock_irqsave(&x->wait.lock, flags);
    } while (!x->done && timeout);
    list_del(&wait.task_list);
    if (!x->done) {
      spin_unlock_irqrestore(&x->wait.lock, flags);
      return 0;
    }
  }
  // Takes one completion. Two complete() calls let two waiters through, while the complete_all
  // mark is not used up.
  if (x->done != UINT_MAX) x->done--;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  // Completion on the last jiffy leaves 0, which would read as a time-out, so 1 is returned.
  return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x, std::source_location loc) {
  might_sleep(loc);
  do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout,
                                          std::source_location loc) {
  might_sleep(loc);
  // Larger values would turn negative as a long, so they become an unlimited wait.
  long t = timeout > (unsigned long)LONG_MAX ? MAX_SCHEDULE_TIMEOUT : (long)timeout;
  return (unsigned long)do_wait_for_common(x, t, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(struct completion *x, std::source_location loc) {
  might_sleep(loc);
  long r = do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  // The jiffies left are dropped: done is 0 and only an interrupted wait is negative.
  return r == -ERESTARTSYS ? (int)r : 0;
}

bool try_wait_for_completion(struct completion *x) {
  unsigned long flags;
  bool ret = true;
  spin_lock_irqsave(&x->wait.lock, flags);
  if (!x->done)
    ret = false;
  else if (x->done != UINT_MAX)
    x->done--;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return ret;
}

bool completion_done(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  bool ret = x->done != 0;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return ret;
}
