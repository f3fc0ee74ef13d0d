// Backing-file work items and the layout of the backing files: each lent I/O
// thread writes its own file as a sequence of 64 KiB slots; a chunk gets a
// thread and a slot once, when its in-flight record is first queued.
#pragma once

#include "backupdriver/chunk.h"
#include "host/kernel.h"

struct cow_session;
struct file_copy;

typedef void (*fc_end_io_t)(struct file_copy *fc, int err);

// One transfer between a bio's pages and a backing file.
struct file_copy {
  u64 rw;                 // 1: pages to file, 0: file to pages
  struct bio *bio;        // the pages; none once released by fc_copy_end_io
  struct cow_chunk *cc;   // places the data: old_chunk and new_chunk
  struct completion event;  // device read done (chunk copy) or the snapshot path's use
  u32 saved_size;         // bi_size kept across a clipped copy read
  loff_t file_start;      // byte offset in the backing file (calc_fc_file_start)
  loff_t disk_start;      // byte offset of the bio's first byte in the session's device
  sector_t size;          // current bi_size, refreshed by fc_add_page
  fc_end_io_t end_io;     // runs once when the transfer has ended
  struct list_head fc_list;  // link in the in-flight record's fc_list_head
};

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
             sector_t sector_offset, sector_t sector_shift, fc_end_io_t end_io, u64 rw);
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size);
int fc_add_page(struct file_copy *fc, struct page *page);
void fc_endio(struct file_copy *fc, int err);
u64 mod(u64 x, u64 y);
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk);
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs);
void assign_thread_chunk(struct if_chunk *ic, struct cow_session *cs);
void add_fc_io(struct if_chunk *ic, struct cow_session *cs);

// Copies between a request's pages and the pages of an in-flight copy, by
// device position: rw 1 from the request into the copy, 0 the other way.
// Returns the bytes copied.
unsigned int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc, struct bio *bio,
                            int rw);
loff_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);
unsigned int bvec_to_if_chunk(struct if_chunk *ic, struct bio_vec *bvec, loff_t bvec_disk_pos, int rw);
unsigned int bvec_to_if_bvec(struct bio_vec *bio_bvec, loff_t bio_bvec_disk_pos, struct bio_vec *if_bvec,
                             loff_t if_bvec_disk_pos, int rw);
