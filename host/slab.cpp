// Object caches and memory pools.
#include "host/slab.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/objcache.h"
#include "host/printk.h"
#include "host/wait.h"

struct kmem_cache {
  std::string name;
  size_t size;  // object size, rounded up to the alignment
  size_t align;
  void (*ctor)(void *);
  std::atomic<long> live{0};
  struct fault_point *alloc_fault;
  struct obj_cache *recycled;  // freed objects kept for reuse
};

// Caches destroyed while objects were still allocated: the kernel keeps such
// a cache, so later frees of its objects stay valid.
static std::mutex leaked_lock;
static std::vector<kmem_cache *> *leaked_caches;  // guarded by leaked_lock

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *)) {
  std::string point = std::string("kmem_cache_create:") + name;
  if (fault_should_fail(fault_point_get(point.c_str()))) return nullptr;
  size_t a = align ? align : 16;
  if (flags & SLAB_HWCACHE_ALIGN) a = a < 64 ? 64 : a;
  if (a < sizeof(void *)) a = sizeof(void *);
  // aligned_alloc wants a power of two.
  size_t p2 = 1;
  while (p2 < a) p2 <<= 1;
  kmem_cache *c = new kmem_cache();
  c->name = name;
  c->align = p2;
  c->size = ((size ? size : 1) + p2 - 1) & ~(p2 - 1);
  c->ctor = ctor;
  c->alloc_fault = fault_point_get((std::string("kmem_cache_alloc:") + name).c_str());
  c->recycled = obj_cache_enabled() ? obj_cache_create(free) : nullptr;
  return c;
}

void kmem_cache_destroy(struct kmem_cache *cache) {
  if (!cache) return;
  if (cache->live.load(std::memory_order_relaxed) != 0) {
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", cache->name.c_str());
    std::lock_guard<std::mutex> g(leaked_lock);
    if (!leaked_caches) leaked_caches = new std::vector<kmem_cache *>;
    leaked_caches->push_back(cache);
    return;
  }
  obj_cache_destroy(cache->recycled);
  delete cache;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, std::source_location loc) {
  if (flags & __GFP_WAIT) might_sleep(loc);
  if (fault_should_fail(cache->alloc_fault)) return nullptr;
  void *obj = cache->recycled ? obj_cache_get(cache->recycled) : nullptr;
  if (!obj) obj = aligned_alloc(cache->align, cache->size);
  if (!obj) return nullptr;
  cache->live.fetch_add(1, std::memory_order_relaxed);
  if (flags & __GFP_ZERO)
    memset(obj, 0, cache->size);
  else if (cache->ctor)
    cache->ctor(obj);
  return obj;
}

void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags, std::source_location loc) {
  return kmem_cache_alloc(cache, flags | __GFP_ZERO, loc);
}

void kmem_cache_free(struct kmem_cache *cache, void *obj) {
  if (!obj) return;
  cache->live.fetch_sub(1, std::memory_order_relaxed);
  if (cache->recycled)
    obj_cache_put(cache->recycled, obj);
  else
    free(obj);
}

const char *kmem_cache_name(const struct kmem_cache *cache) { return cache->name.c_str(); }

long kmem_cache_live(const struct kmem_cache *cache) { return cache->live.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Memory pools
//
// A pool keeps up to min_nr freed elements in reserve. An allocation tries
// the general allocator first, then the reserve; with __GFP_WAIT it waits
// for an element to come back when both fail.

struct mempool_s {
  spinlock_t lock;
  size_t size;
  int min_nr;
  int curr_nr;      // guarded by lock
  void **elements;  // reserve; guarded by lock
  wait_queue_head_t wait;
};

mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size) {
  if (fault_should_fail(FAULT_POINT("mempool_create"))) return nullptr;
  mempool_t *pool = (mempool_t *)calloc(1, sizeof(*pool));
  if (!pool) return nullptr;
  spin_lock_init(&pool->lock);
  init_waitqueue_head(&pool->wait);
  pool->size = size;
  pool->min_nr = min_nr;
  pool->elements = (void **)calloc(min_nr > 0 ? (size_t)min_nr : 1, sizeof(void *));
  if (!pool->elements) {
    free(pool);
    return nullptr;
  }
  while (pool->curr_nr < min_nr) {
    void *e = kmalloc(size, GFP_ATOMIC);
    if (!e) {
      mempool_destroy(pool);
      return nullptr;
    }
    pool->elements[pool->curr_nr++] = e;
  }
  return pool;
}

void mempool_destroy(mempool_t *pool) {
  if (!pool) return;
  while (pool->curr_nr > 0) kfree(pool->elements[--pool->curr_nr]);
  free(pool->elements);
  free(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t flags, std::source_location loc) {
  if (flags & __GFP_WAIT) might_sleep(loc);
  for (;;) {
    void *e = kmalloc(pool->size, flags & ~__GFP_WAIT, loc);
    if (e) return e;
    unsigned long irqf;
    spin_lock_irqsave(&pool->lock, irqf);
    if (pool->curr_nr > 0) {
      e = pool->elements[--pool->curr_nr];
      spin_unlock_irqrestore(&pool->lock, irqf);
      return e;
    }
    spin_unlock_irqrestore(&pool->lock, irqf);
    if (!(flags & __GFP_WAIT)) return nullptr;
    // Wait for an element to be freed, or retry the allocator after a while.
    DEFINE_WAIT(wait);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_lock_irqsave(&pool->lock, irqf);
    bool empty = pool->curr_nr == 0;
    spin_unlock_irqrestore(&pool->lock, irqf);
    if (empty) schedule_timeout(5 * HZ, loc);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void *element, mempool_t *pool) {
  if (!element) return;
  unsigned long irqf;
  spin_lock_irqsave(&pool->lock, irqf);
  if (pool->curr_nr < pool->min_nr) {
    pool->elements[pool->curr_nr++] = element;
    spin_unlock_irqrestore(&pool->lock, irqf);
    wake_up(&pool->wait);
    return;
  }
  spin_unlock_irqrestore(&pool->lock, irqf);
  kfree(element);
}
