// Replica block devices "kov%d": the replica table, creation and destruction
// of the replica disks, their open/release/ioctl operations, the per-process
// record of who has a replica open, and the shutdown check of a stop.
#include "backupdriver/clone.h"

#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#define CLONE_NAME "clone"

// Slot i holds the replica with minor i. Written with rw_mutex held for
// writing; read under it for reading, or without it by get_blkdev_replica
// (hence the atomic accesses).
struct blkdev_replica *replicas[CLONE_SLOTS];
atomic_t clone_count = ATOMIC_INIT(0);  // non-empty slots
DECLARE_RWSEM(rw_mutex);
// Makes the snapshot path's lookup of a slot and its references one step
// against destroy_replica emptying the slot. irqsave; only users_lock nests
// inside it.
static DEFINE_SPINLOCK(replica_lock);

struct device_users *device_users_head;        // newest first; under device_users_lock
atomic_t device_users_count = ATOMIC_INIT(0);  // opens minus closes recorded below
DEFINE_SPINLOCK(device_users_lock);            // irqsave; innermost

const struct block_device_operations clone_bd_op = {
    clone_open_blkdev,
    clone_close_blkdev_void,
    clone_ioctl,
    THIS_MODULE,
};

static inline bool slot_in_range(int slot) { return slot >= 1 && slot < CLONE_SLOTS; }

static inline struct blkdev_replica *slot_load(int slot) {
  return __atomic_load_n(&replicas[slot], __ATOMIC_ACQUIRE);
}

static inline void slot_store(int slot, struct blkdev_replica *r) {
  __atomic_store_n(&replicas[slot], r, __ATOMIC_RELEASE);
}

struct blkdev_replica *get_blkdev_replica(int slot) {
  if (!slot_in_range(slot)) return nullptr;
  return slot_load(slot);
}

struct blkdev_replica *get_replica_session(int slot) {
  struct blkdev_replica *r;
  unsigned long flags;

  if (!slot_in_range(slot)) return nullptr;
  spin_lock_irqsave(&replica_lock, flags);
  r = slot_load(slot);
  if (r && r->cs) {
    atomic_inc(&r->refs);
    inc_users(r->cs);
  } else {
    r = nullptr;
  }
  spin_unlock_irqrestore(&replica_lock, flags);
  return r;
}

static void put_replica(struct blkdev_replica *r) {
  if (!atomic_dec_and_test(&r->refs)) return;
  if (r->bdev) bdput(r->bdev);
  r->bdev = nullptr;
  kfree(r);
}

void put_replica_session(struct blkdev_replica *r) {
  if (!r) return;
  // The session outlives the replica: its stop empties the slot first and
  // then waits for this users reference.
  dec_users(r->cs);
  put_replica(r);
}

int next_replica(void) {
  for (int slot = 1; slot < CLONE_SLOTS; slot++)
    if (!slot_load(slot)) return slot;
  return -1;
}

