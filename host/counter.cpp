// Per-thread slots of the host's counters. See counter.h for why.
#include "host/counter.h"

#include <atomic>
#include <mutex>

namespace {

// One thread's slots; written by that thread only, read by host_counter_read.
struct thread_slots {
  std::atomic<long> v[HOST_NR_COUNTERS];
  thread_slots *next;
  thread_slots *prev;
};

std::mutex &registry_lock() {
  static std::mutex *m = new std::mutex;  // never destroyed: threads may outlive statics
  return *m;
}
thread_slots *registry;                   // registry_lock: the living threads
std::atomic<long> left[HOST_NR_COUNTERS];  // what ended threads added

// Plain storage, valid during the whole life of the thread, so that counts
// changed by other thread-local destructors after the guard's still land.
thread_local thread_slots slots;
thread_local bool registered;
thread_local bool slots_gone;

struct slots_guard {
  ~slots_guard() {
    std::lock_guard<std::mutex> g(registry_lock());
    for (int i = 0; i < HOST_NR_COUNTERS; i++)
      left[i].fetch_add(slots.v[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (slots.prev)
      slots.prev->next = slots.next;
    else
      registry = slots.next;
    if (slots.next) slots.next->prev = slots.prev;
    slots_gone = true;
  }
};
thread_local slots_guard guard;

void register_thread() {
  (void)&guard;  // makes the guard live for this thread
  std::lock_guard<std::mutex> g(registry_lock());
  slots.prev = nullptr;
  slots.next = registry;
  if (registry) registry->prev = &slots;
  registry = &slots;
  registered = true;
}

}  // namespace

void host_counter_add(enum host_counter_id id, long delta) {
  if (slots_gone) {
    left[id].fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  if (!registered) register_thread();
  // Only this thread writes its slot: a plain read-modify-write, atomic only
  // so that a concurrent sum reads a whole value.
  slots.v[id].store(slots.v[id].load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

long host_counter_read(enum host_counter_id id) {
  std::lock_guard<std::mutex> g(registry_lock());
  long sum = left[id].load(std::memory_order_relaxed);
  for (thread_slots *s = registry; s; s = s->next) sum += s->v[id].load(std::memory_order_relaxed);
  return sum;
}
