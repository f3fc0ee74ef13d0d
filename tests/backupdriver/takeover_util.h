// The request function of the fixture's disk and the take-over's own steps,
// for the tests of the take-over.
#pragma once

#include "backupdriver/cow.h"
#include "host/disk.h"

inline struct request_queue *sda_queue(host_disk *d) { return host_disk_gendisk(d)->queue; }

inline make_request_fn *queue_fn(struct request_queue *q) {
  return __atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE);
}

// Puts `fn` on the queue the way another module would.
inline void install(struct request_queue *q, make_request_fn *fn) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  __atomic_store_n(&q->make_request_fn, fn, __ATOMIC_RELEASE);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

// set_mrf and unset_mrf under workLock, as the session paths call them.
inline int set_mrf_locked(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *fn) {
  down(&workLock);
  int rc = set_mrf(smrf, bdev, fn);
  up(&workLock);
  return rc;
}
inline int unset_mrf_locked(struct saved_mrf *smrf) {
  down(&workLock);
  int rc = unset_mrf(smrf);
  up(&workLock);
  return rc;
}
