// Host-internal: counts that many threads change on hot paths and that are
// read rarely (the allocators' live-object counts for leak checks).
//
// One shared atomic would be a cache line that every allocating and every
// freeing thread pulls over in turn; here each thread adds to a slot of its
// own, and a read sums the slots of the living threads with what ended
// threads left, as the kernel's per-processor counters do. A read is exact
// for the changes that happened before it.
#pragma once

enum host_counter_id {
  HOST_COUNTER_KMALLOC,
  HOST_COUNTER_VMALLOC,
  HOST_COUNTER_PAGES,
  HOST_COUNTER_BIOS,
  HOST_NR_COUNTERS
};

void host_counter_add(enum host_counter_id id, long delta);
long host_counter_read(enum host_counter_id id);
