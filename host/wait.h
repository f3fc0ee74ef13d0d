// Wait queues and completions.
//
// The wait_event* macros follow the kernel's pattern: the condition is
// tested, the task queues itself, sets its state and sleeps until woken, and
// tests again. Timed forms take jiffies (scaled, see host/timekeeping.h).
// Waking (wake_up*, complete*) never sleeps and may be done from any context,
// completion context included.
#pragma once

#include "host/sched.h"

// Defines the queue and completion types, their static initialisers and the macros that sleep on a
// condition. The wait_event forms test the condition, queue an on-stack entry with
// prepare_to_wait, test again and only then schedule, ending in finish_wait. A waker must
// therefore make the condition true before it calls wake_up, or the sleeper tests too early and
// goes back to sleep. The condition is evaluated several times, so it must bear repetition, and
// after the first test it runs with the task already marked as sleeping.
struct __wait_queue;
// Called with the queue lock held, so it must neither sleep nor take that lock. A nonzero result
// means the task was woken and counts against the limit on exclusive wake-ups.
typedef int (*wait_queue_func_t)(struct __wait_queue *wait, unsigned mode, int flags, void *key);

// Marks a waiter of which a wake-up takes only a limited number, for cases where one task can use
// the event and waking the rest would be wasted.
#define WQ_FLAG_EXCLUSIVE 0x01

// One sleeper's place in a queue. It usually lives on the sleeper's stack, so it must be off the
// queue before that function returns.
typedef struct __wait_queue {
  unsigned int flags;
  struct task_struct *task;
  // Decides what a wake-up does with this entry, including whether the entry stays queued
  // afterwards.
  wait_queue_func_t func;
  // Linked to itself while not queued; prepare_to_wait and finish_wait rely on that.
  struct list_head task_list;
} wait_queue_t;

// The lock guards the list and, inside a completion, the done counter as well.
typedef struct __wait_queue_head {
  spinlock_t lock;
  struct list_head task_list;
} wait_queue_head_t;

// Takes the variable's own name because an empty list head points to itself. For the same reason
// an initialised head must not be copied: the copy's links would still point to the original.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// Used by DEFINE_WAIT: a successful wake-up also takes the entry off the queue, and the next
// prepare_to_wait puts it back if the condition is still false.
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
// Wakes the entry's task if its state matches `mode`, and leaves the entry queued.
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

// Captures the current task, so the entry must be declared by the thread that will sleep on it.
// The flags start at 0, that is non-exclusive; prepare_to_wait_exclusive sets the flag when
// needed.
#define DEFINE_WAIT(name) \
  wait_queue_t name = {0, current, autoremove_wake_function, LIST_HEAD_INIT((name).task_list)}

void init_waitqueue_head(wait_queue_head_t *q);
void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *t);
// For hand-written wait loops: it only queues the entry, and the caller sets the task state
// itself. Pair it with remove_wait_queue.
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
// Does not sleep. Call it at the top of each round of the loop, before testing the condition,
// because a wake-up resets the state and may unlink the entry.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
// As prepare_to_wait, but the entry joins the limited group behind the others. Each wake_up then
// wakes at most one such waiter, so a task that was woken but leaves the event unused may have to
// pass the wake-up on.
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
// Needed on every way out of a prepare_to_wait loop, by signal or time-out too: otherwise the
// queue keeps a pointer into a stack frame that has ended.
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
int waitqueue_active(wait_queue_head_t *q);

// Wakes the sleepers in `mode` (a TASK_* mask): every non-exclusive one and
// up to `nr_exclusive` exclusive ones (0: all).
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// TASK_NORMAL covers interruptible and uninterruptible sleepers. With three ordinary and two
// exclusive waiters asleep, wake_up wakes four tasks and wake_up_all all five.
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
// Skips uninterruptible sleepers, so it does not end a plain wait_event or wait_event_timeout; use
// wake_up for those.
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

