// Bios: allocation, pieces, completion and the one-page split.
#include "host/bio.h"

#include <cstdlib>
#include <cstring>

#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/counter.h"
#include "host/debug.h"
#include "host/faults.h"
#include "host/mem.h"
#include "host/objcache.h"
#include "host/printk.h"

// The host has one bio set; bios remember it in bi_pool so that bio_put can
// tell them from the halves of a bio_pair, which live inside the pair.
struct bio_set {
  const char *name;
};
static struct bio_set host_fs_bio_set = {"fs_bio_set"};
struct bio_set *fs_bio_set = &host_fs_bio_set;

long host_bios_live(void) { return host_counter_read(HOST_COUNTER_BIOS); }

static struct bio *bio_alloc_raw(int nr_iovecs, struct bio_set *bs) {
  if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES) return nullptr;
  // The piece array follows the bio in the same allocation.
  size_t size = sizeof(struct bio) + (size_t)nr_iovecs * sizeof(struct bio_vec);
  struct bio *bio = (struct bio *)host_heap_alloc(size, true);
  if (!bio) return nullptr;
  bio->bi_max_vecs = (unsigned int)nr_iovecs;
  bio->bi_io_vec = nr_iovecs ? (struct bio_vec *)(bio + 1) : nullptr;
  bio->bi_pool = bs ? bs : fs_bio_set;
  atomic_set(&bio->bi_cnt, 1);
  set_bit(BIO_UPTODATE, &bio->bi_flags);
  host_counter_add(HOST_COUNTER_BIOS, 1);
  return bio;
}

struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs, std::source_location loc) {
  if (gfp_mask & __GFP_WAIT) might_sleep(loc);
  if (fault_should_fail(FAULT_POINT("bio_alloc"))) return nullptr;
  return bio_alloc_raw(nr_iovecs, bs);
}

struct bio *host_bio_alloc_nofault(int nr_iovecs) {
  return bio_alloc_raw(nr_iovecs, fs_bio_set);
}

void bio_get(struct bio *bio) { atomic_inc(&bio->bi_cnt); }

void bio_put(struct bio *bio) {
  int left = atomic_dec_return(&bio->bi_cnt);
  if (left > 0) return;
  if (left < 0) {
    host_bug("bio_put of a freed bio %p", (void *)bio);
    return;
  }
  // The halves of a bio_pair belong to the pair (bio_pair_release frees it).
  if (!bio->bi_pool) return;
  host_counter_add(HOST_COUNTER_BIOS, -1);
  host_heap_free(bio);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset) {
  if (!page || len == 0 || offset + len > PAGE_SIZE || offset + len < offset) return 0;
  if (bio_flagged(bio, BIO_CLONED)) return 0;
  if (bio->bi_vcnt >= bio->bi_max_vecs) return 0;
  if (bio->bi_size + len < bio->bi_size) return 0;
  struct request_queue *q = bio->bi_bdev ? bdev_get_queue(bio->bi_bdev) : nullptr;
  if (q) {
    if (((bio->bi_size + len) >> 9) > q->limits.max_sectors) return 0;
    if (len > q->limits.max_segment_size) return 0;
    if ((unsigned int)bio->bi_vcnt + 1 > q->limits.max_segments) return 0;
  }
  struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
  bv->bv_page = page;
  bv->bv_len = len;
  bv->bv_offset = offset;
  bio->bi_vcnt++;
  bio->bi_phys_segments = bio->bi_vcnt;
  bio->bi_size += len;
  return (int)len;
}

static void bio_end(struct bio *bio, int error) {
  if (error)
    clear_bit(BIO_UPTODATE, &bio->bi_flags);
  else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
    error = -EIO;  // a lower layer already failed it
  if (bio->bi_end_io) bio->bi_end_io(bio, error);
}

// A write's disk gets a new write generation before the end routine runs: the
// data is in place by now, and whoever the end routine wakes must find the
// generation raised, so that read-ahead taken before the write is not served
// after it. A failed write counts too: part of it may have landed.
void bio_endio(struct bio *bio, int error) {
  if (host_bio_writes(bio) && bio->bi_bdev)
    host_disk_note_write(bio->bi_bdev->bd_disk);
  bio_end(bio, error);
}

void host_bio_endio_noted(struct bio *bio, int error) { bio_end(bio, error); }

// Each half's completion and the caller's release drop one count of the pair;
// the last one ends the original with the first error any half reported.
void bio_pair_release(struct bio_pair *bp) {
  if (!atomic_dec_and_test(&bp->cnt)) return;
  struct bio *master = (struct bio *)bp->bio1.bi_private;
  int error = __atomic_load_n(&bp->error, __ATOMIC_SEQ_CST);
  kfree(bp);
  bio_endio(master, error);
}

static void bio_pair_note_error(struct bio_pair *bp, int err) {
  if (!err) return;
  int expected = 0;
  __atomic_compare_exchange_n(&bp->error, &expected, err, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void bio_pair_end_1(struct bio *bi, int err) {
  struct bio_pair *bp = container_of(bi, struct bio_pair, bio1);
  bio_pair_note_error(bp, err);
  bio_pair_release(bp);
}

static void bio_pair_end_2(struct bio *bi, int err) {
  struct bio_pair *bp = container_of(bi, struct bio_pair, bio2);
  bio_pair_note_error(bp, err);
  bio_pair_release(bp);
}

struct bio_pair *bio_split(struct bio *bi, int first_sectors) {
  if (bi->bi_vcnt != 1 || bi->bi_idx != 0 || first_sectors <= 0 ||
      ((unsigned int)first_sectors << 9) >= bi->bi_size) {
    host_bug("bio_split of a bio it cannot split (vcnt %u idx %u size %u first %d)", bi->bi_vcnt, bi->bi_idx,
             bi->bi_size, first_sectors);
    return nullptr;
  }
  struct bio_pair *bp = (struct bio_pair *)kmalloc(sizeof(*bp), GFP_NOIO);
  if (!bp) return nullptr;
  unsigned int first_bytes = (unsigned int)first_sectors << 9;
  atomic_set(&bp->cnt, 3);
  bp->error = 0;
  bp->bio1 = *bi;
  bp->bio2 = *bi;
  bp->bv1 = bi->bi_io_vec[0];
  bp->bv2 = bi->bi_io_vec[0];
  bp->bio1.bi_size = first_bytes;
  bp->bio2.bi_sector += (sector_t)first_sectors;
  bp->bio2.bi_size -= first_bytes;
  if (bi->bi_io_vec[0].bv_len >= first_bytes) {
    bp->bv1.bv_len = first_bytes;
    bp->bv2.bv_offset += first_bytes;
    bp->bv2.bv_len -= first_bytes;
  }
  struct bio *halves[2] = {&bp->bio1, &bp->bio2};
  for (struct bio *h : halves) {
    h->bi_next = nullptr;
    h->bi_pool = nullptr;  // owned by the pair
    h->bi_max_vecs = 1;
    h->bi_vcnt = 1;
    h->bi_idx = 0;
    h->bi_phys_segments = 1;
    h->bi_flags = 1UL << BIO_UPTODATE;
    atomic_set(&h->bi_cnt, 1);
  }
  bp->bio1.bi_end_io = bio_pair_end_1;
  bp->bio2.bi_end_io = bio_pair_end_2;
  bp->bio1.bi_io_vec = &bp->bv1;
  bp->bio2.bi_io_vec = &bp->bv2;
  // bio1 carries the original for the release; bio2 points at its pair.
  bp->bio1.bi_private = bi;
  bp->bio2.bi_private = bp;
  return bp;
}
