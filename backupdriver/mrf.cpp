// Take-over of a disk's request function.
//
// One saved_mrf per disk, linked in mrf_hash from the first set_mrf to the
// last unset_mrf. The record is linked before the take-over function is
// installed and unlinked only after the replaced function is back, so a
// request that reaches the take-over function while it is installed always
// finds the function to pass itself on to.
//
// The queue's make_request_fn is written here under the queue's lock and read
// by the block layer without it; both sides use atomic accesses.
#include "backupdriver/cow.h"
#include "backupdriver/mrf.h"

struct list_head *mrf_hash;  // MRF_HASH_BUCKETS chains, under mrf_mapping_lock
DEFINE_SPINLOCK(mrf_mapping_lock);

// What the last unset_mrf of a bucket put back on its disk's queue. A request
// that entered the take-over function just before that unset_mrf finds no
// record any more; if the queue still runs the function put back, that is
// where the request belongs. One entry per bucket, under mrf_mapping_lock; a
// later set_mrf of the disk clears it.
struct mrf_restored {
  int major;
  int minor;
  make_request_fn *mrf;  // none: nothing restored in this bucket
};
static struct mrf_restored mrf_restored_tab[MRF_HASH_BUCKETS];

static inline u32 mrf_bucket(int major, int minor) {
  u64 key = ((u64)(u32)major << 20) | (u64)(u32)minor;
  return (u32)hash_64(key, MRF_HASH_BITS);
}

static inline make_request_fn *queue_fn(struct request_queue *q) {
  return __atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE);
}

static inline void set_queue_fn(struct request_queue *q, make_request_fn *fn) {
  __atomic_store_n(&q->make_request_fn, fn, __ATOMIC_RELEASE);
}

static inline unsigned long lock_queue(struct request_queue *q) {
  unsigned long flags = 0;
  if (q->queue_lock) spin_lock_irqsave(q->queue_lock, flags);
  return flags;
}

static inline void unlock_queue(struct request_queue *q, unsigned long flags) {
  if (q->queue_lock) spin_unlock_irqrestore(q->queue_lock, flags);
}

// The whole-disk device of `bdev`: its parent unless that is missing or the
// device itself.
static inline struct block_device *whole_device(struct block_device *bdev) {
  if (bdev->bd_contains && bdev->bd_contains != bdev) return bdev->bd_contains;
  return bdev;
}

// Caller holds mrf_mapping_lock.
static struct saved_mrf *lookup_smrf(int major, int minor) {
  struct saved_mrf *smrf;
  if (!mrf_hash) return nullptr;
  list_for_each_entry(smrf, &mrf_hash[mrf_bucket(major, minor)], list) {
    if (smrf->major == major && smrf->minor == minor) return smrf;
  }
  return nullptr;
}

// Caller holds mrf_mapping_lock.
static int smrf_linked(struct saved_mrf *smrf) {
  struct saved_mrf *pos;
  if (!mrf_hash) return 0;
  list_for_each_entry(pos, &mrf_hash[mrf_bucket(smrf->major, smrf->minor)], list) {
    if (pos == smrf) return 1;
  }
  return 0;
}

int init_mrf_hash(void) {
  mrf_hash = (struct list_head *)kmalloc(sizeof(struct list_head) * MRF_HASH_BUCKETS, GFP_KERNEL);
  if (!mrf_hash) return 0;
  for (u32 i = 0; i < MRF_HASH_BUCKETS; i++) INIT_LIST_HEAD(&mrf_hash[i]);
  memset(mrf_restored_tab, 0, sizeof(mrf_restored_tab));
  return 1;
}

void free_mrf_hash(void) {
  unsigned long flags;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  struct list_head *h = mrf_hash;
  mrf_hash = nullptr;
  memset(mrf_restored_tab, 0, sizeof(mrf_restored_tab));
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  if (!h) return;
  // Records still linked here are those whose take-over could not be given
  // back (their disk went away first). Every session and change-tracking
  // session is gone by now, so nothing refers to them any more; freeing them
  // with the table keeps them from outliving the driver.
  for (unsigned int i = 0; i < MRF_HASH_BUCKETS; i++) {
    struct saved_mrf *smrf, *tmp;
    list_for_each_entry_safe(smrf, tmp, &h[i], list) {
      list_del(&smrf->list);
      kfree(smrf);
    }
  }
  kfree(h);
}

