// Object caches and memory pools.
#pragma once

#include <source_location>

#include "host/mem.h"

#define SLAB_HWCACHE_ALIGN 0x00002000UL

struct kmem_cache;

// Returns the new cache or none. Fault point "kmem_cache_create:<name>".
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cache);
// One object (not zeroed) or none. Fault point "kmem_cache_alloc:<name>".
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, std::source_location loc = std::source_location::current());
void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags, std::source_location loc = std::source_location::current());
void kmem_cache_free(struct kmem_cache *cache, void *obj);
const char *kmem_cache_name(const struct kmem_cache *cache);
// Objects of the cache that are allocated now.
long kmem_cache_live(const struct kmem_cache *cache);

// A pool that keeps `min_nr` elements reserved. Fault point "mempool_create".
typedef struct mempool_s mempool_t;
mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc(mempool_t *pool, gfp_t flags, std::source_location loc = std::source_location::current());
void mempool_free(void *element, mempool_t *pool);
