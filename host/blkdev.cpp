// Block devices, disks, block majors and request queues.
//
// The registry maps every device number of an added disk to its
// block_device and every node name ("/dev/sda1") to its number. A
// block_device lives while its disk is added or while bdget references to it
// remain; a partition's block_device holds one reference on its disk's
// whole-disk block_device, so bd_contains stays valid as long as the
// partition's does. A gendisk lives until put_disk and the last blkdev_put of
// an open made through it, so a release call always gets a live disk.
#include "host/blkdev.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/debug.h"
#include "host/faults.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/wait.h"

namespace {

struct bdev_entry {
  struct block_device bdev;             // first member: entry and bdev share an address
  int refs = 0;                         // bdget references; reg_lock
  bool registered = false;              // reachable through the registry; reg_lock
  bdev_entry *whole = nullptr;          // a partition's hold on its whole disk
  struct hd_struct part = {};           // a partition's record; the disk's after deletion
  struct gendisk *open_disk = nullptr;  // the disk opened through it; reg_lock
};

// A queue's life: the owner's reference (dropped by blk_cleanup_queue) and
// one per gendisk added with it (dropped when that gendisk is freed), so a
// submitter that reached the queue through an open device never finds it
// freed. `usage` counts the make_request_fn calls in progress.
struct queue_priv {
  std::atomic<int> refs{1};
  std::atomic<long> usage{0};
  std::atomic<bool> dying{false};
  wait_queue_head_t drained;  // blk_cleanup_queue waits here for usage 0
};

queue_priv *qpriv_of(struct request_queue *q) { return (queue_priv *)q->host_private; }

void queue_put(struct request_queue *q) {
  queue_priv *p = qpriv_of(q);
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete p;
  free(q);
}

struct disk_priv {
  int refs = 1;  // put_disk's own plus one per open block device; reg_lock
  bool added = false;
  struct request_queue *queue_ref = nullptr;  // the queue this disk holds, set by add_disk
  std::vector<hd_struct> parts;     // index = partno; nr_sects 0 = absent
  std::vector<bdev_entry *> bdevs;  // partitions first, the whole disk last
  std::vector<std::string> names;
  std::atomic<uint64_t> write_gen{0};  // atomic; host_disk_note_write
};

std::mutex reg_lock;
std::map<dev_t, bdev_entry *> devs;          // reg_lock
std::map<std::string, dev_t> node_names;     // reg_lock
std::map<unsigned int, std::string> majors;  // reg_lock

disk_priv *priv_of(struct gendisk *disk) { return (disk_priv *)disk->host_private; }
bdev_entry *entry_of(struct block_device *bdev) { return (bdev_entry *)bdev; }

// Frees an entry nobody can reach any more, and drops its hold on the whole
// disk's entry. Called with reg_lock held.
void entry_release_locked(bdev_entry *e) {
  while (e && e->refs == 0 && !e->registered) {
    bdev_entry *whole = e->whole;
    delete e;
    e = whole;
    if (e) e->refs--;
  }
}

// A deleted disk leaves a device that is not open: bd_disk goes, and a whole
// disk's record is copied, since the disk's own goes with the disk. Called
// with reg_lock held.
void entry_detach_disk_locked(bdev_entry *e, struct gendisk *disk) {
  __atomic_store_n(&e->bdev.bd_disk, (struct gendisk *)nullptr, __ATOMIC_RELEASE);
  if (e->bdev.bd_part == &disk->part0) {
    // Submitters without an open may still read the record: the copy is
    // published whole (they read it with bdev_part()).
    e->part = disk->part0;
    __atomic_store_n(&e->bdev.bd_part, &e->part, __ATOMIC_RELEASE);
  }
}

void disk_free(struct gendisk *disk) {
  struct request_queue *q = priv_of(disk)->queue_ref;
  delete priv_of(disk);
  free(disk);
  if (q) queue_put(q);
}

// Drops one reference of the disk; the last one frees it.
void disk_unref(struct gendisk *disk) {
  bool last;
  {
    std::lock_guard<std::mutex> g(reg_lock);
    last = --priv_of(disk)->refs == 0;
  }
  if (last) disk_free(disk);
}

std::string node_name(const char *disk_name, int partno) {
  std::string n = std::string("/dev/") + disk_name;
  if (partno == 0) return n;
  // "sda" + 1 -> "sda1"; a name ending in a digit takes a "p": "kov1p1".
  size_t len = strlen(disk_name);
  if (len && disk_name[len - 1] >= '0' && disk_name[len - 1] <= '9') n += "p";
  return n + std::to_string(partno);
}

bdev_entry *new_entry(dev_t dev, struct gendisk *disk) {
  bdev_entry *e = new bdev_entry;
  memset(&e->bdev, 0, sizeof(e->bdev));
  e->bdev.bd_dev = dev;
  e->bdev.bd_disk = disk;
  e->bdev.bd_block_size = 512;
  mutex_init(&e->bdev.bd_fsfreeze_mutex);
  e->registered = true;
  return e;
}

}  // namespace

