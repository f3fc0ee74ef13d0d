// Backing-file work items, the placement of preserved chunks in the lent
// threads' files, and the copy between a request and a copy still in memory.
//
// Layout: every lent I/O thread writes its own backing file as a plain
// sequence of 64 KiB slots. A chunk is given a thread (old_chunk modulo the
// threads that had joined) and that thread's next slot once, the first time
// its in-flight record is queued; both are kept only in the chunk's
// cow_chunk.
#include "backupdriver/fc.h"

#include "backupdriver/cow.h"
#include "backupdriver/session.h"

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
             sector_t sector_offset, sector_t sector_shift, fc_end_io_t end_io, u64 rw) {
  (void)chunk_size;
  fc->bio = bio;
  fc->cc = cc;
  fc->end_io = end_io;
  fc->rw = rw;
  init_completion(&fc->event);
  fc->disk_start = (loff_t)((bio->bi_sector - sector_offset) << sector_shift);
  // Filled later (the copy read, calc_fc_file_start, fc_add_page); cleared
  // here because work items come from a cache that does not zero them.
  fc->saved_size = 0;
  fc->file_start = 0;
  fc->size = 0;
  INIT_LIST_HEAD(&fc->fc_list);
}

void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size) {
  fc->file_start =
      (loff_t)(chunk_size * fc->cc->new_chunk) + fc->disk_start - (loff_t)(chunk_size * fc->cc->old_chunk);
}

int fc_add_page(struct file_copy *fc, struct page *page) {
  int len = bio_add_page(fc->bio, page, PAGE_SIZE, 0);
  fc->size = fc->bio->bi_size;
  return len;
}

void fc_endio(struct file_copy *fc, int err) {
  if (fc->end_io) fc->end_io(fc, err);
}

u64 mod(u64 x, u64 y) {
  u32 divisor = (u32)y;
  if (!divisor) return 0;
  return x % divisor;
}

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk) {
  unsigned long flags;
  spin_lock_irqsave(&cs->pos_lock, flags);
  cc->old_chunk = chunk;
  cs->pos++;
  spin_unlock_irqrestore(&cs->pos_lock, flags);
}

// Caller holds io_threads_lock: the read-and-advance of thread_pos is what
// keeps two chunks from ever sharing a slot of one thread.
void assign_thread_chunk(struct if_chunk *ic, struct cow_session *cs) {
  struct cow_chunk *cc = ic->cc;
  if (cc->thread >= 0) return;
  struct io_thread_info *ti = cs->thread_info;
  int t = (int)mod(cc->old_chunk, (u64)atomic_read(&ti->io_threads_started));
  struct io_thread *iot = ti->io_threads[t];
  cc->thread = t;
  cc->new_chunk = iot->thread_pos;
  iot->thread_pos++;
}

// Caller holds io_threads_lock.
void add_fc_io(struct if_chunk *ic, struct cow_session *cs) {
  struct io_thread *iot = cs->thread_info->io_threads[ic->cc->thread];
  list_add_tail(&ic->submit_list, &iot->io_list);
  if (ic->anon)
    atomic_inc(&iot->pending_anon_io);
  else
    atomic_inc(&iot->pending_io);
  // The thread sleeps until its wake condition holds and would go straight
  // back to sleep on any other wake-up; waking it only when this append made
  // the condition true saves a thread switch per queued copy while copies
  // collect into a batch. Appends are serialised by io_threads_lock, so the
  // append that makes the condition true is always the one that wakes.
  if (io_thread_has_work(cs, iot)) wake_up(&iot->io_wait);
}

// The caller has taken the reference on ic->count that the I/O thread drops
// when it is done with the record.
//
// A queue is closed once its thread has passed its exit test, or once the
// session's queued work was failed because no thread serves it; both are
// decided under io_threads_lock, so an item is either queued before that
// decision (and served or failed with the rest) or sees the queue closed here.
// Such an item is ended with -EIO at once, as the cleanup ends queued work:
// nothing would ever take it off the queue, and a request waiting for it
// would wait for the stop, which may never come.
//
// Nobody else works on the item's file_copy records meanwhile: a chunk copy's
// maker still holds virt_lock, a snapshot-device item is its submitter's
// alone. So the item is ended without taking virt_lock, which would
// deadlock against the maker.
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs) {
  unsigned long flags;
  bool closed;

  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  assign_thread_chunk(ic, cs);
  closed = cs->thread_info->io_threads[ic->cc->thread]->closed;
  if (!closed) add_fc_io(ic, cs);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);

  if (closed) {
    cleanup_ic(ic, cs);
    // As after the thread's own I/O: the pages are gone, so a reader of the
    // in-flight chunk must not look for its data in them.
    atomic_inc(&ic->processed);
    put_and_dec_if(cs, ic);
  }
}

loff_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio) {
  (void)cc;
  return (loff_t)(bio->bi_sector << cs->sector_shift);
}

unsigned int bvec_to_if_bvec(struct bio_vec *bio_bvec, loff_t bio_bvec_disk_pos, struct bio_vec *if_bvec,
                             loff_t if_bvec_disk_pos, int rw) {
  unsigned int bio_skip = 0, if_skip = 0;
  if (bio_bvec_disk_pos < if_bvec_disk_pos)
    bio_skip = (unsigned int)(if_bvec_disk_pos - bio_bvec_disk_pos);
  else
    if_skip = (unsigned int)(bio_bvec_disk_pos - if_bvec_disk_pos);
  if (bio_skip >= bio_bvec->bv_len || if_skip >= if_bvec->bv_len) return 0;
  unsigned int len = min_t(unsigned int, bio_bvec->bv_len - bio_skip, if_bvec->bv_len - if_skip);

  char *bio_data = (char *)kmap_atomic(bio_bvec->bv_page) + bio_bvec->bv_offset + bio_skip;
  char *if_data = (char *)kmap_atomic(if_bvec->bv_page) + if_bvec->bv_offset + if_skip;
  if (rw)
    memcpy(if_data, bio_data, len);
  else
    memcpy(bio_data, if_data, len);
  kunmap_atomic(if_data);
  kunmap_atomic(bio_data);
  return len;
}

unsigned int bvec_to_if_chunk(struct if_chunk *ic, struct bio_vec *bvec, loff_t bvec_disk_pos, int rw) {
  unsigned int copied = 0;
  loff_t bvec_end = bvec_disk_pos + bvec->bv_len;
  struct file_copy *fc;
  list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
    struct bio *fbio = fc->bio;
    if (!fbio) continue;
    loff_t pos = fc->disk_start;
    for (unsigned int i = 0; i < fbio->bi_vcnt; i++) {
      struct bio_vec *if_bvec = &fbio->bi_io_vec[i];
      loff_t if_end = pos + if_bvec->bv_len;
      if (bvec_disk_pos < if_end && pos < bvec_end)
        copied += bvec_to_if_bvec(bvec, bvec_disk_pos, if_bvec, pos, rw);
      pos = if_end;
    }
  }
  return copied;
}

unsigned int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc,
                            struct bio *bio, int rw) {
  unsigned int copied = 0;
  loff_t pos = calc_bio_disk_pos(cs, cc, bio);
  struct bio_vec *bvec;
  int i;
  bio_for_each_segment(bvec, bio, i) {
    copied += bvec_to_if_chunk(ic, bvec, pos, rw);
    pos += bvec->bv_len;
  }
  return copied;
}
