// The general allocator, the virtual-memory allocator and the page
// allocator, on top of the C library's heap, with freed blocks and pages
// recycled through per-thread stacks (objcache.h).
#include "host/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/counter.h"
#include "host/debug.h"
#include "host/faults.h"
#include "host/objcache.h"
#include "host/printk.h"

static std::atomic<long> zone_stats[NR_VM_ZONE_STAT_ITEMS];

static void check_gfp(gfp_t flags, std::source_location loc) {
  if (flags & __GFP_WAIT) might_sleep(loc);
}

namespace {

// kmalloc's blocks carry a 16-byte header with their size class, so that
// kfree can hand a block back to its class; the header keeps the block
// 16-byte aligned, as the kernel's kmalloc caches are at least 8-byte
// aligned. Classes run from 32 to 8192 bytes with the header; larger blocks
// go to the heap directly.
constexpr size_t kmalloc_header = 16;
constexpr int kmalloc_classes = 9;  // 32 << 0 ... 32 << 8
constexpr unsigned char kmalloc_no_class = 0xff;

struct obj_cache *kmalloc_cache(int cls) {
  static struct obj_cache *caches[kmalloc_classes] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (struct obj_cache *&c : caches) c = obj_cache_create(free);
  });
  return caches[cls];
}

int kmalloc_class(size_t total) {
  for (int cls = 0; cls < kmalloc_classes; cls++)
    if (total <= (size_t)32 << cls) return cls;
  return -1;
}

}  // namespace

void *host_heap_alloc(size_t size, bool zero) {
  if (!obj_cache_enabled()) return zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  size_t total = size + kmalloc_header;
  int cls = kmalloc_class(total);
  unsigned char *block = cls >= 0 ? (unsigned char *)obj_cache_get(kmalloc_cache(cls)) : nullptr;
  if (!block) block = (unsigned char *)malloc(cls >= 0 ? (size_t)32 << cls : total);
  if (!block) return nullptr;
  block[0] = cls >= 0 ? (unsigned char)cls : kmalloc_no_class;
  if (zero) memset(block + kmalloc_header, 0, size);
  return block + kmalloc_header;
}

void host_heap_free(const void *p) {
  if (!p) return;
  if (!obj_cache_enabled()) {
    free(const_cast<void *>(p));
    return;
  }
  unsigned char *block = (unsigned char *)const_cast<void *>(p) - kmalloc_header;
  if (block[0] == kmalloc_no_class)
    free(block);
  else
    obj_cache_put(kmalloc_cache(block[0]), block);
}

void *kmalloc(size_t size, gfp_t flags, std::source_location loc) {
  check_gfp(flags, loc);
  if (fault_should_fail(FAULT_POINT("kmalloc"))) return nullptr;
  void *p = host_heap_alloc(size, flags & __GFP_ZERO);
  if (p) host_counter_add(HOST_COUNTER_KMALLOC, 1);
  return p;
}

void *kzalloc(size_t size, gfp_t flags, std::source_location loc) {
  return kmalloc(size, flags | __GFP_ZERO, loc);
}

void *kcalloc(size_t n, size_t size, gfp_t flags, std::source_location loc) {
  if (size != 0 && n > SIZE_MAX / size) {
    check_gfp(flags, loc);
    return nullptr;
  }
  return kmalloc(n * size, flags | __GFP_ZERO, loc);
}

void kfree(const void *p) {
  if (!p) return;
  host_counter_add(HOST_COUNTER_KMALLOC, -1);
  host_heap_free(p);
}

void *vmalloc(unsigned long size, std::source_location loc) {
  might_sleep(loc);
  if (fault_should_fail(FAULT_POINT("vmalloc"))) return nullptr;
  void *p = calloc(1, size ? size : 1);
  if (p) host_counter_add(HOST_COUNTER_VMALLOC, 1);
  return p;
}

void *vzalloc(unsigned long size, std::source_location loc) { return vmalloc(size, loc); }

void vfree(const void *p) {
  if (!p) return;
  host_counter_add(HOST_COUNTER_VMALLOC, -1);
  free(const_cast<void *>(p));
}

namespace {

void release_page(void *obj) {
  struct page *page = (struct page *)obj;
  free(page->virt);
  free(page);
}

// Freed pages, kept with their memory: page-aligned heap blocks are slow to
// carve, and their memory goes back to the system and faults in again.
struct obj_cache *page_cache() {
  static struct obj_cache *c = obj_cache_enabled() ? obj_cache_create(release_page) : nullptr;
  return c;
}

}  // namespace

struct page *alloc_pages(gfp_t flags, unsigned int order, std::source_location loc) {
  check_gfp(flags, loc);
  if (order != 0) {
    printk(KERN_WARNING "alloc_pages: order %u is not supported by the host\n", order);
    return nullptr;
  }
  if (fault_should_fail(FAULT_POINT("alloc_page"))) return nullptr;
  struct page *page = page_cache() ? (struct page *)obj_cache_get(page_cache()) : nullptr;
  if (!page) {
    page = (struct page *)malloc(sizeof(struct page));
    if (!page) return nullptr;
    page->virt = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    if (!page->virt) {
      free(page);
      return nullptr;
    }
  }
  if (flags & __GFP_ZERO) memset(page->virt, 0, PAGE_SIZE);
  page->flags = 0;
  page->private_ = 0;
  host_counter_add(HOST_COUNTER_PAGES, 1);
  return page;
}

void __free_pages(struct page *page, unsigned int order) {
  (void)order;
  if (!page) return;
  host_counter_add(HOST_COUNTER_PAGES, -1);
  if (page_cache())
    obj_cache_put(page_cache(), page);
  else
    release_page(page);
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item) {
  (void)page;
  zone_stats[item].fetch_add(1, std::memory_order_relaxed);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item) {
  (void)page;
  zone_stats[item].fetch_sub(1, std::memory_order_relaxed);
}

long global_page_state(enum zone_stat_item item) {
  long v = zone_stats[item].load(std::memory_order_relaxed);
  return v < 0 ? 0 : v;
}

long host_kmalloc_live(void) { return host_counter_read(HOST_COUNTER_KMALLOC); }
long host_vmalloc_live(void) { return host_counter_read(HOST_COUNTER_VMALLOC); }
long host_pages_live(void) { return host_counter_read(HOST_COUNTER_PAGES); }
