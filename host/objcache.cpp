// Per-thread stacks of free objects, exchanged in batches with a depot per
// kind of object. See objcache.h for why.
#include "host/objcache.h"

#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr int batch = 32;              // objects in one thread's stack
constexpr size_t depot_max = 64 * 32;  // objects a depot keeps
constexpr int max_caches = 64;         // caches alive at once that recycle

// g++ names the sanitizers with macros, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_OBJCACHE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KOV_OBJCACHE_SANITIZED)
constexpr bool enabled = false;
#else
constexpr bool enabled = true;
#endif

}  // namespace

struct obj_cache {
  void (*release)(void *);
  int slot;      // index of the threads' stacks, or -1 when none was free
  uint64_t gen;  // tells this cache from earlier ones that had its slot
  std::mutex lock;
  void **depot;  // depot_max entries; guarded by lock
  size_t depot_n;
};

namespace {

std::mutex &registry_lock() {
  static std::mutex *m = new std::mutex;  // never destroyed: threads may outlive statics
  return *m;
}
bool slot_used[max_caches];  // guarded by registry_lock
uint64_t next_gen = 1;       // guarded by registry_lock

// One thread's stack for one slot. `gen` names the cache the objects belong
// to; a stack left over from a destroyed cache is released with the
// `release` it was filled with.
struct thread_stack {
  uint64_t gen;
  void (*release)(void *);
  int n;
  void *objs[batch];
};

// Plain storage, valid during the whole life of the thread, so that frees
// made by other thread-local destructors after the guard's still work.
thread_local thread_stack stacks[max_caches];
thread_local bool stacks_gone;

void drain(thread_stack &s) {
  while (s.n) s.release(s.objs[--s.n]);
}

struct stacks_guard {
  bool armed = false;
  ~stacks_guard() {
    for (thread_stack &s : stacks) drain(s);
    stacks_gone = true;
  }
};
thread_local stacks_guard guard;

// The calling thread's stack for `c`, emptied of another cache's objects;
// none when the thread is ending or `c` has no slot.
thread_stack *stack_of(struct obj_cache *c) {
  if (c->slot < 0 || stacks_gone) return nullptr;
  thread_stack &s = stacks[c->slot];
  if (s.gen != c->gen) {
    if (s.n) drain(s);
    guard.armed = true;  // makes the guard live for this thread
    s.gen = c->gen;
    s.release = c->release;
  }
  return &s;
}

}  // namespace

bool obj_cache_enabled(void) { return enabled; }

struct obj_cache *obj_cache_create(void (*release)(void *obj)) {
  obj_cache *c = new obj_cache();
  c->release = release;
  c->slot = -1;
  c->depot = new void *[depot_max];
  c->depot_n = 0;
  std::lock_guard<std::mutex> g(registry_lock());
  c->gen = next_gen++;
  for (int i = 0; i < max_caches; i++)
    if (!slot_used[i]) {
      slot_used[i] = true;
      c->slot = i;
      break;
    }
  return c;
}

void obj_cache_destroy(struct obj_cache *c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->lock);
    while (c->depot_n) c->release(c->depot[--c->depot_n]);
  }
  // The calling thread's own stack goes now; other threads drop theirs when
  // they next use the slot or end.
  if (thread_stack *s = stack_of(c)) drain(*s);
  if (c->slot >= 0) {
    std::lock_guard<std::mutex> g(registry_lock());
    slot_used[c->slot] = false;
  }
  delete[] c->depot;
  delete c;
}

void *obj_cache_get(struct obj_cache *c) {
  thread_stack *s = stack_of(c);
  if (!s) return nullptr;
  if (!s->n) {
    std::lock_guard<std::mutex> g(c->lock);
    if (c->depot_n) {
      int take = c->depot_n < (size_t)batch ? (int)c->depot_n : batch;
      c->depot_n -= (size_t)take;
      memcpy(s->objs, c->depot + c->depot_n, (size_t)take * sizeof(void *));
      s->n = take;
    }
  }
  return s->n ? s->objs[--s->n] : nullptr;
}

void obj_cache_put(struct obj_cache *c, void *obj) {
  thread_stack *s = stack_of(c);
  if (!s) {
    c->release(obj);
    return;
  }
  if (s->n == batch) {
    std::lock_guard<std::mutex> g(c->lock);
    if (c->depot_n + batch <= depot_max) {
      memcpy(c->depot + c->depot_n, s->objs, sizeof(s->objs));
      c->depot_n += batch;
      s->n = 0;
    }
  }
  if (s->n < batch)
    s->objs[s->n++] = obj;
  else
    c->release(obj);
}
