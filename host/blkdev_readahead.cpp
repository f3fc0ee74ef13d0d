// Read-ahead of open files on block devices.
//
// Why: the host has no page cache, so a program that reads a device in small
// sequential preads would wait for a full round trip to the device on every
// call (on a snapshot replica, two thread hand-offs per page). As the kernel
// does for buffered reads of a block device, a file that reads sequentially
// gets windows of pages read ahead of it: the first at the read that showed
// the pattern, each next one twice as large up to the largest, submitted
// without waiting as soon as the reader enters the current one, so the
// device works while the reader copies. At most two windows exist per
// file: the one the reader is in and the one after it.
//
// Coherence: a window's data is used only while its disk's write generation
// (host_disk_note_write) still has the value sampled before the window's bios
// were submitted. A write raises the generation when it ends, after its data
// reached the back end. So a write that completed before a read began either
// ended before the sample, and the window's bios read its data, or after it,
// and the window is not used: the read never returns data older than such a
// write. The generation is per disk, so writes through the whole disk and
// through any of its partitions count alike. A write through the file itself
// drops the windows at once.
//
// Errors: a window in which any bio failed is dropped and the read goes to
// the device, so an error is reported for exactly the bytes asked for, never
// for a failing sector ahead of the reader.
//
// Lifetime: a window's bios point at it until they end, so a window is only
// freed after waiting for them (blk_batch_wait), also on close.
#include "host/blkdev_readahead.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "host/blkdev_internal.h"

namespace {

// The largest window is the queue's read-ahead (backing_dev_info.ra_pages,
// the kernel's `read_ahead_kb`). A read of this size or more gains nothing
// from read-ahead and goes direct; so does every read of a queue without
// read-ahead.
size_t ra_max_bytes(const struct request_queue *q) { return (size_t)q->backing_dev_info.ra_pages * PAGE_SIZE; }
// The smallest first window; a first window is 4 reads long otherwise.
const size_t ra_min_bytes = 16u << 10;
const size_t ra_first_reads = 4;

struct ra_window {
  loff_t start;          // device offset of its first byte
  size_t len;            // bytes its submitted bios cover
  struct gendisk *disk;  // the disk whose generation was sampled
  uint64_t gen;          // sampled before the bios were submitted
  struct blk_batch batch;
};

}  // namespace

struct blk_readahead {
  // Serialises the read-ahead path of the file: the windows and their sizes.
  std::mutex lock;
  // Where the previous read through the file ended; -1 when there was none
  // or it failed. Atomic: large reads record it without the lock.
  std::atomic<loff_t> next_pos{-1};
  // Windows exist. Changed under lock; read without it by the paths that
  // only need to drop them, so that they take the lock only when there are.
  std::atomic<bool> active{false};
  std::unique_ptr<ra_window> cur;   // lock: the window the reader is in
  std::unique_ptr<ra_window> next;  // lock: the one after it, read ahead
  size_t next_len = 0;              // lock: size of the window after the last one
};