struct saved_mrf *find_smrf(struct block_device *bdev) {
  struct saved_mrf *smrf;
  unsigned long flags;

  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: get_smrf: no block device!\n", KOV_NAME);
    return nullptr;
  }
  bdev = whole_device(bdev);
  if (!bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", KOV_NAME);
    return nullptr;
  }
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  smrf = lookup_smrf(bdev->bd_disk->major, bdev->bd_disk->first_minor);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return smrf;
}

struct saved_mrf *get_smrf(struct block_device *bdev) {
  struct saved_mrf *smrf = find_smrf(bdev);

  if (smrf) {
    atomic_inc(&smrf->count);
    return smrf;
  }
  // find_smrf has said why when there is no disk to make a record for.
  if (!bdev || !whole_device(bdev)->bd_disk) return nullptr;

  smrf = (struct saved_mrf *)kzalloc(sizeof(struct saved_mrf), GFP_KERNEL);
  if (!smrf) {
    printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n", KOV_NAME,
           (unsigned long)sizeof(struct saved_mrf));
    return nullptr;
  }
  struct gendisk *disk = whole_device(bdev)->bd_disk;
  atomic_set(&smrf->users, 0);
  atomic_set(&smrf->mapped, 0);
  smrf->major = disk->major;
  smrf->minor = disk->first_minor;
  atomic_set(&smrf->count, 1);
  INIT_LIST_HEAD(&smrf->list);
  return smrf;
}

void grab_smrf(struct saved_mrf *smrf) { atomic_inc(&smrf->count); }

void put_smrf(struct saved_mrf *smrf) {
  unsigned long flags;
  int linked;

  if (!smrf) return;
  if (atomic_dec_return(&smrf->count) != 0) return;

  if (atomic_read(&smrf->users) > 0) {
    printk(KERN_ERR "%s: ERROR: Freeing of smrf while users, will not allow!\n", KOV_NAME);
    return;
  }
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  linked = smrf_linked(smrf);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  if (atomic_read(&smrf->mapped) > 0 || linked) {
    printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n", KOV_NAME);
    return;
  }
  kfree(smrf);
}

void inc_mapped(struct saved_mrf *smrf) {
  if (smrf) atomic_inc(&smrf->mapped);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF) {
  struct request_queue *q;
  struct gendisk *disk;
  unsigned long flags;

  if (!smrf) {
    printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", KOV_NAME);
    return 1;
  }
  if (!newMRF) {
    printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", KOV_NAME);
    return 1;
  }
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n", KOV_NAME);
    return 1;
  }
  if (bdev->bd_contains && bdev->bd_contains != bdev) {
    printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n", KOV_NAME);
    bdev = bdev->bd_contains;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", KOV_NAME);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", KOV_NAME);
    return 1;
  }
  if (disk->major != smrf->major || disk->first_minor != smrf->minor) {
    printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
           KOV_NAME, (unsigned long long)disk->major, (unsigned long long)disk->first_minor, smrf->major,
           smrf->minor);
  }

  // Linked first: a request that reaches newMRF must find the saved function.
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (mrf_hash && !smrf_linked(smrf)) {
    u32 b = mrf_bucket(smrf->major, smrf->minor);
    list_add(&smrf->list, &mrf_hash[b]);
    if (mrf_restored_tab[b].major == smrf->major && mrf_restored_tab[b].minor == smrf->minor)
      mrf_restored_tab[b].mrf = nullptr;
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);

  flags = lock_queue(q);
  if (queue_fn(q) == newMRF) {
    printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", KOV_NAME);
  } else {
    if (atomic_read(&smrf->mapped) > 0) {
      if (smrf->omrf != newMRF) printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", KOV_NAME);
      printk(KERN_INFO "%s: INFO: Restarting mapping.\n", KOV_NAME);
    } else {
      printk(KERN_INFO "%s: INFO: Starting mapping.\n", KOV_NAME);
    }
    smrf->mrf = queue_fn(q);
    set_queue_fn(q, newMRF);
    smrf->omrf = newMRF;
  }
  unlock_queue(q, flags);
  atomic_inc(&smrf->mapped);
  return 0;
}

