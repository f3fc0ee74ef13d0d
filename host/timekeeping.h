// Clocks, jiffies and sleeping for a fixed time.
//
// Jiffies tick at HZ = 1000 (one jiffy is one millisecond of host time).
// Tests may set a time scale: with scale s, one jiffy lasts s real
// milliseconds, so every timed wait and sleep of the driver (msleep,
// schedule_timeout, wait_event_*_timeout, wait_for_completion_timeout) runs
// s times as long in real time while the driver's constants stay as they
// are. The wall clocks (current_kernel_time, get_seconds) are never scaled.
#pragma once

#include <source_location>

#include "host/types.h"

#define HZ 1000
#define MAX_SCHEDULE_TIMEOUT LONG_MAX

unsigned long host_jiffies(void);
#define jiffies host_jiffies()

static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)

struct timespec current_kernel_time(void);
void getnstimeofday(struct timespec *ts);
unsigned long get_seconds(void);

// Sleeps uninterruptibly for at least `msecs` (scaled) milliseconds. May sleep.
void msleep(unsigned int msecs, std::source_location loc = std::source_location::current());
// Sleeps interruptibly; returns the milliseconds left when a signal ended it.
unsigned long msleep_interruptible(unsigned int msecs, std::source_location loc = std::source_location::current());

// Time scale for tests (1.0 = real time). Values below 1 speed the driver up.
void host_set_time_scale(double scale);
double host_time_scale(void);
