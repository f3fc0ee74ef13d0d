// File systems that the host does not run itself.
//
// A program that shows the host's devices to the machine it runs on (as
// files a loop device can sit on) installs one ops record here. From then
// on the block layer's super-block calls reach the machine's file system on
// a host device whenever the host's own stand-in is not mounted there:
//
//   get_super    the stand-in's super block if it is mounted; else, when the
//                hook says the machine has the device mounted, a super block
//                that stands for that file system (s_external set), counted
//                like the stand-in's: each get_super takes a reference,
//                drop_super gives it back, and a freeze holds one until its
//                thaw.
//   freeze_bdev  the hook's sync, then its freeze; nested freezes only count
//                (bd_fsfreeze_count under bd_fsfreeze_mutex), and a freeze
//                that fails leaves the count as it was.
//   thaw_bdev    the hook's thaw when the count reaches 0; a thaw that fails
//                keeps the count, so the file system is still known frozen.
//   fsync_bdev   the hook's sync, then the device's own cache.
//
// The hook's calls are made with no host spinlock held, from the task that
// called the block layer; freeze and thaw hold that device's
// bd_fsfreeze_mutex. They may sleep. A frozen machine file system writes
// its dirty data back through the device files, that is into the host's
// block layer again: whatever serves those writes must never wait for the
// freeze, nor for a lock held around it (bd_fsfreeze_mutex, or a driver lock
// held around freeze_bdev).
#pragma once

#include <sys/types.h>

#include "host/types.h"

struct block_device;

// The host device a call is about.
struct fs_external_dev {
  dev_t dev;            // the device (host numbering)
  dev_t disk;           // its whole disk (dev itself for a disk)
  int partno;           // partition number on that disk, 0 for the disk
  sector_t start_sect;  // where the partition starts on the disk
  sector_t nr_sects;    // its size
};

struct fs_external_ops {
  // 1 when the machine has a file system on the device mounted, 0 when not;
  // a negative error counts as not mounted.
  int (*mounted)(const struct fs_external_dev *dev, void *priv);
  // Writes the file system's dirty data back to the device. 0 or a negative
  // error.
  int (*sync)(const struct fs_external_dev *dev, void *priv);
  // Freezes it: its accepted writes are on the device on return and new ones
  // wait until the thaw. 0 or a negative error (nothing left frozen then).
  int (*freeze)(const struct fs_external_dev *dev, void *priv);
  // Ends the freeze. 0 or a negative error.
  int (*thaw)(const struct fs_external_dev *dev, void *priv);
  void *priv;
};

// Installs the hook; `ops` must stay valid until fs_external_remove. 0, or
// -EBUSY when another hook is installed, -EINVAL when a member is missing.
int fs_external_install(const struct fs_external_ops *ops);
// Removes it and waits until no call of it is running; later calls find no
// hook. A super block still frozen by the removed hook is thawed by the
// host's count only: its owner thaws the machine's file system itself when it
// removes the hook. May sleep.
void fs_external_remove(const struct fs_external_ops *ops);

// fsync_bdev without the machine's file system: the stand-in on the device
// (if mounted) and the device's own cache. A fsync of the device file itself
// uses this: the machine's file system flushes through that file, and asking
// it to write back from inside its own flush would wait for itself. May sleep.
int fsync_bdev_local(struct block_device *bdev);

// For the block layer's super-block calls (fs_standin.cpp).
struct super_block *fs_external_get_super(struct block_device *bdev);
void fs_external_drop_super(struct super_block *sb);
int fs_external_freeze(struct super_block *sb);
int fs_external_thaw(struct super_block *sb);
int fs_external_sync(struct super_block *sb);
