// Block devices, disks, partitions and request queues.
//
// A disk (gendisk) has a queue and up to `minors` device numbers: the whole
// disk (first_minor) and its partitions. Each device number that exists has
// one block_device, found with bdget(). Base disks come from the host's block
// driver (host/disk.h); the driver under test adds its own disks with
// alloc_disk/add_disk.
#pragma once

#include <source_location>

#include "host/bio.h"
#include "host/fs.h"
#include "host/locks.h"

struct request_queue;
struct gendisk;

typedef void(make_request_fn)(struct request_queue *q, struct bio *bio);

// A task's batch of submissions. The wake-ups the task makes between
// blk_start_plug and blk_finish_plug reach their tasks together at the
// finish, or earlier when the task goes to sleep; a plug started inside
// another folds into the outer one.
//
// A driver may hold back work of its own until the batch ends: the callbacks
// it registers with blk_check_plugged run once each, in registration order,
// at blk_finish_plug (from_schedule false) or when the task is about to
// sleep (from_schedule true, before the deferred wake-ups are delivered, so
// that what the task waits for has been passed on). The host frees the
// record after its callback has returned. A callback must not sleep: it may
// run from a sleep.
struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
  struct list_head list;
  blk_plug_cb_fn callback;
  void *data;
};
struct blk_plug {
  struct list_head cb_list;  // the callbacks; the plugging task's own
};
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
// The calling task's callback record for (`unplug`, `data`), made zeroed with
// `size` bytes (at least sizeof(struct blk_plug_cb)) on the first call of the
// batch; none when the task is not plugged or no memory was left. Does not
// sleep.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);

struct hd_struct {
  sector_t start_sect;  // first sector on the disk
  sector_t nr_sects;    // length in sectors
  int partno;           // 0 for the whole disk
};

struct queue_limits {
  unsigned int max_hw_sectors;
  unsigned int max_sectors;
  unsigned int max_segment_size;
  unsigned int physical_block_size;
  unsigned int logical_block_size;
  unsigned short max_segments;
};

// Read-ahead of a queue: how far buffered sequential reads of its devices
// are read ahead of the reader, in pages (0: not at all). VM_MAX_READAHEAD
// at allocation; a driver whose requests are costly one by one may raise it.
#define VM_MAX_READAHEAD 128  // KiB
struct backing_dev_info {
  unsigned long ra_pages;
};

struct request_queue {
  void (*make_request_fn)(struct request_queue *q, struct bio *bio);
  // The lock that guards make_request_fn changes; points at __queue_lock
  // unless the owner chose another.
  spinlock_t *queue_lock;
  spinlock_t __queue_lock;
  void *queuedata;
  struct queue_limits limits;
  struct backing_dev_info backing_dev_info;
  void *host_private;
};

struct block_device_operations {
  int (*open)(struct block_device *, fmode_t);
  void (*release)(struct gendisk *, fmode_t);
  int (*ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
  struct module *owner;
};

#define DISK_NAME_LEN 32

struct gendisk {
  int major;
  int first_minor;
  int minors;
  char disk_name[DISK_NAME_LEN];
  const struct block_device_operations *fops;
  struct request_queue *queue;
  void *private_data;
  struct hd_struct part0;  // the whole disk; nr_sects is the capacity
  int flags;
  void *host_private;
};

struct block_device {
  dev_t bd_dev;
  int bd_openers;
  struct super_block *bd_super;  // the mounted file system, or none
  struct block_device *bd_contains;  // the whole-disk device (itself for a disk)
  // Its partition record (&disk->part0 for a disk). Swapped for a copy when
  // the disk is deleted while submitters may still read it: read it with
  // bdev_part().
  struct hd_struct *bd_part;
  struct gendisk *bd_disk;    // none once the disk is gone and the device closed
  struct mutex bd_fsfreeze_mutex;
  int bd_fsfreeze_count;
  unsigned int bd_block_size;
  void *host_private;
};

// A counted reference to the block device with that number, or none when no
// such device exists. Fault point "bdget".
struct block_device *bdget(dev_t dev);
void bdput(struct block_device *bdev);
// del_gendisk (for a device nobody has open) and the last blkdev_put after
// it clear bd_disk while submitters may be reading it, so it is read once,
// atomically. The queue stays valid while the caller keeps the
// device open (an open keeps its gendisk, and the gendisk its queue).
static inline struct hd_struct *bdev_part(struct block_device *bdev) {
  return __atomic_load_n(&bdev->bd_part, __ATOMIC_ACQUIRE);
}

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) {
  struct gendisk *disk = __atomic_load_n(&bdev->bd_disk, __ATOMIC_ACQUIRE);
  return disk ? disk->queue : nullptr;
}

// Opens and closes a block device as a file open would: calls the disk's
// fops->open/release (on every get and put) and holds a reference on its
// owner module while open. blkdev_get returns 0, -ENXIO (no disk any more,
// or its module is going) or the open's error. An open keeps its gendisk
// alive, so the release of an open made before del_gendisk/put_disk still
// gets the disk.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);

// Block majors. Fault point "register_blkdev". Returns 0 (or the allocated
// major when `major` is 0) or -EBUSY.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

// Disks. Fault point "alloc_disk". add_disk makes the disk and its device
// numbers visible (bdget, the user side's /dev/<disk_name>); del_gendisk
// removes them and refuses new opens (-ENXIO). A block_device that is open
// keeps bd_disk set until its last blkdev_put, as the kernel does; one that
// is only referenced has bd_disk none.
struct gendisk *alloc_disk(int minors, std::source_location loc = std::source_location::current());
void add_disk(struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0.nr_sects; }

// Queues. Fault point "blk_alloc_queue".
struct request_queue *blk_alloc_queue(gfp_t gfp_mask, std::source_location loc = std::source_location::current());
// Installs the request function and the default limits.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_set_default_limits(struct queue_limits *lim);
// Sets both max_hw_sectors and max_sectors, as the target kernel does.
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
// Marks the queue dying, so that no call of its make_request_fn starts any
// more (such bios end with -EIO), waits until the calls that entered it have
// returned, and drops the owner's reference. The queue's memory lives on
// while a gendisk added with it does. May sleep; the caller must not hold
// anything a running make_request_fn may wait for.
void blk_cleanup_queue(struct request_queue *q);
// Brackets one call of q->make_request_fn (generic_make_request does this):
// enter returns false, and takes nothing, once the queue is dying.
bool blk_queue_enter(struct request_queue *q);
void blk_queue_exit(struct request_queue *q);
static inline unsigned int queue_physical_block_size(struct request_queue *q) { return q->limits.physical_block_size; }
static inline unsigned int bdev_physical_block_size(struct block_device *bdev) {
  return bdev_get_queue(bdev) ? queue_physical_block_size(bdev_get_queue(bdev)) : 512;
}