namespace {

void window_free(std::unique_ptr<ra_window> &w) {
  if (!w) return;
  blk_batch_wait(&w->batch);
  blk_batch_free(&w->batch);
  w.reset();
}

void drop_windows(struct blk_readahead *ra) {
  window_free(ra->cur);
  window_free(ra->next);
  ra->active.store(false);
}

// Builds and submits the bios of a window of `len` bytes at `start`, without
// waiting for them. None when not a single bio could be submitted: the
// window is only an offer, and the read then goes to the device itself.
std::unique_ptr<ra_window> window_submit(struct block_device *bdev, struct request_queue *q, loff_t start,
                                         size_t len) {
  struct gendisk *disk = bdev->bd_disk;
  if (!disk) return nullptr;
  std::unique_ptr<ra_window> w(new ra_window);
  w->start = start;
  w->disk = disk;
  // Before the first bio: a write that ends later must invalidate the window.
  w->gen = host_disk_write_gen(disk);
  blk_batch_init(&w->batch);
  blk_batch_submit(&w->batch, bdev, q, start, len, false, nullptr);  // a build error only shortens it
  w->len = w->batch.bytes;
  if (!w->len) {
    window_free(w);
    return nullptr;
  }
  return w;
}

bool window_usable(const ra_window *w, struct block_device *bdev) {
  return w->disk == bdev->bd_disk && host_disk_write_gen(w->disk) == w->gen;
}

loff_t window_end(const ra_window *w) { return w->start + (loff_t)w->len; }

// The window that holds device offset `p`, moving on to the next window once
// the reader has left the current one. None when neither holds it.
ra_window *window_at(struct blk_readahead *ra, loff_t p) {
  if (ra->cur && p >= window_end(ra->cur.get())) {
    window_free(ra->cur);
    ra->cur = std::move(ra->next);
    ra->active.store(ra->cur != nullptr);
  }
  if (ra->cur && p >= ra->cur->start && p < window_end(ra->cur.get())) return ra->cur.get();
  return nullptr;
}

// Starts the windows afresh at `p` for reads of `len` bytes.
ra_window *start_windows(struct blk_readahead *ra, struct block_device *bdev, struct request_queue *q,
                         loff_t p, size_t len, uint64_t size) {
  drop_windows(ra);
  size_t first = (ra_first_reads * len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
  first = std::min(std::max(first, ra_min_bytes), ra_max_bytes(q));
  ra->cur = window_submit(bdev, q, p, (size_t)std::min<uint64_t>(first, size - (uint64_t)p));
  ra->next_len = std::min(2 * first, ra_max_bytes(q));
  ra->active.store(ra->cur != nullptr);
  return ra->cur.get();
}

// Submits the next window as soon as the reader is in the current one,
// unless the current one reaches the device's end: the device then has a
// whole window's time to fill the next one while the reader copies (a
// window served by a thread hand-off needs that lead).
void read_ahead(struct blk_readahead *ra, struct block_device *bdev, struct request_queue *q, uint64_t size) {
  ra_window *w = ra->cur.get();
  if (!w || ra->next) return;
  loff_t end = window_end(w);
  if ((uint64_t)end >= size) return;
  ra->next = window_submit(bdev, q, end, (size_t)std::min<uint64_t>(ra->next_len, size - (uint64_t)end));
  ra->next_len = std::min(2 * ra->next_len, ra_max_bytes(q));
}

// A sequential read: from the windows as far as they serve it, the rest from
// the device.
ssize_t read_sequential(struct blk_readahead *ra, struct block_device *bdev, struct request_queue *q,
                        char __user *dst, size_t len, loff_t pos, uint64_t size) {
  size_t done = 0;
  bool started = false;  // windows started afresh by this call
  while (done < len) {
    loff_t p = pos + (loff_t)done;
    ra_window *w = window_at(ra, p);
    if (w && !window_usable(w, bdev)) {
      // A write has ended since its bios were submitted: read it afresh, once.
      drop_windows(ra);
      if (started) break;
      w = nullptr;
    }
    if (!w) {
      if (started) break;
      started = true;
      w = start_windows(ra, bdev, q, p, len, size);
      if (!w) break;
    }
    read_ahead(ra, bdev, q, size);
    if (blk_batch_wait(&w->batch)) {
      drop_windows(ra);
      break;
    }
    size_t n = (size_t)std::min<uint64_t>((uint64_t)(window_end(w) - p), len - done);
    // A fault part way: the device read decides between -EFAULT and an I/O
    // error, exactly as without read-ahead.
    if (blk_batch_copy_out(&w->batch, (size_t)(p - w->start), dst + done, n))
      return blk_read_direct(bdev, q, dst, len, pos);
    done += n;
  }
  if (done < len) {
    ssize_t n = blk_read_direct(bdev, q, dst + done, len - done, pos + (loff_t)done);
    if (n < 0) return n;
  }
  return (ssize_t)len;
}

}  // namespace

struct blk_readahead *blk_readahead_alloc(void) {
  return new blk_readahead;
}

void blk_readahead_free(struct blk_readahead *ra) {
  if (!ra) return;
  {
    std::lock_guard<std::mutex> g(ra->lock);
    drop_windows(ra);
  }
  delete ra;
}

ssize_t blk_readahead_read(struct blk_readahead *ra, struct block_device *bdev, struct request_queue *q,
                           char __user *dst, size_t len, loff_t pos, uint64_t size) {
  if (!len) return 0;
  ssize_t n;
  if (len >= ra_max_bytes(q)) {
    blk_readahead_forget(ra);
    n = blk_read_direct(bdev, q, dst, len, pos);
  } else {
    std::lock_guard<std::mutex> g(ra->lock);
    if (pos == ra->next_pos.load()) {
      n = read_sequential(ra, bdev, q, dst, len, pos, size);
    } else {
      drop_windows(ra);
      n = blk_read_direct(bdev, q, dst, len, pos);
    }
  }
  ra->next_pos.store(n < 0 ? -1 : pos + (loff_t)n);
  return n;
}

void blk_readahead_forget(struct blk_readahead *ra) {
  if (!ra->active.load()) return;
  std::lock_guard<std::mutex> g(ra->lock);
  drop_windows(ra);
}
