// Open files on block devices, for the user side (u_open of "/dev/sda1").
//
// A read or write is cut into bios that respect the queue's limits (bytes per
// bio, pieces per bio, bytes per piece, and at most one page per piece). The
// pages come from alloc_page and the data moves between them and the caller's
// memory with copy_from_user/copy_to_user, so the calling process's memory
// checks apply. The bios are submitted from the calling task, a batch of
// them at a time, and waited for before the call returns.
//
// The host has no page cache, so without help a program that reads a device
// in small sequential pieces would wait for one full round trip to the
// device per call. Small sequential reads are therefore served from windows
// read ahead of the reader (blkdev_readahead.cpp), as the kernel's read-ahead
// does for buffered reads of a block device. A window is used only while no
// write to its disk has ended since its bios were submitted, so a read never
// returns data older than a write that completed before the read began.
// Large reads and all writes go to the device as described above.
#include "host/blkdev_file.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/bio.h"
#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/blkdev_readahead.h"
#include "host/fs.h"
#include "host/fs_external.h"
#include "host/internal.h"
#include "host/mem.h"
#include "host/uaccess.h"
#include "host/wait.h"

namespace {

struct blk_file {
  struct block_device *bdev;
  fmode_t mode;
  std::string path;
  struct dentry dentry;
  struct blk_readahead *ra;
};

// Bytes in flight per batch of a direct transfer: bounds the pages one call
// holds.
const size_t batch_bytes = 4u << 20;

void blk_file_end_io(struct bio *bio, int error) {
  struct blk_batch *b = (struct blk_batch *)bio->bi_private;
  if (error) {
    int expected = 0;
    __atomic_compare_exchange_n(&b->error, &expected, error, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  if (atomic_dec_and_test(&b->pending)) complete(&b->done);
}

void free_bio_pages(struct bio *bio) {
  for (unsigned int i = 0; i < bio->bi_vcnt; i++) __free_page(bio->bi_io_vec[i].bv_page);
  bio_put(bio);
}

// One batch of a direct transfer: builds, submits and waits for bios covering
// `len` bytes at `pos`. Returns `len` or a negative error.
ssize_t do_batch(struct block_device *bdev, struct request_queue *q, char __user *ubuf, size_t len,
                 loff_t pos, bool write) {
  struct blk_batch b;
  blk_batch_init(&b);
  int error = blk_batch_submit(&b, bdev, q, pos, len, write, ubuf);
  int io_error = blk_batch_wait(&b);
  if (!error) error = io_error;
  if (!error && !write) error = blk_batch_copy_out(&b, 0, ubuf, len);
  blk_batch_free(&b);
  return error ? error : (ssize_t)len;
}

ssize_t rw_direct(struct block_device *bdev, struct request_queue *q, char __user *ubuf, size_t len,
                  loff_t pos, bool write) {
  size_t total = 0;
  while (total < len) {
    size_t chunk = std::min(len - total, batch_bytes);
    ssize_t n = do_batch(bdev, q, ubuf + total, chunk, pos + (loff_t)total, write);
    if (n < 0) return n;
    total += (size_t)n;
  }
  return (ssize_t)total;
}

ssize_t blk_file_rw(struct file *file, char __user *ubuf, size_t len, loff_t *ppos, bool write) {
  struct blk_file *bf = (struct blk_file *)file->private_data;
  loff_t pos = *ppos;
  if (pos < 0 || (pos & 511) || (len & 511)) return -EINVAL;
  if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ))) return -EBADF;
  struct request_queue *q = bdev_get_queue(bf->bdev);
  if (!q) return -ENXIO;  // the disk is gone
  uint64_t size = (uint64_t)bdev_part(bf->bdev)->nr_sects << 9;
  if ((uint64_t)pos >= size) return write && len ? -ENOSPC : 0;
  if (len > size - (uint64_t)pos) len = (size_t)(size - (uint64_t)pos);
  ssize_t n;
  if (write) {
    n = rw_direct(bf->bdev, q, ubuf, len, pos, true);
    blk_readahead_forget(bf->ra);
  } else if (file->f_flags & O_DIRECT) {
    // As in the kernel: a direct read reaches the device as asked, with no
    // read-ahead.
    n = rw_direct(bf->bdev, q, ubuf, len, pos, false);
  } else {
    n = blk_readahead_read(bf->ra, bf->bdev, q, ubuf, len, pos, size);
  }
  if (n < 0) return n;
  *ppos = pos + (loff_t)n;
  return n;
}

}  // namespace

