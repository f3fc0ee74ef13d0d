// Backing-file access through a lent thread's staging buffer: a one-window
// write-back and read-ahead cache of the thread's backing file, in the
// memory of the lending process (so only that thread may use it).
#pragma once

#include "host/kernel.h"

struct user_buffer {
  u64 addr;       // staging buffer in the lending process
  int size;       // its capacity in bytes
  int pos;        // valid bytes at the start of the buffer
  int used;
  int dirty;      // the valid bytes are newer than the file
  loff_t file_pos;  // file offset just past the valid bytes
};

long bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
long bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
long bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
long populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long size);
long flush_ub(struct file *file, struct user_buffer *ub, int reset);
long buf_to_file_f_op(int rw, struct file *file, u64 m_buf, loff_t pos, long s, long need);
void kernel_close_file(struct file *file);
