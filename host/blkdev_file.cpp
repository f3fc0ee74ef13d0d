// Open files on block devices, for the user side (u_open of "/dev/sda1").
//
// A read or write is cut into bios that respect the queue's limits (bytes per
// bio, pieces per bio, bytes per piece, and at most one page per piece). The
// pages come from alloc_page and the data moves between them and the caller's
// memory with copy_from_user/copy_to_user, so the calling process's memory
// checks apply. The bios are submitted from the calling task, a window of
// them at a time, and waited for before the call returns.
#include "host/blkdev_file.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/bio.h"
#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/fs.h"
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
};

// Bytes in flight per window: bounds the pages one call holds.
const size_t window_bytes = 4u << 20;

struct window {
  atomic_t pending;  // submitted bios not yet ended, plus the submitter's hold
  int error;         // the first error; atomic
  struct completion done;
  std::vector<struct bio *> bios;
};

void blk_file_end_io(struct bio *bio, int error) {
  struct window *w = (struct window *)bio->bi_private;
  if (error) {
    int expected = 0;
    __atomic_compare_exchange_n(&w->error, &expected, error, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  if (atomic_dec_and_test(&w->pending)) complete(&w->done);
}

void free_bio_pages(struct bio *bio) {
  for (unsigned int i = 0; i < bio->bi_vcnt; i++) __free_page(bio->bi_io_vec[i].bv_page);
  bio_put(bio);
}

// One window: builds, submits and waits for bios covering up to `len` bytes
// at `pos`. Returns the bytes moved or a negative error.
ssize_t do_window(struct block_device *bdev, struct request_queue *q, char __user *ubuf, size_t len,
                  loff_t pos, bool write) {
  struct window w;
  atomic_set(&w.pending, 1);
  w.error = 0;
  init_completion(&w.done);
  unsigned int max_vecs = q->limits.max_segments < BIO_MAX_PAGES ? q->limits.max_segments : BIO_MAX_PAGES;
  unsigned int seg = q->limits.max_segment_size < PAGE_SIZE ? q->limits.max_segment_size & ~511u : PAGE_SIZE;
  size_t bio_max = (size_t)q->limits.max_sectors << 9;
  if (!seg || !max_vecs || bio_max < 512) return -EIO;
  int build_error = 0;
  size_t done = 0;
  while (done < len && !build_error) {
    struct bio *bio = bio_alloc(GFP_KERNEL, max_vecs);
    if (!bio) {
      build_error = -ENOMEM;
      break;
    }
    bio->bi_bdev = bdev;
    bio->bi_sector = (sector_t)(pos + (loff_t)done) >> 9;
    bio->bi_end_io = blk_file_end_io;
    bio->bi_private = &w;
    size_t in_bio = 0;
    while (done + in_bio < len && in_bio < bio_max) {
      unsigned int piece =
          (unsigned int)std::min<size_t>({(size_t)seg, len - done - in_bio, bio_max - in_bio});
      struct page *page = alloc_page(GFP_KERNEL);
      if (!page) {
        build_error = -ENOMEM;
        break;
      }
      if (write && copy_from_user(page_address(page), ubuf + done + in_bio, piece)) {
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
    w.bios.push_back(bio);
    atomic_inc(&w.pending);
    submit_bio(write ? WRITE : READ, bio);
    done += in_bio;
  }
  if (atomic_dec_and_test(&w.pending)) complete(&w.done);
  wait_for_completion(&w.done);
  int error = build_error ? build_error : __atomic_load_n(&w.error, __ATOMIC_SEQ_CST);
  size_t off = 0;
  for (struct bio *bio : w.bios) {
    for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
      struct bio_vec *bv = &bio->bi_io_vec[i];
      if (!write && !error && copy_to_user(ubuf + off, page_address(bv->bv_page), bv->bv_len))
        error = -EFAULT;
      off += bv->bv_len;
    }
    free_bio_pages(bio);
  }
  return error ? error : (ssize_t)done;
}

ssize_t blk_file_rw(struct file *file, char __user *ubuf, size_t len, loff_t *ppos, bool write) {
  struct blk_file *bf = (struct blk_file *)file->private_data;
  loff_t pos = *ppos;
  if (pos < 0 || (pos & 511) || (len & 511)) return -EINVAL;
  if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ))) return -EBADF;
  struct request_queue *q = bdev_get_queue(bf->bdev);
  if (!q) return -ENXIO;  // the disk is gone
  uint64_t size = (uint64_t)bf->bdev->bd_part->nr_sects << 9;
  if ((uint64_t)pos >= size) return write && len ? -ENOSPC : 0;
  if (len > size - (uint64_t)pos) len = (size_t)(size - (uint64_t)pos);
  size_t total = 0;
  while (total < len) {
    size_t chunk = std::min(len - total, window_bytes);
    ssize_t n = do_window(bf->bdev, q, ubuf + total, chunk, pos + (loff_t)total, write);
    if (n < 0) return n;
    total += (size_t)n;
  }
  *ppos = pos + (loff_t)total;
  return (ssize_t)total;
}

ssize_t blk_file_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) {
  return blk_file_rw(file, buf, len, ppos, false);
}

ssize_t blk_file_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) {
  return blk_file_rw(file, (char __user *)buf, len, ppos, true);
}

int blk_file_fsync(struct file *file, loff_t, loff_t, int) {
  return fsync_bdev(((struct blk_file *)file->private_data)->bdev);
}

int blk_file_release(struct inode *, struct file *file) {
  struct blk_file *bf = (struct blk_file *)file->private_data;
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
  struct file *f = host_file_alloc();
  f->f_op = &blk_file_fops;
  f->f_mode = mode;
  f->f_flags = (unsigned int)flags;
  f->private_data = bf;
  f->f_path.dentry = &bf->dentry;
  f->f_inode->i_rdev = dev;
  f->f_inode->i_bdev = bdev;
  f->f_inode->i_size = bdev->bd_part ? (loff_t)(bdev->bd_part->nr_sects << 9) : 0;
  *err = 0;
  return f;
}

bool host_blkdev_path_exists(const char *path) { return host_blkdev_lookup(path, nullptr); }