void blk_batch_init(struct blk_batch *b) {
  atomic_set(&b->pending, 1);
  b->error = 0;
  b->waited = false;
  init_completion(&b->done);
  b->bios.clear();
  b->bytes = 0;
}

int blk_batch_submit(struct blk_batch *b, struct block_device *bdev, struct request_queue *q, loff_t pos,
                     size_t len, bool write, const char __user *src) {
  unsigned int max_vecs = q->limits.max_segments < BIO_MAX_PAGES ? q->limits.max_segments : BIO_MAX_PAGES;
  unsigned int seg = q->limits.max_segment_size < PAGE_SIZE ? q->limits.max_segment_size & ~511u : PAGE_SIZE;
  size_t bio_max = (size_t)q->limits.max_sectors << 9;
  if (!seg || !max_vecs || bio_max < 512) return -EIO;
  int build_error = 0;
  // Plugged, so that a batch whose bios all wake one worker wakes it once.
  struct blk_plug plug;
  blk_start_plug(&plug);
  while (b->bytes < len && !build_error) {
    struct bio *bio = bio_alloc(GFP_KERNEL, max_vecs);
    if (!bio) {
      build_error = -ENOMEM;
      break;
    }
    size_t done = b->bytes;
    bio->bi_bdev = bdev;
    bio->bi_sector = (sector_t)(pos + (loff_t)done) >> 9;
    bio->bi_end_io = blk_file_end_io;
    bio->bi_private = b;
    size_t in_bio = 0;
    while (done + in_bio < len && in_bio < bio_max) {
      unsigned int piece =
          (unsigned int)std::min<size_t>({(size_t)seg, len - done - in_bio, bio_max - in_bio});
      struct page *page = alloc_page(GFP_KERNEL);
      if (!page) {
        build_error = -ENOMEM;
        break;
      }
      if (write && copy_from_user(page_address(page), src + done + in_bio, piece)) {
        __free_page(page);
        build_error = -EFAULT;
        break;
      }
      if (bio_add_page(bio, page, piece, 0) != (int)piece) {
        __free_page(page);
        break;  // the bio is full by the queue's own count
      }
      in_bio += piece;
    }
    if (!in_bio) {
      free_bio_pages(bio);
      if (!build_error) build_error = -EIO;
      break;
    }
    if (build_error) {
      // Nothing of a failed build is written: a write must not go half.
      free_bio_pages(bio);
      break;
    }
    b->bios.push_back(bio);
    atomic_inc(&b->pending);
    submit_bio(write ? WRITE : READ, bio);
    b->bytes += in_bio;
  }
  blk_finish_plug(&plug);
  return build_error;
}

int blk_batch_wait(struct blk_batch *b) {
  if (!b->waited) {
    // The completion is taken by this one wait; later calls must not wait.
    b->waited = true;
    if (atomic_dec_and_test(&b->pending)) complete(&b->done);
    wait_for_completion(&b->done);
  }
  return __atomic_load_n(&b->error, __ATOMIC_SEQ_CST);
}

