// Fault injection for tests.
//
// Every service of the host that can fail consults a named fault point on
// each call. A point counts its calls and can be armed to fail its Nth call
// from the moment of arming (nth = 1 fails the next call), or every call from
// the Nth on. Unarmed points cost one relaxed atomic increment.
//
// Point names:
//   "kmalloc", "vmalloc", "alloc_page", "mempool_create", "bio_alloc",
//   "kthread_create", "register_chrdev", "register_blkdev", "alloc_disk",
//   "blk_alloc_queue", "copy_from_user", "copy_to_user", "fget", "bdget",
//   "freeze_bdev", "vfs_statfs",
//   "kmem_cache_create:<cache name>", "kmem_cache_alloc:<cache name>",
//   "file_read", "file_write": `value` set: a negative value is returned as
//     the error (e.g. -28), a positive value is a short count in bytes.
//     Without a value they fail with -EIO.
#pragma once

#include "host/types.h"

struct fault_point;

// Arms `point`: the nth call from now fails; with `and_after` every call from
// the nth on fails. `value` is the point's failure value where it has one.
void fault_inject(const char *point, unsigned long nth, bool and_after = false, long value = 0);
void fault_clear(const char *point);
void fault_clear_all(void);
// Calls made through the point since the process started (or since
// fault_reset_counts).
unsigned long fault_calls(const char *point);
void fault_reset_counts(void);

// Used by the services: returns true when this call must fail. `value`
// receives the failure value armed with the rule (0 when none).
bool fault_should_fail(struct fault_point *fp, long *value = nullptr);
// Finds or creates the point of that name; the result lives for the process.
struct fault_point *fault_point_get(const char *name);

// Convenience for one-off points in the services: caches the lookup.
#define FAULT_POINT(name)                                             \
  ({                                                                  \
    static struct fault_point *__fp = fault_point_get(name);          \
    __fp;                                                             \
  })
