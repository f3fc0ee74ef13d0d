// Host-internal: recycling of freed objects of one kind for the allocators
// (object caches, kmalloc's size classes, pages).
//
// Each thread keeps a short stack of free objects per kind and exchanges
// full stacks with a shared depot, as the kernel's slab keeps free lists
// per processor. A pair of threads where one allocates and the other frees
// (a request path and the worker that ends its requests) then meets at a
// lock once per batch instead of on every object, and a thread that frees
// and allocates at a high rate never goes to the C library's heap.
//
// The allocators do not recycle in sanitizer builds (obj_cache_enabled() is
// false): the sanitizers' own allocators catch a use after free only for
// memory that is really freed. The caches themselves work in every build.
#pragma once

#include <cstddef>

struct obj_cache;

// A kind of object. `release` gives an object that is not kept back to the
// system.
struct obj_cache *obj_cache_create(void (*release)(void *obj));
// Releases what the depot holds. Objects still in threads' stacks are
// released by those threads later (on their next use of a cache, or when
// they end); `release` must stay valid for that.
void obj_cache_destroy(struct obj_cache *c);
// A recycled object, or none (the caller then allocates a new one).
void *obj_cache_get(struct obj_cache *c);
// Keeps `obj` for a later obj_cache_get, or releases it.
void obj_cache_put(struct obj_cache *c, void *obj);
bool obj_cache_enabled(void);

// kmalloc's heap without its accounting and fault points, for the host's own
// records (bios): blocks of up to 8 KiB are recycled by size class.
void *host_heap_alloc(size_t size, bool zero);
void host_heap_free(const void *p);
