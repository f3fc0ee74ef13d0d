// Fault injection: named points with call counters and armed rules.
//
// Points are created on first use and never freed, so a service may cache
// its point (FAULT_POINT). An unarmed point costs one relaxed increment of a
// counter of the calling thread's own (the calls of one point are spread over
// a few cache lines, so that threads that call a point at a high rate do not
// contend for one) and one relaxed load; the rule itself is guarded by the
// point's mutex, and an armed rule numbers the calls it sees itself.
#include "host/faults.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

constexpr int fault_shards = 16;

struct alignas(64) fault_shard {
  std::atomic<unsigned long> calls{0};
};

struct fault_point {
  std::string name;
  fault_shard shards[fault_shards];  // the calls, summed by fault_calls
  std::atomic<bool> armed{false};

  std::mutex rule_lock;           // guards the fields below
  unsigned long armed_calls = 0;  // calls the armed rule has seen
  unsigned long nth = 0;
  bool and_after = false;
  long value = 0;
};

namespace {

struct fault_registry {
  std::mutex lock;  // guards points
  std::map<std::string, std::unique_ptr<fault_point>> points;
};

fault_registry &registry() {
  static fault_registry *r = new fault_registry;  // lives for the process
  return *r;
}

}  // namespace

struct fault_point *fault_point_get(const char *name) {
  fault_registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.points.find(name);
  if (it != r.points.end()) return it->second.get();
  auto fp = std::make_unique<fault_point>();
  fp->name = name;
  fault_point *raw = fp.get();
  r.points.emplace(name, std::move(fp));
  return raw;
}

namespace {

// The shard a thread counts in: threads are spread over the shards in the
// order they first count.
int fault_shard_of_thread() {
  static std::atomic<unsigned int> next{0};
  thread_local int shard = (int)(next.fetch_add(1, std::memory_order_relaxed) % (unsigned int)fault_shards);
  return shard;
}

}  // namespace

bool fault_should_fail(struct fault_point *fp, long *value) {
  if (value) *value = 0;
  fp->shards[fault_shard_of_thread()].calls.fetch_add(1, std::memory_order_relaxed);
  if (!fp->armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> g(fp->rule_lock);
  if (!fp->armed.load(std::memory_order_relaxed)) return false;
  unsigned long rel = ++fp->armed_calls;
  bool fail = fp->and_after ? rel >= fp->nth : rel == fp->nth;
  if (!fp->and_after && rel >= fp->nth) fp->armed.store(false, std::memory_order_relaxed);
  if (fail && value) *value = fp->value;
  return fail;
}

void fault_inject(const char *point, unsigned long nth, bool and_after, long value) {
  fault_point *fp = fault_point_get(point);
  std::lock_guard<std::mutex> g(fp->rule_lock);
  fp->armed_calls = 0;
  fp->nth = nth == 0 ? 1 : nth;
  fp->and_after = and_after;
  fp->value = value;
  fp->armed.store(true, std::memory_order_relaxed);
}

void fault_clear(const char *point) {
  fault_point *fp = fault_point_get(point);
  std::lock_guard<std::mutex> g(fp->rule_lock);
  fp->armed.store(false, std::memory_order_relaxed);
}

void fault_clear_all(void) {
  fault_registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (auto &kv : r.points) {
    std::lock_guard<std::mutex> g2(kv.second->rule_lock);
    kv.second->armed.store(false, std::memory_order_relaxed);
  }
}

unsigned long fault_calls(const char *point) {
  fault_point *fp = fault_point_get(point);
  unsigned long n = 0;
  for (fault_shard &s : fp->shards) n += s.calls.load(std::memory_order_relaxed);
  return n;
}

void fault_reset_counts(void) {
  fault_registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (auto &kv : r.points) {
    fault_point *fp = kv.second.get();
    // An armed rule keeps counting from its own arming point.
    for (fault_shard &s : fp->shards) s.calls.store(0, std::memory_order_relaxed);
  }
}
