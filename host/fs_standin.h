// The file-system stand-in: a minimal mountable file system.
//
// It is mounted on a block device (opened like a real mount, through the
// disk's fops->open), gives the device a super block (get_super finds it) and
// takes writes and reads of byte ranges of the device. Writes are accepted
// into its write-back cache and reach the device through the block layer
// (generic_make_request from the writer-back's task) when written back: on
// fsync_bdev/fs_sync, when the cache passes its limit, or at freeze.
//
// freeze_bdev first makes new writes wait, then writes back everything that
// was accepted; it returns when all of it is on the device. Each accepted
// write gets a sequence number; fs_freeze_seq() tells the last one the latest
// freeze included, so a test knows exactly which writes a snapshot holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"

struct fs_standin;

struct fs_mount_options {
  size_t cache_limit_bytes = 8u << 20;  // write back when the cache passes this
  bool write_through = false;           // no cache: every write goes at once
};

// Mounts on the device at `dev_path` ("/dev/sda1") or device number. None on
// failure, with a negative error number in *err when given: -ENODEV (no such
// device), -EBUSY (already mounted) or the open's error.
fs_standin *fs_mount(const char *dev_path, const fs_mount_options &opts = {}, int *err = nullptr);
fs_standin *fs_mount_dev(dev_t dev, const fs_mount_options &opts = {}, int *err = nullptr);
// Writes back, detaches and closes the device. 0 or a negative error (the
// write-back's); -EBUSY, with nothing done, while the file system is frozen.
int fs_umount(fs_standin *fs);

// Byte-range access to the mounted device. Writes wait while the file system
// is frozen. Return the bytes moved or a negative error. `seq` receives the
// write's sequence number.
ssize_t fs_write(fs_standin *fs, uint64_t offset, const void *buf, size_t len, uint64_t *seq = nullptr);
ssize_t fs_read(fs_standin *fs, uint64_t offset, void *buf, size_t len);
int fs_sync(fs_standin *fs);

// Sequence number of the last write that the latest completed freeze put on
// the device (0 when none). Writes with a larger number came after it.
uint64_t fs_freeze_seq(fs_standin *fs);
uint64_t fs_freeze_count(fs_standin *fs);
bool fs_is_frozen(fs_standin *fs);
dev_t fs_devt(fs_standin *fs);
// Makes the next freeze of this file system fail with `error` (negative).
void fs_fail_next_freeze(fs_standin *fs, int error);