// Sleeps uninterruptibly until `condition` is true. May sleep.
#define wait_event(wq, condition)                               \
  do {                                                          \
    might_sleep();                                              \
    if (condition) break;                                       \
    DEFINE_WAIT(__wait);                                        \
    for (;;) {                                                  \
      prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE);    \
      if (condition) break;                                     \
      schedule();                                               \
    }                                                           \
    finish_wait(&(wq), &__wait);                                \
  } while (0)

// Sleeps until `condition` is true or a signal is pending: 0, or
// -ERESTARTSYS when a signal ended the wait. May sleep.
#define wait_event_interruptible(wq, condition)                   \
  ({                                                              \
    int __ret = 0;                                                \
    might_sleep();                                                \
    if (!(condition)) {                                           \
      DEFINE_WAIT(__wait);                                        \
      for (;;) {                                                  \
        prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE);      \
        if (condition) break;                                     \
        if (signal_pending(current)) {                            \
          __ret = -ERESTARTSYS;                                   \
          break;                                                  \
        }                                                         \
        schedule();                                               \
      }                                                           \
      finish_wait(&(wq), &__wait);                                \
    }                                                             \
    __ret;                                                        \
  })

// Sleeps uninterruptibly until `condition` or `timeout` jiffies: 0 when the
// time ran out with the condition false, else the jiffies left (at least 1).
#define wait_event_timeout(wq, condition, timeout)                \
  ({                                                              \
    long __ret = (timeout);                                       \
    might_sleep();                                                \
    if (!(condition)) {                                           \
      DEFINE_WAIT(__wait);                                        \
      for (;;) {                                                  \
        prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE);    \
        if (condition) break;                                     \
        __ret = schedule_timeout(__ret);                          \
        if (!__ret) break;                                        \
      }                                                           \
      finish_wait(&(wq), &__wait);                                \
      if (!__ret && (condition)) __ret = 1;                       \
    }                                                             \
    __ret;                                                        \
  })

// As wait_event_timeout, interruptible: -ERESTARTSYS when a signal ended it.
#define wait_event_interruptible_timeout(wq, condition, timeout)  \
  ({                                                              \
    long __ret = (timeout);                                       \
    might_sleep();                                                \
    if (!(condition)) {                                           \
      DEFINE_WAIT(__wait);                                        \
      for (;;) {                                                  \
        prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE);      \
        if (condition) break;                                     \
        if (signal_pending(current)) {                            \
          __ret = -ERESTARTSYS;                                   \
          break;                                                  \
        }                                                         \
        __ret = schedule_timeout(__ret);                          \
        if (!__ret) break;                                        \
      }                                                           \
      finish_wait(&(wq), &__wait);                                \
      if (!__ret && (condition)) __ret = 1;                       \
    }                                                             \
    __ret;                                                        \
  })

// An event that is remembered: complete() before the wait still lets the waiter through, unlike a
// wake_up on an empty queue.
struct completion {
  // Completions not yet taken by a waiter, or UINT_MAX after complete_all. Guarded by wait.lock.
  unsigned int done;
  wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

void init_completion(struct completion *x);
// Needed before reuse after complete_all, whose mark waiters never use up. Do it before starting
// the new work, or its complete() may be wiped out.
void reinit_completion(struct completion *x);
#define INIT_COMPLETION(x) reinit_completion(&(x))
// Lets one waiter through, now or later; each call adds one more.
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x, std::source_location loc = std::source_location::current());
// 0 when the time ran out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout,
                                          std::source_location loc = std::source_location::current());
// 0 when completed, or -ERESTARTSYS when a signal came first. In that case no completion was
// taken, and the work may still be running and call complete() on `x` later.
int wait_for_completion_interruptible(struct completion *x, std::source_location loc = std::source_location::current());
// Takes a completion if one is there, without sleeping; false means none was available.
bool try_wait_for_completion(struct completion *x);
// Only looks and takes nothing, so a waiter may still use up the completion after this returns
// true.
bool completion_done(struct completion *x);