// Builds the replica record with its own origin reference, disk and queue,
// and puts it in the lowest free slot. Caller holds rw_mutex for writing.
// Returns the slot, -ENOMEM, or -1 when every slot is taken.
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs) {
  (void)q;
  int slot = next_replica();
  if (slot < 1) {
    printk(KERN_ERR "%s: ERROR: no free replica slot for device (%d,%d).\n", KOV_NAME, MAJOR(dev),
           MINOR(dev));
    return -1;
  }
  struct blkdev_replica *r = (struct blkdev_replica *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return -ENOMEM;
  r->bdev = bdget(dev);
  if (r->bdev) r->disk = alloc_disk(1);
  if (r->disk) r->q = blk_alloc_queue(GFP_KERNEL);
  if (!r->q) {
    if (r->disk) put_disk(r->disk);
    if (r->bdev) bdput(r->bdev);
    kfree(r);
    return -ENOMEM;
  }
  if (!r->q->queue_lock) {
    spin_lock_init(&r->q->__queue_lock);
    r->q->queue_lock = &r->q->__queue_lock;
  }
  r->q->queuedata = r;
  r->disk->private_data = r;
  r->dev = dev;
  r->cs = cs;
  r->nr_sects = cs ? cs->part.nr_sects : 0;
  mutex_init(&r->open_mutex);
  atomic_set(&r->users, 0);
  atomic_set(&r->users_qel, 0);
  atomic_set(&r->sd, 0);
  atomic_set(&r->refs, 1);
  atomic_inc(&clone_count);
  slot_store(slot, r);
  return slot;
}

// Creates the replica of session `cs` on origin `dev` with `fn` as the
// request function of its queue and makes its disk "kov<slot>" visible.
// Returns the slot, or -ENOMEM / -1 with nothing left behind: no replica, no
// origin reference, and no registered major when no replica exists.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *fn) {
  struct block_device *bdev = nullptr;
  struct blkdev_replica *r;
  int slot;
  int ret = -1;

  down_write(&rw_mutex);
  if (atomic_read(&clone_count) == 0) {
    for (int i = 0; i < CLONE_SLOTS; i++) slot_store(i, nullptr);
    if (register_blkdev(CLONE_MAJOR, CLONE_NAME) < 0) {
      printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", KOV_NAME);
      up_write(&rw_mutex);
      return -1;
    }
  }

  bdev = bdget(dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", KOV_NAME, MAJOR(dev), MINOR(dev));
    goto fail;
  }
  if (!bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", KOV_NAME, MAJOR(dev),
           MINOR(dev));
    goto fail;
  }
  if (!bdev_get_queue(bdev)) {
    printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", KOV_NAME, MAJOR(dev), MINOR(dev));
    goto fail;
  }

  slot = new_replica(dev, bdev_get_queue(bdev), cs);
  if (slot < 1) {
    printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", KOV_NAME, MAJOR(dev),
           MINOR(dev));
    ret = slot;
    goto fail;
  }
  r = slot_load(slot);

  // One page per request: the snapshot path serves each request from one
  // chunk and splits only a single page at a chunk boundary.
  blk_queue_make_request(r->q, fn);
  blk_set_default_limits(&r->q->limits);
  blk_queue_max_segment_size(r->q, PAGE_SIZE);
  blk_queue_max_hw_sectors(r->q, PAGE_SIZE >> 9);
  blk_queue_max_segments(r->q, 1);
  // Every page of a preserved chunk is read by the chunk's I/O thread, and
  // chunks are spread over the session's threads: a sequential reader keeps
  // them all busy ahead of it only if its read-ahead spans many chunks.
  r->q->backing_dev_info.ra_pages = CLONE_READ_AHEAD_KB * 1024 / PAGE_SIZE;

  r->disk->major = CLONE_MAJOR;
  r->disk->first_minor = slot;
  r->disk->minors = 1;
  r->disk->fops = &clone_bd_op;
  r->disk->queue = r->q;
  set_capacity(r->disk, r->nr_sects);
  snprintf(r->disk->disk_name, DISK_NAME_LEN, "%s%d", KOV_NAME, slot);
  add_disk(r->disk);

  bdput(bdev);
  up_write(&rw_mutex);
  return slot;

fail:
  if (bdev) bdput(bdev);
  if (atomic_read(&clone_count) == 0) unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
  up_write(&rw_mutex);
  return ret;
}

