// The snapshot request path: every request to a replica "kov%d" is turned
// into the point-in-time image of its origin, chunk by chunk. A preserved
// chunk is served from the backing file by the chunk's I/O thread, a chunk
// whose copy is in flight from the copy's pages, an untouched chunk by the
// origin itself behind a read gate. Writes to the replica never reach the
// origin.
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"

// A replica request is at most one page (the replica queue's limits).
#define VIRT_MAX_BIO_SIZE 4096

// Tries at allocating a page-cache entry.
#define SPC_ALLOC_TRIES 2

// Ends a request (or piece) that is not served. Every caller learns of it:
// a read ended with 0 would hand over pages that hold no part of the image,
// and a write ended with 0 would be lost without a word.
static void complete_at_once(struct bio *bio) { bio_endio(bio, -EIO); }

// Called by prep_chunk_list between its two lookups when set, with
// session_work_lock held. Lets a test finish a chunk's copy in exactly that
// window; none in normal operation.
void (*prep_lookup_hook)(struct cow_session *cs, struct chunk_list *cl);

void save_info(struct bio *bio, struct saved_info *si) {
  si->bi_size = bio->bi_size;
  si->bi_sector = bio->bi_sector;
  si->bi_private = bio->bi_private;
  si->bi_end_io = bio->bi_end_io;
  si->bi_bdev = bio->bi_bdev;
  si->bi_idx = bio->bi_idx;
}

void restore_info(struct saved_info *si, struct bio *bio) {
  bio->bi_size = si->bi_size;
  bio->bi_sector = si->bi_sector;
  bio->bi_private = si->bi_private;
  bio->bi_end_io = si->bi_end_io;
  bio->bi_bdev = si->bi_bdev;
  bio->bi_idx = si->bi_idx;
}

// ---------------------------------------------------------------------------
// What a piece holds
// ---------------------------------------------------------------------------

