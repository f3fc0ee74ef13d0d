// Backing-file access of the lent threads. Every transfer goes through the
// thread's staging buffer, which lives in the lending process's memory: the
// buffer holds one window of the backing file (write-back for pieces that
// follow each other, read-ahead for reads), so only the lent thread itself
// may call these functions. All of them may sleep.
#include "backupdriver/kfc.h"

#include "backupdriver/cow.h"

static inline loff_t window_start(const struct user_buffer *ub) { return ub->file_pos - ub->pos; }

static inline void empty_window(struct user_buffer *ub) {
  ub->pos = 0;
  ub->file_pos = 0;
}

// A piece that does not fit in the buffer would be copied past its end in
// the lending process's memory, and could never be read back whole.
static bool piece_fits(const struct user_buffer *ub, const struct bio_vec *bvec) {
  if ((long)bvec->bv_len <= (long)ub->size) return true;
  printk(KERN_ERR "%s: ERROR: staging buffer of %d bytes cannot hold a %u byte piece.\n", KOV_NAME, ub->size,
         bvec->bv_len);
  return false;
}

long buf_to_file_f_op(int rw, struct file *file, u64 m_buf, loff_t pos, long s, long need) {
  if (!file) {
    printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exisist.", KOV_NAME);
    return 0;
  }
  // The position is our own: the file's current position is not touched.
  loff_t lpos = pos;
  ssize_t ret = -EINVAL;
  if (rw) {
    if (file->f_op && file->f_op->write)
      ret = file->f_op->write(file, (const char __user *)m_buf, (size_t)s, &lpos);
  } else {
    if (file->f_op && file->f_op->read) ret = file->f_op->read(file, (char __user *)m_buf, (size_t)s, &lpos);
  }
  // A short read that still covers what the caller needs is a success; for
  // writes need equals s, so a short write fails and is not continued.
  if (ret == s || ret >= need) return ret;

  if (!rw)
    printk(KERN_ERR
           "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, needed "
           "%ld\n",
           KOV_NAME, (unsigned long long)lpos, s, (long)ret, need);
  else if (ret == -ENOSPC)
    printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", KOV_NAME,
           (unsigned long long)lpos, s);
  else
    printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld\n",
           KOV_NAME, (unsigned long long)lpos, s, (long)ret);
  return 0;
}

// Writes a dirty window to the file. A failed window is not retried: it is
// marked clean either way. With `reset` the buffer is emptied, otherwise the
// window stays for later reads.
long flush_ub(struct file *file, struct user_buffer *ub, int reset) {
  if (!ub->dirty) return 0;
  if (ub->pos == 0) return 0;
  long want = ub->pos;
  long written = buf_to_file_f_op(1, file, ub->addr, window_start(ub), want, want);
  ub->dirty = 0;
  if (reset) {
    empty_window(ub);
    ub->used = 0;
  }
  return written == want ? written : -1;
}

// Refills the buffer with up to a whole buffer of the file from `pos`; at
// least `size` bytes must come back.
long populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long size) {
  if (ub->dirty && flush_ub(file, ub, 1) < 0) return -1;
  // The read overwrites the buffer from its start, whatever it returns, so a
  // clean window it held is gone from here on.
  empty_window(ub);
  long got = buf_to_file_f_op(0, file, ub->addr, pos, ub->size, size);
  if (got < size) return -1;
  ub->pos = (int)got;
  ub->file_pos = pos + got;
  return got;
}

long bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos) {
  long len = bvec->bv_len;
  if (!piece_fits(ub, bvec)) return 0;

  loff_t start = window_start(ub);
  long off;
  if (ub->pos != 0 && start <= pos && pos <= ub->file_pos && pos + len <= start + ub->size) {
    off = (long)(pos - start);
  } else {
    if (ub->dirty) {
      if (flush_ub(file, ub, 1) < 0) return -1;
    }
    // A new, empty window that begins at the piece.
    ub->pos = 0;
    ub->file_pos = pos;
    off = 0;
  }
  if (len == 0) return 0;

  cond_resched();
  u64 to = ub->addr + (u64)off;
  if (copy_to_user((void __user *)to, (char *)kmap(bvec->bv_page) + bvec->bv_offset, (unsigned long)len)) {
    kunmap(bvec->bv_page);
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p!\n", KOV_NAME, len,
           (void *)to);
    return 0;
  }
  kunmap(bvec->bv_page);
  ub->used = 1;
  ub->dirty = 1;
  if (pos + len > ub->file_pos) {
    start = window_start(ub);
    ub->file_pos = pos + len;
    ub->pos = (int)(ub->file_pos - start);
  }
  if (ub->pos == ub->size) {
    if (flush_ub(file, ub, 0) < 0) return -1;
  }
  return len;
}

static inline bool piece_held(const struct user_buffer *ub, loff_t pos, long len) {
  return ub->pos > 0 && ub->file_pos > pos && pos >= window_start(ub) && pos + len <= ub->file_pos;
}

long bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos) {
  long len = bvec->bv_len;
  if (!piece_fits(ub, bvec)) return 0;

  int refills = 0;
  while (!piece_held(ub, pos, len)) {
    if (populate_ub(file, ub, pos, len) < 0) return -1;
    if (++refills == 2) return 0;
  }

  cond_resched();
  u64 from = ub->addr + (u64)(pos - window_start(ub));
  if (copy_from_user((char *)kmap(bvec->bv_page) + bvec->bv_offset, (const void __user *)from,
                     (unsigned long)len)) {
    kunmap(bvec->bv_page);
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n", KOV_NAME, len,
           (void *)from);
    return 0;
  }
  kunmap(bvec->bv_page);
  return len;
}

long bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos) {
  long ret;
  switch (rw) {
    case 1:
      ret = bvec_buffered_write(file, ub, bvec, pos);
      if (ret > 0) return ret;
      printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", KOV_NAME);
      return 0;
    case 0:
      ret = bvec_buffered_read(file, ub, bvec, pos);
      if (ret > 0) return ret;
      printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", KOV_NAME);
      return 0;
    default:
      printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n", KOV_NAME);
      return 0;
  }
}

void kernel_close_file(struct file *file) {
  if (!file) return;
  if (file->f_path.dentry)
    fput(file);
  else
    printk(KERN_ERR "%s: ERROR: File had no dentry!\n", KOV_NAME);
}
