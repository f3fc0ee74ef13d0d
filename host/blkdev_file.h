// Host-internal contract between the user side (user.cpp) and the block
// layer: open files on block devices.
#pragma once

#include "host/fs.h"

// Opens the block device named by `path` ("/dev/sda1", "/dev/kov1") or, when
// `path` is none, by `dev`, as a file: blkdev_get runs the disk's
// fops->open. The file's f_op moves data between the calling process's
// memory and the device in bios within the queue's limits, completed before
// the call returns; its release waits for the file's read-ahead and runs
// blkdev_put. Its inode's i_size is the device's size in bytes. None with
// *err set (-ENODEV, -ENXIO, the open's error) on failure.
//
// Small reads that continue where the file's previous read ended are served
// from pages read ahead of the reader, so that a sequential reader does not
// wait for the device on every call. They return what a read from the
// device would: read-ahead taken before a write to the disk ended (through
// any file, the whole disk or a partition, or the host's raw access) is not
// used after it, and a failing sector ahead of the reader fails only the
// read that covers it. A file opened with O_DIRECT reads without read-ahead.
struct file *host_blkdev_open(const char *path, dev_t dev, int flags, int *err);
// True when `path` names a block device node known to the host.
bool host_blkdev_path_exists(const char *path);
