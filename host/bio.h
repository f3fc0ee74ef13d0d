// Block I/O requests (bios) and their submission.
//
// Ownership: the submitter owns a bio until it passes it to
// generic_make_request/submit_bio; from then until bi_end_io runs, the queue's
// request function owns it. bi_end_io runs exactly once per bio, in
// completion context (a completion worker of the disk: it must not sleep)
// unless the bio was ended by a request function on its submitter's stack.
#pragma once

#include <source_location>

#include "host/atomic.h"
#include "host/mem.h"
#include "host/types.h"

struct bio;
struct block_device;
struct bio_set;

struct bio_vec {
  struct page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

typedef void(bio_end_io_t)(struct bio *, int);

// bi_rw flags, with the values of the target kernel.
#define REQ_WRITE 0x1UL
#define REQ_FAILFAST_DEV 0x2UL
#define REQ_SYNC 0x10UL
#define REQ_META 0x20UL
#define REQ_DISCARD 0x80UL
#define REQ_WRITE_SAME 0x200UL
#define REQ_FLUSH 0x800UL
#define REQ_RAHEAD 0x2000UL
#define READ 0
#define WRITE REQ_WRITE
#define READA REQ_RAHEAD

// bi_flags bits.
#define BIO_UPTODATE 0
#define BIO_CLONED 4

struct bio {
  sector_t bi_sector;  // first 512-byte sector on bi_bdev
  struct bio *bi_next;  // link in a bio_list
  struct block_device *bi_bdev;
  unsigned long bi_flags;  // BIO_* bits
  unsigned long bi_rw;     // REQ_* flags
  unsigned short bi_vcnt;  // pieces in bi_io_vec
  unsigned short bi_idx;   // first piece still to do
  unsigned int bi_phys_segments;
  unsigned int bi_size;  // bytes still to do
  unsigned int bi_max_vecs;
  atomic_t bi_cnt;  // references; bio_put frees at 0
  struct bio_vec *bi_io_vec;
  bio_end_io_t *bi_end_io;
  void *bi_private;
  struct bio_set *bi_pool;
};

#define bio_flagged(bio, flag) test_bit(flag, &(bio)->bi_flags)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_for_each_segment(bvl, bio, i) \
  for (i = (bio)->bi_idx; (bvl = bio_iovec_idx((bio), (i))), i < (bio)->bi_vcnt; i++)

#define BIO_MAX_PAGES 256

extern struct bio_set *fs_bio_set;

// A bio with room for `nr_iovecs` pieces, bi_cnt 1, BIO_UPTODATE set, or
// none. Sleeps when the flags allow it. Fault point "bio_alloc".
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs,
                             std::source_location loc = std::source_location::current());
static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs,
                                    std::source_location loc = std::source_location::current()) {
  return bio_alloc_bioset(gfp_mask, (int)nr_iovecs, fs_bio_set, loc);
}
void bio_get(struct bio *bio);
// Drops a reference; the last one frees the bio (not its pages).
void bio_put(struct bio *bio);
// Adds a piece; returns `len`, or 0 when the bio has no free slot or the
// piece would break the limits of bi_bdev's queue (set bi_bdev first).
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
// Ends the bio: clears BIO_UPTODATE when `error` is nonzero, then calls
// bi_end_io(bio, error). Never sleeps.
void bio_endio(struct bio *bio, int error);

// Splits a one-piece bio after `first_sectors` sectors. Both halves share the
// original's page; the original is ended (with the first error of the two)
// once both halves have ended and the caller has released the pair.
struct bio_pair {
  struct bio bio1, bio2;
  struct bio_vec bv1, bv2;
  atomic_t cnt;
  int error;
};
struct bio_pair *bio_split(struct bio *bi, int first_sectors);
void bio_pair_release(struct bio_pair *dbio);

// A singly linked FIFO of bios through bi_next.
struct bio_list {
  struct bio *head;
  struct bio *tail;
};

static inline int bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio) {
  bio->bi_next = nullptr;
  if (bl->tail)
    bl->tail->bi_next = bio;
  else
    bl->head = bio;
  bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio) {
  bio->bi_next = bl->head;
  bl->head = bio;
  if (!bl->tail) bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2) {
  if (!bl2->head) return;
  if (bl->tail)
    bl->tail->bi_next = bl2->head;
  else
    bl->head = bl2->head;
  bl->tail = bl2->tail;
}
static inline struct bio *bio_list_pop(struct bio_list *bl) {
  struct bio *bio = bl->head;
  if (bio) {
    bl->head = bl->head->bi_next;
    if (!bl->head) bl->tail = nullptr;
    bio->bi_next = nullptr;
  }
  return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl) {
  struct bio *bio = bl->head;
  bl->head = bl->tail = nullptr;
  return bio;
}

// Submits a bio to the queue of its device, as the target kernel does: a bio
// to a partition is first remapped to the whole disk (bi_bdev becomes the
// disk's device, bi_sector becomes absolute); a bio beyond the end of its
// device is ended with -EIO. If the calling task is already dispatching (its
// bio_list is set), the bio is parked on that list and dispatched after the
// running request function returns; otherwise the queue's make_request_fn is
// called at once, followed by every bio parked meanwhile, in order.
void generic_make_request(struct bio *bio);
void submit_bio(int rw, struct bio *bio);
