// The general allocator, the virtual-memory allocator and the page allocator.
//
// Allocation flags follow the kernel: flags with __GFP_WAIT (GFP_KERNEL,
// GFP_NOFS, GFP_NOIO) may sleep and are checked by might_sleep(); GFP_ATOMIC
// never sleeps and may be used anywhere. Every allocator can be made to fail
// through its fault point ("kmalloc", "vmalloc", "alloc_page"; host/faults.h).
#pragma once

#include <source_location>

#include "host/types.h"

#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_ZERO 0x8000u

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

void *kmalloc(size_t size, gfp_t flags, std::source_location loc = std::source_location::current());
void *kzalloc(size_t size, gfp_t flags, std::source_location loc = std::source_location::current());
void *kcalloc(size_t n, size_t size, gfp_t flags, std::source_location loc = std::source_location::current());
void kfree(const void *p);

// Virtually contiguous memory; may sleep.
void *vmalloc(unsigned long size, std::source_location loc = std::source_location::current());
void *vzalloc(unsigned long size, std::source_location loc = std::source_location::current());
void vfree(const void *p);

// One 4096-byte page frame. The kernel's page->private is `private_` here
// (`private` is a C++ keyword); use page_private/set_page_private.
struct page {
  unsigned long flags;
  unsigned long private_;  // the kernel's page->private
  void *virt;              // the page's kernel mapping
};

struct page *alloc_pages(gfp_t flags, unsigned int order, std::source_location loc = std::source_location::current());
// Order 0 only.
#define alloc_page(gfp) alloc_pages(gfp, 0)
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
static inline void *page_address(const struct page *page) { return page->virt; }
static inline void *kmap(struct page *page) { return page->virt; }
static inline void kunmap(struct page *) {}
static inline void *kmap_atomic(struct page *page) { return page->virt; }
static inline void kunmap_atomic(void *) {}
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

// Per-zone page statistics; the host has one zone.
enum zone_stat_item { NR_FILE_DIRTY = 0, NR_WRITEBACK, NR_VM_ZONE_STAT_ITEMS };
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
long global_page_state(enum zone_stat_item item);

// Live objects of each allocator, for leak checks in tests.
long host_kmalloc_live(void);
long host_vmalloc_live(void);
long host_pages_live(void);