// Caller holds rw_mutex for writing.
void destroy_replica(int slot) {
  if (!slot_in_range(slot)) return;
  struct blkdev_replica *r = slot_load(slot);
  unsigned long flags;
  if (!r) return;
  // From here on no request finds the replica; the ones that found it hold
  // references of their own.
  spin_lock_irqsave(&replica_lock, flags);
  slot_store(slot, nullptr);
  spin_unlock_irqrestore(&replica_lock, flags);
  // The queue cleanup waits for the requests inside the request function.
  if (r->disk) {
    del_gendisk(r->disk);
    blk_cleanup_queue(r->q);
    put_disk(r->disk);
    r->disk = nullptr;
  } else {
    blk_cleanup_queue(r->q);
  }
  r->q = nullptr;
  put_replica(r);
  if (atomic_dec_return(&clone_count) == 0) unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

int blkdev_unclone(int slot) {
  down_write(&rw_mutex);
  destroy_replica(slot);
  up_write(&rw_mutex);
  return 0;
}

// The shutdown check of a stop. Callers hold workLock, which keeps the
// replica from being destroyed meanwhile; open_mutex keeps new opens out
// while the users are counted and the disk is removed. Opens by the agent
// never block a shutdown.
int blkdev_shutdown(int slot) {
  if (!slot_in_range(slot)) return 0;
  struct blkdev_replica *r = slot_load(slot);
  if (!r) return 0;

  mutex_lock(&r->open_mutex);
  int sd = atomic_inc_return(&r->sd);
  int users = atomic_read(&r->users);
  int users_qel = atomic_read(&r->users_qel);
  if (users > 0) {
    printk(KERN_INFO "%s: INFO: Shutdown request %d on kov%d with %d users and %d qel users.\n", KOV_NAME, sd,
           slot, users, users_qel);
    mutex_unlock(&r->open_mutex);
    kprint_device_users(r->dev);
    return -EBUSY;
  }
  sync_blockdev(r->bdev);
  if (r->disk) {
    del_gendisk(r->disk);
    put_disk(r->disk);
    r->disk = nullptr;
  }
  mutex_unlock(&r->open_mutex);
  return 0;
}

int clone_open_blkdev(struct block_device *bdev, fmode_t mode) {
  (void)mode;
  int ret = 0;
  down_read(&rw_mutex);
  dev_t dev = bdev ? bdev->bd_dev : 0;
  int minor = (int)MINOR(dev);
  struct blkdev_replica *r = nullptr;
  if (dev && MAJOR(dev) == CLONE_MAJOR && slot_in_range(minor)) r = slot_load(minor);
  if (!r) {
    printk(KERN_INFO "%s: INFO: Open without clone!\n", KOV_NAME);
    ret = -ENODEV;
    goto out;
  }
  if (!bdev->bd_disk || bdev->bd_disk->private_data != r) {
    printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", KOV_NAME);
    ret = -1;
    goto out;
  }
  ret = mutex_lock_interruptible(&r->open_mutex);
  if (ret) goto out;
  // A replica that has passed its shutdown check is about to be destroyed:
  // an open counted now would outlive its queue.
  if (!r->disk) {
    mutex_unlock(&r->open_mutex);
    printk(KERN_INFO "%s: INFO: Open without clone!\n", KOV_NAME);
    ret = -ENODEV;
    goto out;
  }
  // The side is decided here, once: the close counts the open off the
  // same side whatever its task is called by then.
  ret = inc_device_users(r, is_qel_process());
  mutex_unlock(&r->open_mutex);
out:
  up_read(&rw_mutex);
  return ret;
}

void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode) {
  (void)mode;
  down_read(&rw_mutex);
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: close without disk!\n", KOV_NAME);
    goto out;
  }
  {
    // The replica this disk was opened on. The open's device_users entry
    // holds a reference on it, so it is there even when the stop has
    // already emptied its slot (a close after the stop is normal for the
    // agent), and a newer replica in the slot is left alone.
    struct blkdev_replica *r = (struct blkdev_replica *)disk->private_data;
    if (!r) {
      printk(KERN_ERR "%s: ERROR: Close without clone!\n", KOV_NAME);
      goto out;
    }
    dec_device_users(r);
  }
out:
  up_read(&rw_mutex);
}

int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg) {
  (void)bdev;
  (void)mode;
  (void)cmd;
  (void)arg;
  return 0;
}

// Entries are per (replica, process, side): a process is its thread group,
// so an open made on one thread and closed on another, or released at the
// process's exit, finds its entry.
int inc_device_users(struct blkdev_replica *r, int qel) {
  pid_t pid = current->pid;
  pid_t tgid = current->tgid;
  const char *comm = current->comm;
  printk(KERN_INFO "%s: INFO: inc_device_user: %d,%d,%s\n", KOV_NAME, MINOR(r->dev), pid, comm);
  struct device_users *du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
  if (!du) {
    printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", KOV_NAME, MINOR(r->dev),
           pid, comm);
    return -ENOMEM;
  }

  unsigned long flags;
  spin_lock_irqsave(&device_users_lock, flags);
  struct device_users *e;
  for (e = device_users_head; e; e = e->next)
    if (e->replica == r && e->pid == tgid && e->qel == qel) break;
  if (e) {
    e->count++;
  } else {
    du->dev = r->dev;
    du->pid = tgid;
    strncpy(du->comm, comm, sizeof(du->comm) - 1);
    du->count = 1;
    du->replica = r;
    du->qel = qel;
    atomic_inc(&r->refs);
    du->next = device_users_head;
    device_users_head = du;
    du = nullptr;
  }
  atomic_inc(&device_users_count);
  spin_unlock_irqrestore(&device_users_lock, flags);
  atomic_inc(qel ? &r->users_qel : &r->users);
  kfree(du);
  return 0;
}

