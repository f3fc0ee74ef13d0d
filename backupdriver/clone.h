// Replica block devices "kov%d": one per started session, major 121.
#pragma once

#include "host/kernel.h"

struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_SLOTS 255  // slot 0 is never used; replicas take 1 to 254
#define CLONE_READ_AHEAD_KB 1024  // a replica's read-ahead: 16 chunks

struct blkdev_replica {
  struct gendisk *disk;  // none once shut down
  struct request_queue *q;
  struct cow_session *cs;
  dev_t dev;  // origin device number
  struct mutex open_mutex;  // opens against the shutdown check
  atomic_t sd;
  atomic_t users;      // opens by other processes
  atomic_t users_qel;  // opens by the agent's processes
  struct block_device *bdev;  // origin reference for the replica's life
  sector_t nr_sects;
  // References: the table's own, one per request on the snapshot path
  // (get_replica_session) and one per device_users entry naming it. The last
  // put drops `bdev` and frees the record.
  atomic_t refs;
};

// The opens of one replica by one process on one side, agent or not. The
// side is decided at the open and kept here, so the close counts the open
// off the side it was counted on whatever the closing task is called now.
struct device_users {
  dev_t dev;  // origin device of the replica
  pid_t pid;  // process (thread group) that opened it
  char comm[256];  // the opening task's name at the first of these opens
  u64 count;
  struct device_users *next;
  // The replica opened, with a reference of the entry's own: the close
  // finds it through the disk even after the stop emptied its slot, and a
  // later replica in the same slot is never taken for it.
  struct blkdev_replica *replica;
  int qel;  // 1: counted in replica->users_qel, 0: in replica->users
};

extern struct blkdev_replica *replicas[CLONE_SLOTS];
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;

// Who has a replica open, per (origin device, process).
extern struct device_users *device_users_head;  // newest first; under device_users_lock
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;  // irqsave
extern const struct block_device_operations clone_bd_op;

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *fn);
int blkdev_unclone(int slot);
int blkdev_shutdown(int slot);
int next_replica(void);
struct blkdev_replica *get_blkdev_replica(int slot);
// The replica in `slot` with a reference on it and a users reference on its
// session, or none. Taken under replica_lock, which destroy_replica holds
// while it empties the slot: a request that found the replica keeps it and
// its session until put_replica_session, and the stop's wait for the users
// covers it. Any context; does not sleep.
struct blkdev_replica *get_replica_session(int slot);
void put_replica_session(struct blkdev_replica *r);
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs);
void destroy_replica(int slot);
// Records an open of `r` by the calling process on side `qel`; 0, or -ENOMEM
// when no entry could be made (the open must then fail: a close could not
// tell its side). Counts the open in r->users_qel or r->users. May sleep.
int inc_device_users(struct blkdev_replica *r, int qel);
// Records a close of `r` by the calling process and counts it off the side
// its open was counted on. `r` may be freed when this returns. May sleep.
void dec_device_users(struct blkdev_replica *r);
void kprint_device_users(dev_t dev);
// Module exit: frees the entries left over, with their replica references.
void free_device_users(void);
int clone_open_blkdev(struct block_device *bdev, fmode_t mode);
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode);
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
