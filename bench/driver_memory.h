// Bytes the driver holds in the kernel's allocators, counted at the
// allocators' own entry points.
//
// The benchmark that includes this header is linked with the linker's
// --wrap for each entry point (bench/CMakeLists.txt): every call of
// kmalloc, kzalloc, kcalloc, vmalloc, vzalloc, alloc_pages and
// kmem_cache_alloc/zalloc from another object file lands in a __wrap_
// function here, which calls the real one and, while counting is on, books
// the bytes asked for. A block counts as the driver's when the call site
// (the std::source_location every allocator takes) lies in backupdriver/;
// memory pools pass their caller's site on, so a pool element the driver
// takes counts as well. Pages count 4096 bytes each, object-cache objects
// their cache's object size, the rest what was asked for (the allocator's
// rounding up to its size classes is not included). The memory disk's own
// storage, the host's bios and the benchmark's user buffers are not kernel
// allocations of the driver and are not counted.
//
// Two modes:
//  - driver_memory_track(): every block is remembered until it is freed, so
//    live and peak bytes are exact; costs a lock and a hash-map entry per
//    block.
//  - driver_memory_sum(): only the bytes allocated are added up, frees are
//    not followed; for building millions of records where the map's own
//    memory would dwarf them.
// When off (the default) every wrapper costs one relaxed load.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <source_location>
#include <unordered_map>

#include "host/mem.h"
#include "host/slab.h"

struct driver_memory_figures {
  long live_bytes;   // blocks of the driver not yet freed (track mode)
  long peak_bytes;   // highest live_bytes since the last reset
  long sum_bytes;    // bytes allocated by the driver, frees not subtracted
  long kmalloc_bytes, vmalloc_bytes, page_bytes, cache_bytes;  // live, by allocator
};

namespace driver_memory {

enum kind { KMALLOC, VMALLOC, PAGES, CACHE, KINDS };
enum mode { OFF, TRACK, SUM };

struct block {
  long bytes;
  kind k;
};

struct state {
  std::atomic<int> mode{OFF};
  std::mutex lock;
  std::unordered_map<const void *, block> blocks;  // guarded by lock
  long live = 0, peak = 0;                          // guarded by lock
  long by_kind[KINDS] = {};                         // guarded by lock
  std::atomic<long> sum{0};
  std::mutex caches_lock;
  std::unordered_map<const void *, long> cache_size;  // guarded by caches_lock
};

inline state &st() {
  static state s;
  return s;
}

inline bool from_driver(const std::source_location &loc) {
  return strstr(loc.file_name(), "/backupdriver/") != nullptr;
}

inline void booked(const void *p, long bytes, kind k, const std::source_location &loc) {
  state &s = st();
  int m = s.mode.load(std::memory_order_relaxed);
  if (m == OFF || !p || !from_driver(loc)) return;
  s.sum.fetch_add(bytes, std::memory_order_relaxed);
  if (m != TRACK) return;
  std::lock_guard<std::mutex> g(s.lock);
  s.blocks[p] = block{bytes, k};
  s.live += bytes;
  s.by_kind[k] += bytes;
  if (s.live > s.peak) s.peak = s.live;
}

inline void released(const void *p) {
  state &s = st();
  if (s.mode.load(std::memory_order_relaxed) != TRACK || !p) return;
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.blocks.find(p);
  if (it == s.blocks.end()) return;
  s.live -= it->second.bytes;
  s.by_kind[it->second.k] -= it->second.bytes;
  s.blocks.erase(it);
}

}  // namespace driver_memory

inline void driver_memory_track() {
  driver_memory::state &s = driver_memory::st();
  std::lock_guard<std::mutex> g(s.lock);
  s.mode = driver_memory::TRACK;
}

inline void driver_memory_sum() { driver_memory::st().mode = driver_memory::SUM; }

inline void driver_memory_off() {
  driver_memory::state &s = driver_memory::st();
  std::lock_guard<std::mutex> g(s.lock);
  s.mode = driver_memory::OFF;
  s.blocks.clear();
  s.live = s.peak = 0;
  for (long &b : s.by_kind) b = 0;
}

// Makes the peak start again from the bytes live now.
inline void driver_memory_reset_peak() {
  driver_memory::state &s = driver_memory::st();
  std::lock_guard<std::mutex> g(s.lock);
  s.peak = s.live;
}

inline driver_memory_figures driver_memory_now() {
  driver_memory::state &s = driver_memory::st();
  std::lock_guard<std::mutex> g(s.lock);
  return {s.live,
          s.peak,
          s.sum.load(),
          s.by_kind[driver_memory::KMALLOC],
          s.by_kind[driver_memory::VMALLOC],
          s.by_kind[driver_memory::PAGES],
          s.by_kind[driver_memory::CACHE]};
}

