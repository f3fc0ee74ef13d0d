// Jiffies, the wall clocks, the time scale and fixed-time sleeps.
//
// Jiffies count scaled milliseconds of the monotonic clock. A change of the
// time scale starts a new time base at the current jiffies value, so jiffies
// never jump backwards.
#include "host/timekeeping.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "host/core_private.h"
#include "host/sched.h"

namespace {

struct timebase {
  uint64_t start_ns;     // monotonic time of this base
  double start_jiffies;  // jiffies at start_ns
  double scale;          // real ms per jiffy
};

std::mutex timebase_lock;     // guards bases (writers only)
std::deque<timebase> *bases;  // every base ever made, kept reachable
std::atomic<const timebase *> cur{nullptr};

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

const timebase *current_base() {
  const timebase *b = cur.load(std::memory_order_acquire);
  if (b) return b;
  std::lock_guard<std::mutex> g(timebase_lock);
  b = cur.load(std::memory_order_acquire);
  if (b) return b;
  if (!bases) bases = new std::deque<timebase>;
  bases->push_back(timebase{mono_ns(), 0.0, 1.0});
  cur.store(&bases->back(), std::memory_order_release);
  return &bases->back();
}

double jiffies_at(const timebase *b, uint64_t now) {
  return b->start_jiffies + (double)(now - b->start_ns) / 1e6 / b->scale;
}

}  // namespace

uint64_t host_now_ns(void) { return mono_ns(); }

unsigned long host_jiffies(void) {
  const timebase *b = current_base();
  return (unsigned long)jiffies_at(b, mono_ns());
}

uint64_t host_jiffies_to_ns(long j) {
  if (j <= 0) return 0;
  double ns = (double)j * current_base()->scale * 1e6;
  if (ns > 9.0e18) return 9000000000000000000ull;
  return (uint64_t)ns;
}

long host_ns_to_jiffies_ceil(uint64_t ns) {
  double j = (double)ns / 1e6 / current_base()->scale;
  long r = (long)j;
  if ((double)r < j) r++;
  return r;
}

void host_set_time_scale(double scale) {
  if (!(scale > 0)) return;
  std::lock_guard<std::mutex> g(timebase_lock);
  if (!bases) bases = new std::deque<timebase>;
  uint64_t now = mono_ns();
  const timebase *old = cur.load(std::memory_order_acquire);
  double j = old ? jiffies_at(old, now) : 0.0;
  bases->push_back(timebase{now, j, scale});
  cur.store(&bases->back(), std::memory_order_release);
}

double host_time_scale(void) { return current_base()->scale; }

struct timespec current_kernel_time(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void getnstimeofday(struct timespec *ts) { clock_gettime(CLOCK_REALTIME, ts); }

unsigned long get_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (unsigned long)ts.tv_sec;
}

void msleep(unsigned int msecs, std::source_location loc) {
  might_sleep(loc);
  uint64_t deadline = mono_ns() + host_jiffies_to_ns((long)msecs_to_jiffies(msecs));
  // Wake-ups do not cut the sleep short: sleep again until the deadline.
  do {
    set_current_state(TASK_UNINTERRUPTIBLE);
    host_park(deadline);
  } while (mono_ns() < deadline);
  __set_current_state(TASK_RUNNING);
}

unsigned long msleep_interruptible(unsigned int msecs, std::source_location loc) {
  might_sleep(loc);
  uint64_t deadline = mono_ns() + host_jiffies_to_ns((long)msecs_to_jiffies(msecs));
  uint64_t now;
  while ((now = mono_ns()) < deadline && !signal_pending(current)) {
    set_current_state(TASK_INTERRUPTIBLE);
    host_park(deadline);
  }
  __set_current_state(TASK_RUNNING);
  now = mono_ns();
  if (now >= deadline) return 0;
  return jiffies_to_msecs((unsigned long)host_ns_to_jiffies_ceil(deadline - now));
}