struct block_device *bdget(dev_t dev) {
  if (fault_should_fail(FAULT_POINT("bdget"))) return nullptr;
  std::lock_guard<std::mutex> g(reg_lock);
  auto it = devs.find(dev);
  if (it == devs.end()) return nullptr;
  it->second->refs++;
  return &it->second->bdev;
}

void bdput(struct block_device *bdev) {
  if (!bdev) return;
  std::lock_guard<std::mutex> g(reg_lock);
  bdev_entry *e = entry_of(bdev);
  if (e->refs <= 0) {
    host_bug("bdput of (%u,%u) without a reference", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    return;
  }
  e->refs--;
  entry_release_locked(e);
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder) {
  (void)holder;
  struct gendisk *disk;
  {
    std::lock_guard<std::mutex> g(reg_lock);
    disk = bdev->bd_disk;
    // A deleted disk takes no new opens, even while older ones keep its
    // bd_disk set.
    if (!disk || !entry_of(bdev)->registered) return -ENXIO;
    priv_of(disk)->refs++;  // kept until the matching blkdev_put
  }
  struct module *owner = disk->fops ? disk->fops->owner : nullptr;
  if (owner && !try_module_get(owner)) {
    disk_unref(disk);
    return -ENXIO;
  }
  if (disk->fops && disk->fops->open) {
    int ret = disk->fops->open(bdev, mode);
    if (ret) {
      if (owner) module_put(owner);
      disk_unref(disk);
      return ret;
    }
  }
  {
    std::lock_guard<std::mutex> g(reg_lock);
    // bd_disk was set when the disk was added and stays set while the device
    // is open; it is never written here, so submitters that read it without
    // the lock never race an open. A del_gendisk that came while the disk's
    // open ran found the device not open and has cleared it: that open fails.
    if (entry_of(bdev)->registered) {
      bdev->bd_openers++;
      entry_of(bdev)->open_disk = disk;
      return 0;
    }
  }
  if (disk->fops && disk->fops->release) disk->fops->release(disk, mode);
  if (owner) module_put(owner);
  disk_unref(disk);
  return -ENXIO;
}

void blkdev_put(struct block_device *bdev, fmode_t mode) {
  struct gendisk *disk;
  {
    std::lock_guard<std::mutex> g(reg_lock);
    bdev_entry *e = entry_of(bdev);
    disk = e->open_disk;
    if (!disk || bdev->bd_openers <= 0) {
      host_bug("blkdev_put of (%u,%u) that is not open", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
      return;
    }
    if (--bdev->bd_openers == 0) {
      e->open_disk = nullptr;
      // The last close of a device whose disk was deleted while it was open.
      if (!e->registered) entry_detach_disk_locked(e, disk);
    }
  }
  if (disk->fops && disk->fops->release) disk->fops->release(disk, mode);
  if (disk->fops && disk->fops->owner) module_put(disk->fops->owner);
  disk_unref(disk);
}

int register_blkdev(unsigned int major, const char *name) {
  long value = 0;
  if (fault_should_fail(FAULT_POINT("register_blkdev"), &value)) return value < 0 ? (int)value : -EBUSY;
  if (major >= (1u << (32 - MINORBITS))) return -EINVAL;
  std::lock_guard<std::mutex> g(reg_lock);
  if (major == 0) {
    // Dynamic majors are handed out from the top, as the target kernel does.
    for (unsigned int m = 254; m > 0; m--) {
      if (!majors.count(m)) {
        majors[m] = name ? name : "";
        return (int)m;
      }
    }
    return -EBUSY;
  }
  if (majors.count(major)) return -EBUSY;
  majors[major] = name ? name : "";
  return 0;
}

void unregister_blkdev(unsigned int major, const char *name) {
  std::lock_guard<std::mutex> g(reg_lock);
  auto it = majors.find(major);
  if (it == majors.end() || it->second != (name ? name : "")) {
    printk(KERN_WARNING "unregister_blkdev: major %u \"%s\" is not registered\n", major, name ? name : "");
    return;
  }
  majors.erase(it);
}

struct gendisk *host_alloc_disk_nofault(int minors) {
  struct gendisk *disk = (struct gendisk *)calloc(1, sizeof(*disk));
  if (!disk) return nullptr;
  if (minors < 1) minors = 1;
  disk->minors = minors;
  disk_priv *p = new disk_priv;
  p->parts.resize((size_t)minors);
  disk->host_private = p;
  return disk;
}

struct gendisk *alloc_disk(int minors, std::source_location loc) {
  might_sleep(loc);
  if (fault_should_fail(FAULT_POINT("alloc_disk"))) return nullptr;
  return host_alloc_disk_nofault(minors);
}

int host_disk_add_partition(struct gendisk *disk, int partno, sector_t start_sect, sector_t nr_sects) {
  disk_priv *p = priv_of(disk);
  if (p->added || partno < 1 || partno >= disk->minors || nr_sects == 0) return -EINVAL;
  p->parts[(size_t)partno] = {start_sect, nr_sects, partno};
  return 0;
}

namespace {

bool add_disk_locked(struct gendisk *disk) {
  disk_priv *p = priv_of(disk);
  std::lock_guard<std::mutex> g(reg_lock);
  if (p->added) {
    host_bug("add_disk of %s twice", disk->disk_name);
    return false;
  }
  dev_t base = MKDEV(disk->major, disk->first_minor);
  for (int i = 0; i < disk->minors; i++) {
    if ((i == 0 || p->parts[(size_t)i].nr_sects) && devs.count(base + (dev_t)i)) {
      printk(KERN_ERR "add_disk: %s: device number (%d,%d) is taken\n", disk->disk_name, disk->major,
             disk->first_minor + i);
      return false;
    }
  }
  if (node_names.count(node_name(disk->disk_name, 0))) {
    printk(KERN_ERR "add_disk: the name %s is taken\n", disk->disk_name);
    return false;
  }
  bdev_entry *whole = new_entry(base, disk);
  whole->bdev.bd_contains = &whole->bdev;
  whole->bdev.bd_part = &disk->part0;
  disk->part0.partno = 0;
  for (int i = 1; i < disk->minors; i++) {
    if (!p->parts[(size_t)i].nr_sects) continue;
    bdev_entry *e = new_entry(base + (dev_t)i, disk);
    e->part = p->parts[(size_t)i];
    e->bdev.bd_part = &e->part;
    e->bdev.bd_contains = &whole->bdev;
    e->whole = whole;
    whole->refs++;
    p->bdevs.push_back(e);
  }
  p->bdevs.push_back(whole);
  if (disk->queue && !p->queue_ref) {
    qpriv_of(disk->queue)->refs.fetch_add(1, std::memory_order_relaxed);
    p->queue_ref = disk->queue;
  }
  for (bdev_entry *e : p->bdevs) {
    devs[e->bdev.bd_dev] = e;
    std::string n = node_name(disk->disk_name, e->bdev.bd_part->partno);
    node_names[n] = e->bdev.bd_dev;
    p->names.push_back(n);
  }
  p->added = true;
  return true;
}

bool del_gendisk_locked(struct gendisk *disk) {
  disk_priv *p = priv_of(disk);
  std::lock_guard<std::mutex> g(reg_lock);
  if (!p->added) return false;
  for (bdev_entry *e : p->bdevs) {
    devs.erase(e->bdev.bd_dev);
    e->registered = false;
    // As in the kernel, an open device keeps bd_disk and bd_part until its
    // last close: its opener may have requests on their way that still read
    // them (the open keeps the gendisk, its record and its queue alive).
    // Only a device nobody has open loses them now.
    if (e->bdev.bd_openers == 0) entry_detach_disk_locked(e, disk);
  }
  for (const std::string &n : p->names) node_names.erase(n);
  p->names.clear();
  // The whole disk first: while partitions remain it stays (they hold it), and
  // the last partition to go frees it.
  for (auto it = p->bdevs.rbegin(); it != p->bdevs.rend(); ++it) entry_release_locked(*it);
  p->bdevs.clear();
  p->added = false;
  return true;
}

}  // namespace

void add_disk(struct gendisk *disk) {
  if (add_disk_locked(disk)) host_disk_event_notify(disk, true);
}

void del_gendisk(struct gendisk *disk) {
  if (del_gendisk_locked(disk)) host_disk_event_notify(disk, false);
}

void put_disk(struct gendisk *disk) {
  if (!disk) return;
  bool added;
  {
    std::lock_guard<std::mutex> g(reg_lock);
    added = priv_of(disk)->added;
  }
  if (added) {
    host_bug("put_disk of %s, which is still added", disk->disk_name);
    del_gendisk(disk);
  }
  disk_unref(disk);
}

// Sequentially consistent: a reader that sees the old value after a write's
// data reached the back end cannot have sampled it before that write ended.
void host_disk_note_write(struct gendisk *disk) {
  if (disk && priv_of(disk)) priv_of(disk)->write_gen.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t host_disk_write_gen(struct gendisk *disk) {
  return disk && priv_of(disk) ? priv_of(disk)->write_gen.load(std::memory_order_seq_cst) : 0;
}

bool host_blkdev_lookup(const char *path, dev_t *dev) {
  if (!path) return false;
  std::lock_guard<std::mutex> g(reg_lock);
  auto it = node_names.find(path);
  if (it == node_names.end()) return false;
  if (dev) *dev = it->second;
  return true;
}

bool host_blkdev_dev_taken(dev_t dev) {
  std::lock_guard<std::mutex> g(reg_lock);
  return devs.count(dev) != 0;
}

int host_bdev_refs(dev_t dev) {
  std::lock_guard<std::mutex> g(reg_lock);
  auto it = devs.find(dev);
  return it == devs.end() ? -1 : it->second->refs;
}

bool host_blkdev_name_taken(const char *name) {
  std::lock_guard<std::mutex> g(reg_lock);
  return node_names.count(node_name(name, 0)) != 0;
}

void blk_set_default_limits(struct queue_limits *lim) {
  lim->max_hw_sectors = 1024;
  lim->max_sectors = 1024;
  lim->max_segments = 128;
  lim->max_segment_size = 65536;
  lim->physical_block_size = 512;
  lim->logical_block_size = 512;
}

struct request_queue *host_alloc_queue_nofault(void) {
  struct request_queue *q = (struct request_queue *)calloc(1, sizeof(*q));
  if (!q) return nullptr;
  queue_priv *qp = new queue_priv;
  init_waitqueue_head(&qp->drained);
  q->host_private = qp;
  spin_lock_init(&q->__queue_lock);
  q->queue_lock = &q->__queue_lock;
  blk_set_default_limits(&q->limits);
  q->backing_dev_info.ra_pages = (VM_MAX_READAHEAD * 1024) / PAGE_SIZE;
  return q;
}

struct request_queue *blk_alloc_queue(gfp_t gfp_mask, std::source_location loc) {
  if (gfp_mask & __GFP_WAIT) might_sleep(loc);
  if (fault_should_fail(FAULT_POINT("blk_alloc_queue"))) return nullptr;
  return host_alloc_queue_nofault();
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn) {
  q->make_request_fn = mfn;
  blk_set_default_limits(&q->limits);
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors) {
  // Less than a page per request would make page-sized I/O impossible.
  if (max_hw_sectors < (PAGE_SIZE >> 9)) max_hw_sectors = PAGE_SIZE >> 9;
  q->limits.max_hw_sectors = max_hw_sectors;
  q->limits.max_sectors = max_hw_sectors;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
  q->limits.max_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
  q->limits.max_segment_size = max_size < 512 ? 512 : max_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
  q->limits.physical_block_size = size;
  if (q->limits.physical_block_size < q->limits.logical_block_size)
    q->limits.physical_block_size = q->limits.logical_block_size;
}

bool blk_queue_enter(struct request_queue *q) {
  queue_priv *p = qpriv_of(q);
  // Paired with blk_cleanup_queue: either it sees this call in usage, or
  // this call sees the queue dying.
  p->usage.fetch_add(1, std::memory_order_seq_cst);
  if (!p->dying.load(std::memory_order_seq_cst)) return true;
  blk_queue_exit(q);
  return false;
}

void blk_queue_exit(struct request_queue *q) {
  queue_priv *p = qpriv_of(q);
  if (p->usage.fetch_sub(1, std::memory_order_seq_cst) == 1 && p->dying.load(std::memory_order_seq_cst))
    wake_up_all(&p->drained);
}

void blk_cleanup_queue(struct request_queue *q) {
  if (!q) return;
  might_sleep();
  queue_priv *p = qpriv_of(q);
  p->dying.store(true, std::memory_order_seq_cst);
  wait_event(p->drained, p->usage.load(std::memory_order_seq_cst) == 0);
  queue_put(q);
}