// The release does not say which open of the replica ends. The closing
// process's own entry is taken; a close from another process (a descriptor
// that outlived its opener, say through a child) takes any entry of the
// replica. Either way an agent entry goes first: while the one that ends
// is not known, the other opens stay counted as long as possible, so a
// stop is refused rather than let through. Every close ends one counted
// open of this replica, so its counts come right once all are closed.
void dec_device_users(struct blkdev_replica *r) {
  pid_t tgid = current->tgid;
  printk(KERN_INFO "%s: INFO: dec_device_user: %d,%d,%s\n", KOV_NAME, MINOR(r->dev), current->pid,
         current->comm);

  struct device_users *gone = nullptr, **best = nullptr;
  int best_rank = -1, qel = -1;
  unsigned long flags;
  spin_lock_irqsave(&device_users_lock, flags);
  for (struct device_users **link = &device_users_head; *link; link = &(*link)->next) {
    struct device_users *e = *link;
    if (e->replica != r) continue;
    int rank = (e->pid == tgid ? 2 : 0) + (e->qel ? 1 : 0);
    if (rank > best_rank) {
      best_rank = rank;
      best = link;
    }
  }
  if (best) {
    struct device_users *e = *best;
    qel = e->qel;
    atomic_dec(&device_users_count);
    if (--e->count == 0) {
      *best = e->next;
      gone = e;
    }
  }
  spin_unlock_irqrestore(&device_users_lock, flags);
  if (qel < 0) return;  // every counted open has its entry; nothing to count off
  atomic_dec(qel ? &r->users_qel : &r->users);
  if (gone) {
    kfree(gone);
    put_replica(r);  // may free r
  }
}

void free_device_users(void) {
  struct device_users *list;
  unsigned long flags;
  spin_lock_irqsave(&device_users_lock, flags);
  list = device_users_head;
  device_users_head = nullptr;
  atomic_set(&device_users_count, 0);
  spin_unlock_irqrestore(&device_users_lock, flags);
  while (list) {
    struct device_users *e = list;
    list = e->next;
    put_replica(e->replica);
    kfree(e);
  }
}

// Prints every entry of the list (of all devices, oldest first). The entries
// are copied under the lock and printed after it is released.
void kprint_device_users(dev_t dev) {
  (void)dev;
  // The count is read before the lock: it only sizes the copy.
  int n = atomic_read(&device_users_count);
  if (n <= 0) return;
  struct device_users *copy = (struct device_users *)kcalloc((size_t)n, sizeof(*copy), GFP_KERNEL);
  if (!copy) {
    printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", KOV_NAME);
    return;
  }
  int copied = 0;
  unsigned long flags;
  spin_lock_irqsave(&device_users_lock, flags);
  for (struct device_users *e = device_users_head; e && copied < n; e = e->next) copy[copied++] = *e;
  spin_unlock_irqrestore(&device_users_lock, flags);

  // One line per (origin device, process), at its oldest entry: the entries
  // of one process on several replicas of a device, or on both sides, are
  // summed into it.
  for (int i = copied - 1; i >= 0; i--) {
    for (int j = copied - 1; j > i; j--) {
      if (copy[j].replica && copy[j].dev == copy[i].dev && copy[j].pid == copy[i].pid) {
        copy[j].count += copy[i].count;
        copy[i].replica = nullptr;
        break;
      }
    }
  }
  for (int i = copied - 1; i >= 0; i--)
    if (copy[i].replica)
      printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", KOV_NAME, MINOR(copy[i].dev), copy[i].pid,
             copy[i].comm, (unsigned long long)copy[i].count);
  kfree(copy);
}