// Gives back what preparing a piece took and its handler has not used: a
// read registration (as if the read had completed), an in-flight reference,
// and for a record the piece made, both of its gates, so that no origin
// write is left waiting at any of them.
static void release_piece(struct cow_session *cs, struct chunk_list *cl) {
  if (cl->rbwl) {
    complete_read_gate(cs, cl->rbwl);
    cl->rbwl = nullptr;
  }
  if (cl->ic) {
    if (cl->new_ic == 1) {
      up(&cl->ic->real_lock);
      up(&cl->ic->virt_lock);
      cl->new_ic = 0;
    }
    put_and_dec_if(cs, cl->ic);
    cl->ic = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Preparation
// ---------------------------------------------------------------------------

int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw) {
  unsigned long flags;

  cl->cs = cs;

  // The in-flight record first, the chunk table second: a copy enters the
  // chunk table before its record can go, and records are made only under
  // session_work_lock (held here), so a chunk missing from both is
  // untouched. The other order could miss a copy that completed between the
  // two lookups and read the origin it was made to protect.
  cl->ic = get_and_inc_if(cs, cl->chunk);
  if (cl->ic) cl->new_ic = 0;

  if (prep_lookup_hook) prep_lookup_hook(cs, cl);

  spin_lock_irqsave(&cs->chunk_lock, flags);
  cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
  spin_unlock_irqrestore(&cs->chunk_lock, flags);

  if (rw) {
    if (!cl->cc && !cl->ic) {
      struct if_chunk *ic = alloc_if_chunk(cl->chunk);
      if (!ic) {
        printk(KERN_ERR "%s: ERROR: could not allocate new ic for chunk: %llu.\n", KOV_NAME,
               (unsigned long long)cl->chunk);
        return 0;
      }
      // Both gates start closed and stay so until this piece has the copy
      // in the chunk table.
      ic->created = 2;
      add_and_inc_if(cs, ic);
      cl->ic = ic;
      cl->new_ic = 1;
    }
    return 0;
  }

  if (is_error(cs)) {
    // A failed session serves no reads (handle_virt_read fails the piece):
    // nothing is taken that would only have to be given back.
    if (cl->ic) put_and_dec_if(cs, cl->ic);
    cl->ic = nullptr;
    cl->cc = nullptr;
    return 0;
  }
  if (cl->cc || cl->ic) return 0;

  cl->rbwl = register_read_gate(cs, cl->chunk);
  return 0;
}

// The common case of a backup, a chunk that is preserved, decided without
// session_work_lock: a chunk that is in the chunk table and has no in-flight
// record is preserved for good. A chunk gets at most one record in its life
// (records are made under session_work_lock only for chunks found in
// neither table), and its maker puts the copy into the chunk table before
// the record can go. So once the chunk table holds the chunk, no record can
// be made for it any more, and a record missing after that lookup has gone
// with its copy written. Anything else is decided under the lock. Returns
// true with cl->cc set when the piece is decided.
static bool prep_preserved_piece(struct cow_session *cs, struct chunk_list *cl) {
  unsigned long flags;
  struct cow_chunk *cc;
  bool in_flight;

  if (is_error(cs)) return false;
  spin_lock_irqsave(&cs->chunk_lock, flags);
  cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
  spin_unlock_irqrestore(&cs->chunk_lock, flags);
  if (!cc) return false;
  spin_lock_irqsave(&cs->if_lock, flags);
  in_flight = get_if_chunk(&cs->if_table, cl->chunk) != nullptr;
  spin_unlock_irqrestore(&cs->if_lock, flags);
  if (in_flight) return false;
  cl->cs = cs;
  cl->cc = cc;
  return true;
}

// ---------------------------------------------------------------------------
// Serving one piece
// ---------------------------------------------------------------------------

void vrt_bio_endIO(struct bio *bio, int err) {
  struct saved_info *si = (struct saved_info *)bio->bi_private;
  struct cow_session *cs = si->cs;

  // The origin's data is the image only if the session was still valid
  // when the read had been carried out: from its failure or stop on, origin
  // writers pass this session by, gate or no gate.
  if (!err && !is_valid_session(cs)) err = -EIO;
  if (si->rbwl) complete_read_gate(cs, si->rbwl);
  restore_info(si, bio);
  // bio_endio keeps an error of the origin: it is passed on as it is, and
  // the cleared up-to-date flag tells the same.
  bio_endio(bio, err);
  put_saved_info(si);
  dec_users(cs);
}

void virt_fc_end_io(struct file_copy *fc, int err) { bio_endio(fc->bio, err); }

// Sends the piece to the origin, with the read gate it holds (if any) handed
// to its completion.
static int virt_to_origin(struct handle_io *hio) {
  struct cow_session *cs = hio->cs;
  struct chunk_list *cl = hio->cl;
  struct bio *bio = hio->bio;
  struct request_queue *q = hio->bdev->bd_disk ? hio->bdev->bd_disk->queue : nullptr;
  struct saved_info *si;

  if (!q) {
    printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", KOV_NAME);
    invalidate_session(cs, "GET QUEUE ERROR");
    return -1;
  }
  si = alloc_saved_info();
  if (!si) {
    invalidate_session(cs, "OUT OF MEMORY");
    return -1;
  }
  // An invalid session can leave an in-flight reference here.
  if (cl->ic) {
    put_and_dec_if(cs, cl->ic);
    cl->ic = nullptr;
  }

  save_info(bio, si);
  inc_users(cs);
  si->cs = cs;
  si->rbwl = cl->rbwl;
  cl->rbwl = nullptr;

  bio->bi_end_io = vrt_bio_endIO;
  bio->bi_private = si;
  bio->bi_bdev = hio->bdev;
  bio->bi_sector += cs->part.start_sect;
  hio->mrf(q, bio);
  return 0;
}

// Pieces of preserved chunks that a plugged submitter sends (a read-ahead
// window: many one-page requests in a row) are held back until its batch
// ends, and the pieces of one chunk in one direction that follow each other
// share one work item: the I/O thread then takes a run of pieces in one go,
// and the submitter queues one item per run and wakes each thread once per
// batch instead of once per page. Reads and writes are held alike, so that
// the batch reaches the threads in the order it was sent. The record belongs
// to the plugging task alone.
struct virt_plug {
  struct blk_plug_cb cb;      // first: the host allocates and frees the record
  struct cow_session *cs;     // with a users reference until the batch is queued
  struct list_head items;     // anonymous items not yet queued, in submission order
};

// Called by virt_unplug with the held items (linked through submit_list)
// before they are queued when set; none in normal operation.
void (*virt_unplug_hook)(struct cow_session *cs, struct list_head *items);

// The end of the batch: every held item is queued, in order, as it would have
// been at once.
static void virt_unplug(struct blk_plug_cb *cb, bool from_schedule) {
  struct virt_plug *vp = container_of(cb, struct virt_plug, cb);
  struct if_chunk *ic, *next;

  (void)from_schedule;
  if (virt_unplug_hook) virt_unplug_hook(vp->cs, &vp->items);
  list_for_each_entry_safe(ic, next, &vp->items, submit_list) {
    list_del_init(&ic->submit_list);
    submit_ic_file_io(ic, vp->cs);
  }
  dec_users(vp->cs);
}

// The work item that a piece of `cc` in direction `rw` sent by a plugged
// submitter joins: the last held item when it is for the same chunk and
// direction, else a new one held behind it. None when the submitter is not
// plugged or memory ran out (the piece is then queued at once).
static struct if_chunk *virt_plugged_item(struct cow_session *cs, struct cow_chunk *cc, int rw) {
  struct blk_plug_cb *cb = blk_check_plugged(virt_unplug, cs, sizeof(struct virt_plug));
  struct virt_plug *vp;
  struct if_chunk *ic;

  if (!cb) return nullptr;
  vp = container_of(cb, struct virt_plug, cb);
  if (!vp->cs) {
    // New for this batch: the session stays until the batch is queued.
    inc_users(cs);
    vp->cs = cs;
    INIT_LIST_HEAD(&vp->items);
  }
  if (!list_empty(&vp->items)) {
    ic = list_last_entry(&vp->items, struct if_chunk, submit_list);
    if (ic->cc == cc && !list_empty(&ic->fc_list_head) &&
        list_first_entry(&ic->fc_list_head, struct file_copy, fc_list)->rw == (u64)rw)
      return ic;
  }
  ic = alloc_anon_if_chunk(cc);
  if (ic) list_add_tail(&ic->submit_list, &vp->items);
  return ic;
}

// Queues the piece for the preserved chunk's I/O thread, which moves it
// between the backing file and the piece's pages and then completes it.
static int virt_to_file(struct handle_io *hio, struct cow_chunk *cc, int rw) {
  struct cow_session *cs = hio->cs;
  struct if_chunk *ic;
  struct file_copy *fc;

  // The copy in the file was made while the session was valid only if it
  // is valid now.
  if (!is_valid_session(cs)) {
    complete_at_once(hio->bio);
    return 0;
  }
  if ((ic = virt_plugged_item(cs, cc, rw))) {
    fc = alloc_file_copy(cs);
    if (!fc) {
      // The item stays held, empty or with the pieces before this one, and
      // is queued with the batch.
      invalidate_session(cs, "OUT OF MEMORY");
      return -1;
    }
    init_fc(fc, cc, hio->bio, cs->chunk_size, 0, cs->sector_shift, virt_fc_end_io, rw);
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    return 0;
  }
  ic = alloc_anon_if_chunk(cc);
  fc = alloc_file_copy(cs);

  if (!ic || !fc) {
    if (ic) put_and_dec_if(cs, ic);
    if (fc) put_file_copy(fc, cs);
    invalidate_session(cs, "OUT OF MEMORY");
    return -1;
  }
  init_fc(fc, cc, hio->bio, cs->chunk_size, 0, cs->sector_shift, virt_fc_end_io, rw);
  list_add_tail(&fc->fc_list, &ic->fc_list_head);
  // The record's one reference is the thread's.
  submit_ic_file_io(ic, cs);
  return 0;
}

// A chunk in flight: wait until its maker has the copy in the chunk table,
// then use the copy's pages if the I/O thread has not written them out yet.
// Returns the bytes copied (the piece is then complete), -2 when the piece
// must go to the backing file (with hio->cl->cc set), or -1 on failure.
static int virt_on_if_chunk(struct handle_io *hio, int rw) {
  struct cow_session *cs = hio->cs;
  struct chunk_list *cl = hio->cl;
  struct if_chunk *ic = cl->ic;
  unsigned long flags;
  int copied;

  if (!cl->cc) {
    down_instrumented(&ic->virt_lock);
    up(&ic->virt_lock);
    spin_lock_irqsave(&cs->chunk_lock, flags);
    cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    if (!cl->cc) {
      invalidate_session(cs, "NO CHUNK");
      put_and_dec_if(cs, ic);
      cl->ic = nullptr;
      return -1;
    }
  }

  down_instrumented(&ic->virt_lock);
  if (atomic_read(&ic->processed) <= 0) {
    copied = (int)io_on_if_chunk(cs, ic, cl->cc, hio->bio, rw);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
    cl->ic = nullptr;
    // The pages serve the piece only if they held all of it (a failed
    // thread's cleanup gives them back without writing them) and the copy
    // was made while the session was valid, which it was if it is valid
    // now.
    bio_endio(hio->bio, (u32)copied == hio->bio->bi_size && is_valid_session(cs) ? 0 : -EIO);
    return copied;
  }
  up(&ic->virt_lock);
  put_and_dec_if(cs, ic);
  cl->ic = nullptr;
  return -2;
}

// A session that has failed or is stopping serves no piece: origin writers
// no longer preserve its chunks, so the origin no longer holds its image,
// and nothing written to it now can be read back.
static int virt_invalid_piece(struct handle_io *hio) {
  release_piece(hio->cs, hio->cl);
  complete_at_once(hio->bio);
  return 0;
}

int handle_virt_read(struct handle_io *hio) {
  struct chunk_list *cl = hio->cl;

  if (!is_valid_session(hio->cs)) return virt_invalid_piece(hio);
  if (cl->rbwl) return virt_to_origin(hio);

  if (cl->ic) {
    int ret = virt_on_if_chunk(hio, 0);
    if (ret != -2) return ret;
  }

  if (!cl->cc) {
    // An untouched chunk whose read could not get a gate: the backing file
    // holds nothing for it and the origin may be overwritten under the
    // read, so the piece fails.
    bio_endio(hio->bio, -EIO);
    return 0;
  }
  return virt_to_file(hio, cl->cc, 0);
}

int handle_virt_write(struct handle_io *hio) {
  struct cow_session *cs = hio->cs;
  struct chunk_list *cl = hio->cl;
  unsigned long flags;
  u32 copied = 0;

  if (!is_valid_session(cs)) return virt_invalid_piece(hio);

  if (cl->new_ic == 1) {
    struct if_chunk *ic = cl->ic;
    int status = 0;
    struct cow_chunk *cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, nullptr, hio->bio, &copied);

    // A copy read from the origin after the session failed is not the image;
    // a write merged into it could never be read back.
    if (cc && !is_valid_session(cs)) status = -EIO;
    if (cc) {
      spin_lock_irqsave(&cs->chunk_lock, flags);
      add_cow_chunk(&cs->chunk_table, cc);
      spin_unlock_irqrestore(&cs->chunk_lock, flags);
    } else {
      invalidate_session(cs, "NO COPY");
      status = -EIO;
    }
    // The copy is in the chunk table: writers and the I/O thread may go on.
    up(&ic->real_lock);
    up(&ic->virt_lock);
    cl->new_ic = 0;
    put_and_dec_if(cs, ic);
    cl->ic = nullptr;
    bio_endio(hio->bio, status);
    return (int)copied;
  }

  if (cl->ic) {
    int ret = virt_on_if_chunk(hio, 1);
    if (ret != -2) return ret;
  }

  if (!cl->cc) {
    // An untouched chunk for which no in-flight record could be made: there
    // is no copy to write into.
    bio_endio(hio->bio, -EIO);
    return 0;
  }
  if (virt_to_file(hio, cl->cc, 1)) return -1;
  return (int)copied;
}