int blk_batch_copy_out(struct blk_batch *b, size_t off, char __user *dst, size_t len) {
  size_t at = 0;  // batch offset of the current piece
  for (struct bio *bio : b->bios) {
    for (unsigned int i = 0; i < bio->bi_vcnt && len; i++) {
      struct bio_vec *bv = &bio->bi_io_vec[i];
      if (off < at + bv->bv_len) {
        size_t in = off - at;
        size_t n = std::min<size_t>(bv->bv_len - in, len);
        if (copy_to_user(dst, (char *)page_address(bv->bv_page) + in, n)) return -EFAULT;
        dst += n;
        off += n;
        len -= n;
      }
      at += bv->bv_len;
    }
  }
  return len ? -EFAULT : 0;
}

void blk_batch_free(struct blk_batch *b) {
  for (struct bio *bio : b->bios) free_bio_pages(bio);
  b->bios.clear();
  b->bytes = 0;
}

ssize_t blk_read_direct(struct block_device *bdev, struct request_queue *q, char __user *dst, size_t len,
                        loff_t pos) {
  return rw_direct(bdev, q, dst, len, pos, false);
}

namespace {

ssize_t blk_file_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) {
  return blk_file_rw(file, buf, len, ppos, false);
}

ssize_t blk_file_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) {
  return blk_file_rw(file, (char __user *)buf, len, ppos, true);
}

// The device file's own fsync does not ask a file system of the machine on
// the device to write back: that file system's flushes come in through this
// very call.
int blk_file_fsync(struct file *file, loff_t, loff_t, int) {
  return fsync_bdev_local(((struct blk_file *)file->private_data)->bdev);
}

int blk_file_release(struct inode *, struct file *file) {
  struct blk_file *bf = (struct blk_file *)file->private_data;
  blk_readahead_free(bf->ra);  // waits for the bios still reading ahead
  blkdev_put(bf->bdev, bf->mode);
  bdput(bf->bdev);
  delete bf;
  file->private_data = nullptr;
  return 0;
}

const struct file_operations blk_file_fops = {
    nullptr,         // owner
    nullptr,         // llseek
    blk_file_read,   // read
    blk_file_write,  // write
    nullptr,         // poll
    nullptr,         // unlocked_ioctl
    nullptr,         // compat_ioctl
    nullptr,         // mmap
    nullptr,         // open
    blk_file_release, blk_file_fsync,
};

}  // namespace

struct file *host_blkdev_open(const char *path, dev_t dev, int flags, int *err) {
  int dummy;
  if (!err) err = &dummy;
  if (path && !host_blkdev_lookup(path, &dev)) {
    *err = -ENODEV;
    return nullptr;
  }
  fmode_t mode = 0;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      mode = FMODE_READ;
      break;
    case O_WRONLY:
      mode = FMODE_WRITE;
      break;
    default:
      mode = FMODE_READ | FMODE_WRITE;
      break;
  }
  struct block_device *bdev = bdget(dev);
  if (!bdev) {
    *err = -ENODEV;
    return nullptr;
  }
  int ret = blkdev_get(bdev, mode, nullptr);
  if (ret) {
    bdput(bdev);
    *err = ret;
    return nullptr;
  }
  struct blk_file *bf = new blk_file;
  bf->bdev = bdev;
  bf->mode = mode;
  bf->path = path ? path : "";
  bf->dentry.d_name = bf->path.c_str();
  bf->ra = blk_readahead_alloc();
  struct file *f = host_file_alloc();
  f->f_op = &blk_file_fops;
  f->f_mode = mode;
  f->f_flags = (unsigned int)flags;
  f->private_data = bf;
  f->f_path.dentry = &bf->dentry;
  f->f_inode->i_rdev = dev;
  f->f_inode->i_bdev = bdev;
  f->f_inode->i_mode = S_IFBLK;
  struct hd_struct *part = bdev_part(bdev);
  f->f_inode->i_size = part ? (loff_t)(part->nr_sects << 9) : 0;
  *err = 0;
  return f;
}

bool host_blkdev_path_exists(const char *path) { return host_blkdev_lookup(path, nullptr); }
