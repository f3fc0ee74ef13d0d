// Host-internal contract between open files on block devices
// (blkdev_file.cpp) and their read-ahead (blkdev_readahead.cpp): the batches
// of bios both of them submit, the direct read, and the read-ahead state of
// one open file.
#pragma once

#include <vector>

#include "host/bio.h"
#include "host/blkdev.h"
#include "host/wait.h"

// Bios over one range of a device that are waited for together. The
// submitter keeps one count of `pending` until its first blk_batch_wait, so
// `done` completes only once the build is over and the last bio has ended.
struct blk_batch {
  atomic_t pending;  // submitted bios not yet ended, plus the submitter's hold
  int error;         // the first error a bio ended with; atomic
  bool waited;       // `done` was waited for; submitter only
  struct completion done;
  std::vector<struct bio *> bios;  // submitted, in device order; submitter only
  std::vector<size_t> starts;      // batch offset of each bio's first byte; submitter only
  size_t bytes;                    // bytes the submitted bios cover; submitter only
};

void blk_batch_init(struct blk_batch *b);
// Builds bios over up to `len` bytes at byte `pos` of `bdev` within the
// limits of `q` (one fresh page per piece) and submits each as soon as it is
// built. For a write the data is first copied in from the calling process's
// `src`. Returns 0 when the bios cover all `len` bytes, otherwise the error
// that stopped the build (-ENOMEM, -EFAULT, or -EIO for limits no bio fits
// in); the bio that failed to build is not submitted, the ones before it
// are. b->bytes tells how far the submitted bios reach. May sleep.
// The bios end in completion context; the batch must be waited for before it
// is freed, since their end routine uses it.
int blk_batch_submit(struct blk_batch *b, struct block_device *bdev, struct request_queue *q, loff_t pos,
                     size_t len, bool write, const char __user *src);
// Waits until every submitted bio has ended; later calls return at once.
// Returns the first error a bio ended with, or 0. Sleeps.
int blk_batch_wait(struct blk_batch *b);
// Copies `len` bytes from byte `off` of a waited batch to the calling
// process's `dst`: 0, or -EFAULT.
int blk_batch_copy_out(struct blk_batch *b, size_t off, char __user *dst, size_t len);
// Frees the bios and pages of a waited batch.
void blk_batch_free(struct blk_batch *b);

// Reads `len` bytes at byte `pos` of `bdev` from the device into `dst`, in
// batches of bounded size, each waited for before the next: `len`, or a
// negative error. The range must lie within the device. Sleeps.
ssize_t blk_read_direct(struct block_device *bdev, struct request_queue *q, char __user *dst, size_t len,
                        loff_t pos);

// The read-ahead state of one open file.
struct blk_readahead;
struct blk_readahead *blk_readahead_alloc(void);
// Waits for the bios of the file's windows and frees them with the state.
void blk_readahead_free(struct blk_readahead *ra);
// A read through the file of `len` bytes at `pos`, with the range already
// clipped to the device (`size` bytes). Served from read-ahead windows when
// the read is sequential, from the device otherwise, with the same result
// as blk_read_direct. Sleeps.
ssize_t blk_readahead_read(struct blk_readahead *ra, struct block_device *bdev, struct request_queue *q,
                           char __user *dst, size_t len, loff_t pos, uint64_t size);
// A write through the file: its windows are dropped.
void blk_readahead_forget(struct blk_readahead *ra);
