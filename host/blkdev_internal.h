// Host-internal contract between the block layer's own sources (bio, blkdev,
// disk, fs_standin, blkdev_file). Not for drivers or user programs.
//
// The host's own objects (base disks, the file-system stand-in's bios) are
// made through these calls, which consult no fault point: a test that arms
// "alloc_disk" or "bio_alloc" for the driver under test counts only the
// driver's own calls.
#pragma once

#include "host/bio.h"
#include "host/blkdev.h"

// As alloc_disk / blk_alloc_queue / bio_alloc, without fault points and
// without the might-sleep check.
struct gendisk *host_alloc_disk_nofault(int minors);
struct request_queue *host_alloc_queue_nofault(void);
struct bio *host_bio_alloc_nofault(int nr_iovecs);

// Declares partition `partno` (1-based, below disk->minors) of a disk that is
// not added yet; add_disk gives it the device number first_minor + partno and
// the node "/dev/<disk_name><partno>". 0, or -EINVAL.
int host_disk_add_partition(struct gendisk *disk, int partno, sector_t start_sect, sector_t nr_sects);

// The device number behind a node "/dev/<name>" of an added disk. False when
// no such node exists.
bool host_blkdev_lookup(const char *path, dev_t *dev);
// True when `dev` belongs to an added disk, or `name` is an added disk's name.
bool host_blkdev_dev_taken(dev_t dev);
bool host_blkdev_name_taken(const char *name);
// The references held on the block device of an added disk with number
// `dev`: its bdget references, and for a whole disk also one per partition
// (each holds its whole disk). -1 when no added disk has that number. For
// balance checks in tests: reading the count takes and drops nothing.
int host_bdev_refs(dev_t dev);

// Flushes the back end of a base disk (host/disk.h): 0, a negative error, or
// -ENODEV when `disk` is not one (the driver's own disks have no cache).
int host_disk_flush_gendisk(struct gendisk *disk);

// The write generation of a disk: raised once a write bio of the disk has
// ended and by every host path that changes the disk's data without a bio.
// A reader that sampled it before reading may keep using what it read only
// while it is unchanged: no write has completed since. Atomic; any context.
void host_disk_note_write(struct gendisk *disk);
uint64_t host_disk_write_gen(struct gendisk *disk);

// A bio that changes the disk's data: a write, a discard or a write-same.
inline bool host_bio_writes(const struct bio *bio) {
  return bio->bi_rw & (REQ_WRITE | REQ_DISCARD | REQ_WRITE_SAME);
}

// As bio_endio, for a bio whose disk has already had its write generation
// raised by the caller: bi_bdev is not looked at. The base disks end bios this
// way, since a submitter need not keep the bio's device alive until the end
// and a disk being destroyed ends its last bios after its devices are gone.
void host_bio_endio_noted(struct bio *bio, int error);

// Bios allocated and not yet freed (leak checks in tests).
long host_bios_live(void);

// Tells the disk watchers (host/disk.h) that `disk` was added or deleted.
// Called by add_disk and del_gendisk after the registry is updated, outside
// the registry's lock, in the caller's context.
void host_disk_event_notify(struct gendisk *disk, bool added);
