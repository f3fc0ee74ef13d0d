// The general allocator, the virtual-memory allocator and the page
// allocator, on top of the C library's heap.
#include "host/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/debug.h"
#include "host/faults.h"
#include "host/printk.h"

static std::atomic<long> kmalloc_live{0};
static std::atomic<long> vmalloc_live{0};
static std::atomic<long> pages_live{0};
static std::atomic<long> zone_stats[NR_VM_ZONE_STAT_ITEMS];

static void check_gfp(gfp_t flags, std::source_location loc) {
  if (flags & __GFP_WAIT) might_sleep(loc);
}

void *kmalloc(size_t size, gfp_t flags, std::source_location loc) {
  check_gfp(flags, loc);
  if (fault_should_fail(FAULT_POINT("kmalloc"))) return nullptr;
  // malloc's blocks are 16-byte aligned, as the kernel's kmalloc caches are
  // at least 8-byte aligned.
  void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  if (p) kmalloc_live.fetch_add(1, std::memory_order_relaxed);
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
  kmalloc_live.fetch_sub(1, std::memory_order_relaxed);
  free(const_cast<void *>(p));
}

void *vmalloc(unsigned long size, std::source_location loc) {
  might_sleep(loc);
  if (fault_should_fail(FAULT_POINT("vmalloc"))) return nullptr;
  void *p = calloc(1, size ? size : 1);
  if (p) vmalloc_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *vzalloc(unsigned long size, std::source_location loc) { return vmalloc(size, loc); }

void vfree(const void *p) {
  if (!p) return;
  vmalloc_live.fetch_sub(1, std::memory_order_relaxed);
  free(const_cast<void *>(p));
}

struct page *alloc_pages(gfp_t flags, unsigned int order, std::source_location loc) {
  check_gfp(flags, loc);
  if (order != 0) {
    printk(KERN_WARNING "alloc_pages: order %u is not supported by the host\n", order);
    return nullptr;
  }
  if (fault_should_fail(FAULT_POINT("alloc_page"))) return nullptr;
  struct page *page = (struct page *)malloc(sizeof(struct page));
  if (!page) return nullptr;
  void *data = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
  if (!data) {
    free(page);
    return nullptr;
  }
  if (flags & __GFP_ZERO) memset(data, 0, PAGE_SIZE);
  page->flags = 0;
  page->private_ = 0;
  page->virt = data;
  pages_live.fetch_add(1, std::memory_order_relaxed);
  return page;
}

void __free_pages(struct page *page, unsigned int order) {
  (void)order;
  if (!page) return;
  pages_live.fetch_sub(1, std::memory_order_relaxed);
  free(page->virt);
  free(page);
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

long host_kmalloc_live(void) { return kmalloc_live.load(std::memory_order_relaxed); }
long host_vmalloc_live(void) { return vmalloc_live.load(std::memory_order_relaxed); }
long host_pages_live(void) { return pages_live.load(std::memory_order_relaxed); }