// The wrappers. Their names are the allocators' mangled names with the
// linker's __wrap_ / __real_ prefixes; bench/CMakeLists.txt lists the same
// names. They are plain definitions, so only one source file of a program
// includes this header.
extern "C" {
void *__real__Z7kmallocmjSt15source_location(size_t, gfp_t, std::source_location);
void *__real__Z7kzallocmjSt15source_location(size_t, gfp_t, std::source_location);
void *__real__Z7kcallocmmjSt15source_location(size_t, size_t, gfp_t, std::source_location);
void __real__Z5kfreePKv(const void *);
void *__real__Z7vmallocmSt15source_location(unsigned long, std::source_location);
void *__real__Z7vzallocmSt15source_location(unsigned long, std::source_location);
void __real__Z5vfreePKv(const void *);
struct page *__real__Z11alloc_pagesjjSt15source_location(gfp_t, unsigned int, std::source_location);
void __real__Z12__free_pagesP4pagej(struct page *, unsigned int);
struct kmem_cache *__real__Z17kmem_cache_createPKcmmmPFvPvE(const char *, size_t, size_t, unsigned long,
                                                             void (*)(void *));
void *__real__Z16kmem_cache_allocP10kmem_cachejSt15source_location(struct kmem_cache *, gfp_t,
                                                                    std::source_location);
void *__real__Z17kmem_cache_zallocP10kmem_cachejSt15source_location(struct kmem_cache *, gfp_t,
                                                                     std::source_location);
void __real__Z15kmem_cache_freeP10kmem_cachePv(struct kmem_cache *, void *);

void *__wrap__Z7kmallocmjSt15source_location(size_t n, gfp_t f, std::source_location loc) {
  void *p = __real__Z7kmallocmjSt15source_location(n, f, loc);
  driver_memory::booked(p, (long)n, driver_memory::KMALLOC, loc);
  return p;
}
void *__wrap__Z7kzallocmjSt15source_location(size_t n, gfp_t f, std::source_location loc) {
  void *p = __real__Z7kzallocmjSt15source_location(n, f, loc);
  driver_memory::booked(p, (long)n, driver_memory::KMALLOC, loc);
  return p;
}
void *__wrap__Z7kcallocmmjSt15source_location(size_t n, size_t size, gfp_t f, std::source_location loc) {
  void *p = __real__Z7kcallocmmjSt15source_location(n, size, f, loc);
  driver_memory::booked(p, (long)(n * size), driver_memory::KMALLOC, loc);
  return p;
}
void __wrap__Z5kfreePKv(const void *p) {
  driver_memory::released(p);
  __real__Z5kfreePKv(p);
}
void *__wrap__Z7vmallocmSt15source_location(unsigned long n, std::source_location loc) {
  void *p = __real__Z7vmallocmSt15source_location(n, loc);
  driver_memory::booked(p, (long)n, driver_memory::VMALLOC, loc);
  return p;
}
void *__wrap__Z7vzallocmSt15source_location(unsigned long n, std::source_location loc) {
  void *p = __real__Z7vzallocmSt15source_location(n, loc);
  driver_memory::booked(p, (long)n, driver_memory::VMALLOC, loc);
  return p;
}
void __wrap__Z5vfreePKv(const void *p) {
  driver_memory::released(p);
  __real__Z5vfreePKv(p);
}
struct page *__wrap__Z11alloc_pagesjjSt15source_location(gfp_t f, unsigned int order,
                                                                 std::source_location loc) {
  struct page *p = __real__Z11alloc_pagesjjSt15source_location(f, order, loc);
  driver_memory::booked(p, 4096l << order, driver_memory::PAGES, loc);
  return p;
}
void __wrap__Z12__free_pagesP4pagej(struct page *p, unsigned int order) {
  driver_memory::released(p);
  __real__Z12__free_pagesP4pagej(p, order);
}
struct kmem_cache *__wrap__Z17kmem_cache_createPKcmmmPFvPvE(const char *name, size_t size, size_t align,
                                                                   unsigned long flags, void (*ctor)(void *)) {
  struct kmem_cache *c = __real__Z17kmem_cache_createPKcmmmPFvPvE(name, size, align, flags, ctor);
  if (c) {
    driver_memory::state &s = driver_memory::st();
    std::lock_guard<std::mutex> g(s.caches_lock);
    s.cache_size[c] = (long)size;
  }
  return c;
}
inline long driver_memory_cache_size(struct kmem_cache *c) {
  driver_memory::state &s = driver_memory::st();
  std::lock_guard<std::mutex> g(s.caches_lock);
  auto it = s.cache_size.find(c);
  return it == s.cache_size.end() ? 0 : it->second;
}
void *__wrap__Z16kmem_cache_allocP10kmem_cachejSt15source_location(struct kmem_cache *c, gfp_t f,
                                                                           std::source_location loc) {
  void *p = __real__Z16kmem_cache_allocP10kmem_cachejSt15source_location(c, f, loc);
  if (p && driver_memory::st().mode.load(std::memory_order_relaxed) != driver_memory::OFF)
    driver_memory::booked(p, driver_memory_cache_size(c), driver_memory::CACHE, loc);
  return p;
}
void *__wrap__Z17kmem_cache_zallocP10kmem_cachejSt15source_location(struct kmem_cache *c, gfp_t f,
                                                                            std::source_location loc) {
  void *p = __real__Z17kmem_cache_zallocP10kmem_cachejSt15source_location(c, f, loc);
  if (p && driver_memory::st().mode.load(std::memory_order_relaxed) != driver_memory::OFF)
    driver_memory::booked(p, driver_memory_cache_size(c), driver_memory::CACHE, loc);
  return p;
}
void __wrap__Z15kmem_cache_freeP10kmem_cachePv(struct kmem_cache *c, void *p) {
  driver_memory::released(p);
  __real__Z15kmem_cache_freeP10kmem_cachePv(c, p);
}
}