// ---------------------------------------------------------------------------
// The page cache of a failed session
// ---------------------------------------------------------------------------

// How many bytes from the start of an entry's page hold written data: kept in
// the page's private word, since an entry may have been filled by a write
// shorter than a page.
static inline unsigned int spc_len(struct simple_cached_page *e) { return (unsigned int)page_private(e->page); }

// Copies the bytes a write shares with another entry into that entry, so
// that no entry goes on serving data the write replaced. Caller holds the
// cache lock.
static void spc_update_overlap(struct simple_cached_page *e, sector_t sector, const char *src, unsigned int len) {
  u64 w_start = (u64)sector << 9, w_end = w_start + len;
  u64 e_start = (u64)e->sector << 9, e_end = e_start + spc_len(e);
  u64 start = max_t(u64, w_start, e_start), end = min_t(u64, w_end, e_end);
  if (start >= end) return;
  memcpy((char *)page_address(e->page) + (start - e_start), src + (start - w_start), (size_t)(end - start));
}

static struct simple_cached_page *spc_find(struct simple_page_cache *spc, sector_t sector) {
  struct simple_cached_page *e;
  list_for_each_entry(e, &spc->list, list) {
    if (e->sector == sector) return e;
  }
  return nullptr;
}

// Every copy into or out of an entry happens under the cache lock, so that a
// write reaches every entry that holds bytes it replaces, including one a
// concurrent request is using. Only the allocation of a new entry sleeps,
// outside the lock.
int cached_io(struct cow_session *cs, struct bio *bio, int rw) {
  struct simple_page_cache *spc = cs->spc;
  struct simple_cached_page *entry, *e, *fresh = nullptr;
  struct bio_vec *bvec;
  unsigned long flags;
  unsigned int len;
  char *req;

  if (!spc || bio->bi_size > VIRT_MAX_BIO_SIZE || bio->bi_vcnt != 1) return 0;
  bvec = &bio->bi_io_vec[0];
  if (!bvec->bv_page) return 0;
  len = min_t(unsigned int, bvec->bv_len, VIRT_MAX_BIO_SIZE);
  req = (char *)page_address(bvec->bv_page) + bvec->bv_offset;

  spin_lock_irqsave(&spc->lock, flags);
  entry = spc_find(spc, bio->bi_sector);
  if (!rw) {
    // A read is served only by an entry that holds all of it.
    if (!entry || spc_len(entry) < len) {
      spin_unlock_irqrestore(&spc->lock, flags);
      return 0;
    }
    memcpy(req, page_address(entry->page), len);
    list_move(&entry->list, &spc->list);
    spin_unlock_irqrestore(&spc->lock, flags);
    return 1;
  }

  if (!entry && spc->size >= COW_SPC_MAX_PAGES && !list_empty(&spc->list)) {
    entry = list_last_entry(&spc->list, struct simple_cached_page, list);
    entry->sector = bio->bi_sector;
    set_page_private(entry->page, 0);
  }
  if (!entry) {
    spin_unlock_irqrestore(&spc->lock, flags);
    for (int i = 0; i < SPC_ALLOC_TRIES && !fresh; i++)
      fresh = (struct simple_cached_page *)kmalloc(sizeof(*fresh), GFP_NOIO);
    if (!fresh) return 0;
    fresh->page = alloc_one_page();
    if (!fresh->page) {
      kfree(fresh);
      return 0;
    }
    fresh->sector = bio->bi_sector;
    set_page_private(fresh->page, 0);
    spin_lock_irqsave(&spc->lock, flags);
    // Another writer of this sector may have made its entry meanwhile.
    entry = spc_find(spc, bio->bi_sector);
    if (!entry) {
      entry = fresh;
      fresh = nullptr;
      list_add(&entry->list, &spc->list);
      spc->size++;
    }
  }

  memcpy(page_address(entry->page), req, len);
  if (len > spc_len(entry)) set_page_private(entry->page, len);
  list_for_each_entry(e, &spc->list, list) {
    if (e != entry) spc_update_overlap(e, bio->bi_sector, req, len);
  }
  list_move(&entry->list, &spc->list);
  spin_unlock_irqrestore(&spc->lock, flags);

  if (fresh) {
    __free_page(fresh->page);
    kfree(fresh);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// One request
// ---------------------------------------------------------------------------

// Serves one request of replica `br`, whose caller holds a reference on it
// and a users reference on its session for the whole call.
static void virt_serve(struct blkdev_replica *br, struct bio *bio, int rw) {
  struct cow_session *cs = br->cs;
  struct chunk_list chunk_listA, chunk_listB, *cl;
  struct block_device *target;
  make_request_fn *mrf;
  LIST_HEAD(pieces);

  if (is_valid_session(cs)) {
    if (rw) record_change(cs->cts, bio, 1);
  } else if (is_qel_process()) {
    complete_at_once(bio);
    return;
  } else {
    // Other processes (a file system mounted on the replica) keep their
    // writes in the page cache and read them back from it. Nothing else of
    // a failed or stopping session is the image any more: a read the cache
    // cannot serve whole fails, and so does a write it cannot take.
    if (cached_io(cs, bio, rw))
      bio_endio(bio, 0);
    else
      complete_at_once(bio);
    return;
  }

  target = br->bdev;
  if (target && target->bd_contains) target = target->bd_contains;
  if (!target) {
    complete_at_once(bio);
    return;
  }
  mrf = get_mrf_fn(target);
  if (!mrf) {
    complete_at_once(bio);
    return;
  }

  if (bio->bi_size > VIRT_MAX_BIO_SIZE)
    printk(KERN_ERR "%s: ERROR: bio larger than page, this is bad.\n", KOV_NAME);

  memset(&chunk_listA, 0, sizeof(chunk_listA));
  memset(&chunk_listB, 0, sizeof(chunk_listB));
  chunk_listA.chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);
  chunk_listA.bio = bio;
  list_add_tail(&chunk_listA.list, &pieces);

  sector_t boundary = (chunk_listA.chunk + 1) * cs->chunk_size;
  if ((bio->bi_sector << cs->sector_shift) + bio->bi_size > boundary) {
    int first_sectors = (int)((boundary >> cs->sector_shift) - bio->bi_sector);
    struct bio_pair *bp = bio_split(bio, first_sectors);
    if (!bp) {
      // Only a request larger than a page can get here; the replica's
      // queue limits keep those away.
      printk(KERN_ERR "%s: ERROR: could not split bio at sector %llu + %u.\n", KOV_NAME,
             (unsigned long long)bio->bi_sector, bio->bi_size);
      bio_endio(bio, -EIO);
      return;
    }
    chunk_listA.bio = &bp->bio1;
    chunk_listB.chunk = chunk_listA.chunk + 1;
    chunk_listB.bio = &bp->bio2;
    list_add_tail(&chunk_listB.list, &pieces);
    // The request now completes when both halves have.
    bio_pair_release(bp);
  }

  bool decided = true;
  list_for_each_entry(cl, &pieces, list) {
    if (!prep_preserved_piece(cs, cl)) {
      decided = false;
      break;
    }
  }
  if (!decided) {
    // prep_chunk_list sets every piece's state afresh. Taken as the origin
    // path takes it: concurrent replica reads of untouched chunks all come
    // here, and a plain down() would line them up behind one wake-up each.
    down_request_lock(&session_work_lock);
    list_for_each_entry(cl, &pieces, list) prep_chunk_list(cs, cl, rw);
    up(&session_work_lock);
  }

  struct handle_io hio = {cs, nullptr, target, mrf, nullptr};
  bool failed = false;
  list_for_each_entry(cl, &pieces, list) {
    if (!failed) {
      hio.cl = cl;
      hio.bio = cl->bio;
      if ((rw ? handle_virt_write(&hio) : handle_virt_read(&hio)) >= 0) continue;
      failed = true;
    }
    release_piece(cs, cl);
    complete_at_once(cl->bio);
  }
}

int __virt_request(struct request_queue *q, struct bio *bio) {
  (void)q;
  int rw = cow_bio_is_write(bio) ? 1 : 0;
  // The replica and its session stay ours until the request has been
  // handed on: a stop that empties the slot meanwhile waits for the users
  // reference before it tears the session down.
  struct blkdev_replica *br = bio->bi_bdev ? get_replica_session((int)MINOR(bio->bi_bdev->bd_dev)) : nullptr;

  if (!br) {
    printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", KOV_NAME);
    complete_at_once(bio);
    return 0;
  }
  virt_serve(br, bio, rw);
  put_replica_session(br);
  return 0;
}
