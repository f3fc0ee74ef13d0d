// Take-over of a disk's request function.
//
// One saved_mrf per disk, linked in mrf_hash from the first set_mrf to the
// last unset_mrf. The record is linked before the take-over function is
// installed and unlinked only after the replaced function is back, so a
// request that reaches the take-over function while it is installed always
// finds the function to pass itself on to.
//
// The queue's make_request_fn is written here under the queue's lock and read
// by the block layer without it; both sides use atomic accesses. So is a
// record's `mrf`: it is written under the queue's lock (or before the record
// is linked) and read by the request paths under mrf_mapping_lock.
#include "backupdriver/cow.h"
#include "backupdriver/mrf.h"

struct list_head *mrf_hash;  // MRF_HASH_BUCKETS chains, under mrf_mapping_lock
DEFINE_SPINLOCK(mrf_mapping_lock);

// Where a disk's requests go beneath the driver's function once its record
// is gone. A request that entered the take-over function just before the
// last unset_mrf finds no record any more, and so does every request that
// still reaches the take-over function because another module's function,
// stacked above ours after the take-over, was left in place ("Not
// resetting"): both belong to the function the take-over had replaced,
// never to the queue's present function, which in the second case would call
// ours again. A later take-over of the disk starts from what is kept here.
//
// One entry per disk, kept from its first unset_mrf until the next load (the
// unload command leaves the module loaded, and a stacked function may still
// call ours after it), found by probing forward from the disk's bucket.
// Under mrf_mapping_lock.
struct mrf_retired {
  int used;
  int major;
  int minor;
  struct request_queue *queue;  // the disk's queue then: an entry of a queue that is gone is stale
  make_request_fn *mrf;         // the function beneath ours
  int stacked;                  // 1: ours was left in place under another module's function
};
static struct mrf_retired mrf_retired_tab[MRF_HASH_BUCKETS];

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

// The kept entry of a disk, or with `create` a free slot for it (none when
// the table is full). Caller holds mrf_mapping_lock.
static struct mrf_retired *retired_slot(int major, int minor, bool create) {
  u32 b = mrf_bucket(major, minor);
  for (u32 i = 0; i < MRF_HASH_BUCKETS; i++) {
    struct mrf_retired *r = &mrf_retired_tab[(b + i) & (MRF_HASH_BUCKETS - 1)];
    if (!r->used) return create ? r : nullptr;
    if (r->major == major && r->minor == minor) return r;
  }
  return nullptr;
}

// The function beneath ours for the disk of queue `q`, and whether ours was
// left stacked under another one; none when nothing is kept for the disk.
// Caller holds mrf_mapping_lock.
static make_request_fn *retired_mrf(int major, int minor, struct request_queue *q, int *stacked) {
  struct mrf_retired *r = retired_slot(major, minor, false);
  if (!r || r->queue != q) return nullptr;
  if (stacked) *stacked = r->stacked;
  return r->mrf;
}

static inline make_request_fn *saved_fn(struct saved_mrf *smrf) {
  return __atomic_load_n(&smrf->mrf, __ATOMIC_ACQUIRE);
}

static inline void set_saved_fn(struct saved_mrf *smrf, make_request_fn *fn) {
  __atomic_store_n(&smrf->mrf, fn, __ATOMIC_RELEASE);
}

int init_mrf_hash(void) {
  mrf_hash = (struct list_head *)kmalloc(sizeof(struct list_head) * MRF_HASH_BUCKETS, GFP_KERNEL);
  if (!mrf_hash) return 0;
  for (u32 i = 0; i < MRF_HASH_BUCKETS; i++) INIT_LIST_HEAD(&mrf_hash[i]);
  unsigned long flags;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  memset(mrf_retired_tab, 0, sizeof(mrf_retired_tab));
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return 1;
}

void free_mrf_hash(void) {
  unsigned long flags;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  struct list_head *h = mrf_hash;
  mrf_hash = nullptr;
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

  // Linked first, and only with the function that requests are to go on to
  // already in it: a request that reaches newMRF, or one still inside it from
  // the disk's previous take-over, finds the record and passes itself on.
  // That function is what the queue runs now, unless the driver's own
  // function is still in the queue's chain from a take-over whose record is
  // gone: it is then the one kept beneath ours, and with ours stacked under
  // another module's function the queue is left alone (installing ours on
  // top would make it call itself through the other one).
  bool keep_queue = false;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (mrf_hash && !smrf_linked(smrf)) {
    make_request_fn *cur = queue_fn(q);
    make_request_fn *below = cur;
    int stacked = 0;
    make_request_fn *kept = retired_mrf(disk->major, disk->first_minor, q, &stacked);
    if (cur == newMRF) {
      below = kept;
    } else if (kept && stacked && cur != kept) {
      below = kept;
      keep_queue = true;
    }
    if (below) set_saved_fn(smrf, below);
    list_add(&smrf->list, &mrf_hash[mrf_bucket(smrf->major, smrf->minor)]);
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);

  flags = lock_queue(q);
  make_request_fn *cur = queue_fn(q);
  if (cur == newMRF || (keep_queue && cur != saved_fn(smrf))) {
    printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", KOV_NAME);
    // A record that never installed anything still owns the function it
    // finds in place, so that its last unset_mrf puts the one beneath back.
    if (!smrf->omrf) smrf->omrf = newMRF;
  } else {
    if (atomic_read(&smrf->mapped) > 0) {
      if (smrf->omrf != newMRF) printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", KOV_NAME);
      printk(KERN_INFO "%s: INFO: Restarting mapping.\n", KOV_NAME);
    } else {
      printk(KERN_INFO "%s: INFO: Starting mapping.\n", KOV_NAME);
    }
    set_saved_fn(smrf, cur);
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
  int restored = 0;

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
    set_queue_fn(q, saved_fn(smrf));
    restored = 1;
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

  // Unlinked after the replaced function is back, and in the same critical
  // section the function beneath ours is kept for the disk: a request still
  // inside the take-over function, or sent to it by a function stacked above
  // ours that stays in place, either finds the record or finds where to go.
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (smrf_linked(smrf)) {
    list_del_init(&smrf->list);
    make_request_fn *below = saved_fn(smrf);
    struct mrf_retired *r = below ? retired_slot(smrf->major, smrf->minor, true) : nullptr;
    if (r) {
      r->used = 1;
      r->major = smrf->major;
      r->minor = smrf->minor;
      r->queue = q;
      r->mrf = below;
      r->stacked = !restored;
    }
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);

  bdput(bdev);
  return 0;
}

// Looks the saved function of bdev's disk up; with `retired_ok`, a disk whose
// take-over has ended yields the function that was beneath ours, unless that
// is `self`.
static make_request_fn *lookup_mrf_fn(struct block_device *bdev, make_request_fn *self, bool retired_ok) {
  make_request_fn *fn = nullptr;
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
    if (smrf)
      fn = saved_fn(smrf);
    else if (retired_ok)
      fn = retired_mrf(disk->major, disk->first_minor, disk->queue, nullptr);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  }
  if (fn && fn != self) return fn;

  printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", KOV_NAME, MAJOR(bdev->bd_dev),
         MINOR(bdev->bd_dev));
  return nullptr;
}

make_request_fn *get_mrf_fn(struct block_device *bdev) { return lookup_mrf_fn(bdev, nullptr, false); }

make_request_fn *get_mrf_fn_or_restored(struct block_device *bdev, make_request_fn *self) {
  return lookup_mrf_fn(bdev, self, true);
}

void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio) { savedMRF(q, bio); }