int unset_mrf(struct saved_mrf *smrf) {
  struct block_device *bdev;
  struct request_queue *q;
  struct gendisk *disk;
  unsigned long flags;
  make_request_fn *restored = nullptr;

  if (!smrf) return 1;
  if (atomic_dec_return(&smrf->mapped) > 0) return 0;

  printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", KOV_NAME, smrf->major, smrf->minor);

  bdev = bdget(MKDEV(smrf->major, smrf->minor));
  if (!bdev) {
    printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n", KOV_NAME, smrf->major, smrf->minor);
    return 0;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", KOV_NAME, smrf->major, smrf->minor);
    bdput(bdev);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n", KOV_NAME, smrf->major, smrf->minor);
    bdput(bdev);
    return 1;
  }

  flags = lock_queue(q);
  if (queue_fn(q) == smrf->omrf) {
    set_queue_fn(q, smrf->mrf);
    restored = smrf->mrf;
  } else {
    printk(KERN_INFO "%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n", KOV_NAME,
           smrf->major, smrf->minor);
  }
  unlock_queue(q, flags);

  u64 first = (u64)disk->first_minor;
  u64 last = first + (u64)disk->minors - 1;
  printk(KERN_INFO "%s: INFO: Flusing devices (%llu,%llu)->(%llu)\n", KOV_NAME, (unsigned long long)disk->major,
         (unsigned long long)first, (unsigned long long)last);
  for (u64 m = first; m <= last; m++) {
    struct block_device *part = bdget(MKDEV(disk->major, m));
    if (!part) continue;
    fsync_bdev(part);
    bdput(part);
  }

  // Unlinked after the replaced function is back (and with that function
  // remembered in the same critical section), so a request still inside the
  // take-over function either finds the record or finds where to go.
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (smrf_linked(smrf)) {
    list_del_init(&smrf->list);
    if (restored) {
      u32 b = mrf_bucket(smrf->major, smrf->minor);
      mrf_restored_tab[b].major = smrf->major;
      mrf_restored_tab[b].minor = smrf->minor;
      mrf_restored_tab[b].mrf = restored;
    }
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);

  bdput(bdev);
  return 0;
}

// Looks the saved function of bdev's disk up; with `restored_ok`, a disk whose
// take-over has just been undone yields the function that was put back, as
// long as its queue still runs it and it is not `self`.
static make_request_fn *lookup_mrf_fn(struct block_device *bdev, make_request_fn *self, bool restored_ok) {
  make_request_fn *fn = nullptr, *candidate = nullptr;
  struct saved_mrf *smrf;
  unsigned long flags;

  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Get make request function for null block device!\n", KOV_NAME);
    return nullptr;
  }
  bdev = whole_device(bdev);
  struct gendisk *disk = bdev->bd_disk;
  if (disk) {
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    smrf = lookup_smrf(disk->major, disk->first_minor);
    if (smrf) {
      fn = smrf->mrf;
    } else if (restored_ok && mrf_hash) {
      struct mrf_restored *r = &mrf_restored_tab[mrf_bucket(disk->major, disk->first_minor)];
      if (r->mrf && r->major == disk->major && r->minor == disk->first_minor) candidate = r->mrf;
    }
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  }
  if (fn) return fn;

  if (candidate && candidate != self && disk->queue) {
    struct request_queue *q = disk->queue;
    flags = lock_queue(q);
    if (queue_fn(q) == candidate) fn = candidate;
    unlock_queue(q, flags);
    if (fn) return fn;
  }

  printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", KOV_NAME, MAJOR(bdev->bd_dev),
         MINOR(bdev->bd_dev));
  return nullptr;
}

make_request_fn *get_mrf_fn(struct block_device *bdev) { return lookup_mrf_fn(bdev, nullptr, false); }

make_request_fn *get_mrf_fn_or_restored(struct block_device *bdev, make_request_fn *self) {
  return lookup_mrf_fn(bdev, self, true);
}

void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio) { savedMRF(q, bio); }
