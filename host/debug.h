// The host's debug checks, as the kernel's own debug options give them.
//
// Every sleeping call (semaphores, mutexes, msleep, schedule, waits, and
// allocations whose flags allow sleeping) calls might_sleep() with its
// caller's location. Sleeping while the calling task holds a spinlock, has
// interrupts disabled or runs in completion context is reported as
//   "BUG: sleeping function called from invalid context at FILE:LINE"
// in the kernel log (and on stderr). Releasing a spinlock or mutex that the
// caller does not hold is reported as "BUG: releasing a lock that is not held".
// The host counts the reports; the test harness fails any test during which
// the count grows, unless the test consumed them with host_bug_reset().
#pragma once

#include <source_location>

#include "host/types.h"

void might_sleep(std::source_location loc = std::source_location::current());

// True while the calling task runs a bio completion (the host's stand-in for
// interrupt and softirq context).
bool in_interrupt(void);
// True while the calling task holds a spinlock or has interrupts disabled, or
// runs in completion context.
bool in_atomic(void);

// Records one debug report: prints "BUG: <text>" at the error level.
void host_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
unsigned long host_bug_count(void);
void host_bug_reset(void);

#define BUG_ON(cond)                                                     \
  do {                                                                   \
    if (unlikely(cond)) host_bug("BUG_ON(%s) at %s:%d", #cond, __FILE__, __LINE__); \
  } while (0)
#define WARN_ON(cond)                                                    \
  ({                                                                     \
    bool __w = !!(cond);                                                 \
    if (unlikely(__w)) host_bug("WARN_ON(%s) at %s:%d", #cond, __FILE__, __LINE__); \
    __w;                                                                 \
  })
