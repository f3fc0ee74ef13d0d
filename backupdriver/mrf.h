// Take-over of a disk's request function: one saved_mrf per disk remembers
// the function that the driver's own replaced, counts the holds on the
// take-over and the references to the record, and is found again for every
// request of the disk through the mapping hash.
#pragma once

#include "host/kernel.h"

#define MRF_HASH_BITS 12
#define MRF_HASH_BUCKETS (1U << MRF_HASH_BITS)

struct saved_mrf {
  atomic_t users;   // put_smrf refuses to free while above 0
  atomic_t mapped;  // holds on the take-over
  atomic_t count;   // references (sessions and change-tracking sessions)
  int major;        // disk major
  int minor;        // disk first minor
  make_request_fn *mrf;   // the replaced function: requests go on to it
  make_request_fn *omrf;  // the function the take-over installed
  struct list_head list;  // chain in mrf_hash, under mrf_mapping_lock
};

extern struct list_head *mrf_hash;  // MRF_HASH_BUCKETS chains
extern spinlock_t mrf_mapping_lock;  // guards every chain of mrf_hash

int init_mrf_hash(void);
void free_mrf_hash(void);
struct saved_mrf *find_smrf(struct block_device *bdev);
struct saved_mrf *get_smrf(struct block_device *bdev);
void grab_smrf(struct saved_mrf *smrf);
void put_smrf(struct saved_mrf *smrf);
void inc_mapped(struct saved_mrf *smrf);
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);
int unset_mrf(struct saved_mrf *smrf);
make_request_fn *get_mrf_fn(struct block_device *bdev);
// As get_mrf_fn, for the take-over function `self` itself: when the disk has
// no record because its take-over has ended, the function that was beneath
// ours is returned (the one unset_mrf put back, or, when another module's
// function stacked above ours was left in place, the one ours passed requests
// on to), so a request that entered `self` just before the take-over ended,
// or that the stacked function still sends to `self`, reaches the disk.
// Never returns `self`. Otherwise logs as get_mrf_fn does and returns none.
make_request_fn *get_mrf_fn_or_restored(struct block_device *bdev, make_request_fn *self);
void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);
