// Affected chunks and chunk copy: which chunks of a session one request
// touches, and the preservation of one chunk (read its old contents from the
// origin into fresh pages, hand them to the session's I/O threads). Also the
// per-request page tree that lets the copies of several sessions on one disk
// share a single device read, and the accounting of copy pages.
#include "backupdriver/cow.h"

// Each copy page is counted this many times in its zone's dirty statistic
// while a copy holds it.
#define COW_PAGE_DIRTY_WEIGHT 3
// alloc_one_page makes this many attempts before it gives up.
#define COW_PAGE_ALLOC_TRIES 2

// ---------------------------------------------------------------------------
// Affected chunks
// ---------------------------------------------------------------------------

// A write must not reach a chunk while a replica read of that chunk's old
// data is outstanding at the origin, whatever the chunk's state: a chunk that
// was preserved after the read registered its gate still has the read on its
// way. Such a write gets an entry that only holds the gate (no in-flight
// record). The gate is looked at first, without allocating, so a write to a
// preserved chunk with no gate costs no allocation.
static int gate_only_entry(struct cow_session *cs, sector_t chunk, struct list_head *list) {
  unsigned long flags;
  spin_lock_irqsave(&cs->write_list_lock, flags);
  int gated = rb_serach_wl(&cs->write_locks, chunk) != nullptr;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (!gated) return 0;

  struct chunk_list *cl = alloc_chunk_list();
  if (!cl) return -1;
  cl->cs = cs;
  cl->chunk = chunk;
  cl->cc = nullptr;
  cl->ic = nullptr;
  cl->bio = nullptr;
  cl->new_ic = 0;
  // Gates are made only under session_work_lock, which the caller holds, but
  // the read may have completed (and opened the gate) since the look above.
  cl->rbwl = attach_read_gate(cs, chunk);
  if (!cl->rbwl) {
    put_chunk_list(cl);
    return 0;
  }
  list_add_tail(&cl->list, list);
  return 1;
}

// The chunks of the session's device that `bio` touches, clipped to the
// device (a request of the whole disk may start before a partition or run
// past its end). False when it touches none.
static bool request_chunks(struct cow_session *cs, struct bio *bio, sector_t *first, sector_t *last) {
  if (!bio->bi_size) return false;
  sector_t dev_start = cs->part.start_sect;
  sector_t dev_end = dev_start + cs->part.nr_sects;
  sector_t req_start = bio->bi_sector;
  sector_t req_end = req_start + (((sector_t)bio->bi_size + (1u << cs->sector_shift) - 1) >> cs->sector_shift);
  if (req_end <= dev_start || req_start >= dev_end) return false;
  sector_t first_sector = max_t(sector_t, req_start, dev_start) - dev_start;
  sector_t last_sector = min_t(sector_t, req_end, dev_end) - dev_start;
  *first = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, first_sector);
  *last = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, last_sector);
  return *first <= *last;
}

// Whether the request needs nothing of the session, decided without
// session_work_lock, for the common case of a disk whose busy chunks are
// preserved already. A read needs nothing while none of its chunks has an
// in-flight record. A write needs nothing when each of its chunks is in the
// chunk table, has no in-flight record and no shut read gate. That state is
// final: a chunk gets at most one record in its life (made under
// session_work_lock only when the chunk is in neither table) and enters the
// chunk table before the record can go; gates are registered, under the
// same lock, only for chunks in neither table. So once the chunk table
// holds the chunk, neither a record nor a gate can come any more, and the
// two looks after it see all there is. A failed session needs nothing.
//
// Each table is looked at once per group of up to COW_LOOKUP_GROUP chunks
// (an ordinary request spans one or two; a large discard is cut so that no
// lock is held long), every chunk in the chunk table before it is looked for
// in the other two, which is all the reasoning above asks.
#define COW_LOOKUP_GROUP 16

static bool group_needs_chunks(struct cow_session *cs, int write, sector_t first, sector_t last) {
  unsigned long flags;
  bool needs = false;

  if (write) {
    spin_lock_irqsave(&cs->chunk_lock, flags);
    for (sector_t chunk = first; chunk <= last && !needs; chunk++)
      needs = get_cow_chunk(&cs->chunk_table, chunk) == nullptr;
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    if (needs) return true;
  }
  spin_lock_irqsave(&cs->if_lock, flags);
  for (sector_t chunk = first; chunk <= last && !needs; chunk++)
    needs = get_if_chunk(&cs->if_table, chunk) != nullptr;
  spin_unlock_irqrestore(&cs->if_lock, flags);
  if (needs || !write) return needs;
  spin_lock_irqsave(&cs->write_list_lock, flags);
  for (sector_t chunk = first; chunk <= last && !needs; chunk++)
    needs = rb_serach_wl(&cs->write_locks, chunk) != nullptr;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  return needs;
}

int request_needs_no_chunks(struct cow_session *cs, struct bio *bio) {
  sector_t first_chunk, last_chunk;
  int write = cow_bio_is_write(bio);

  if (is_error(cs) || !request_chunks(cs, bio, &first_chunk, &last_chunk)) return 1;
  for (sector_t first = first_chunk; first <= last_chunk; first += COW_LOOKUP_GROUP) {
    sector_t last = min_t(sector_t, last_chunk, first + COW_LOOKUP_GROUP - 1);
    if (group_needs_chunks(cs, write, first, last)) return 0;
    if (last == last_chunk) break;
  }
  return 1;
}

// Whether the write would copy a chunk of the session: one of its chunks is
// neither preserved nor in flight. Looked at without session_work_lock, for
// the flow control of first writes only; the collection decides. A chunk
// another writer starts to copy meanwhile is found in flight there, so a
// write this look misses makes no copy of its own.
int request_copies_chunks(struct cow_session *cs, struct bio *bio) {
  sector_t first_chunk, last_chunk;
  unsigned long flags;

  if (!cow_bio_is_write(bio) || is_error(cs) || !request_chunks(cs, bio, &first_chunk, &last_chunk)) return 0;
  for (sector_t chunk = first_chunk; chunk <= last_chunk; chunk++) {
    spin_lock_irqsave(&cs->if_lock, flags);
    bool in_flight = get_if_chunk(&cs->if_table, chunk) != nullptr;
    spin_unlock_irqrestore(&cs->if_lock, flags);
    if (in_flight) continue;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    bool preserved = get_cow_chunk(&cs->chunk_table, chunk) != nullptr;
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    if (!preserved) return 1;
  }
  return 0;
}

// Caller holds session_work_lock: the lookup-then-create of in-flight records
// below is therefore atomic against every other request and the snapshot
// path, so a chunk never gets two records.
//
// The request is clipped to the session's device first: a request of the
// whole disk may start before a partition or run past its end.
//
// On a failed allocation the session is invalidated and 0 is returned; the
// entries appended before the failure stay on the list, holding their
// references, and the caller unwinds them like any other entry.
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *list) {
  if (is_error(cs)) return 0;

  int write = cow_bio_is_write(bio);
  sector_t first_chunk, last_chunk;
  if (!request_chunks(cs, bio, &first_chunk, &last_chunk)) return 0;

  int count = 0;
  for (sector_t chunk = first_chunk; chunk <= last_chunk; chunk++) {
    // The in-flight record is looked up before the chunk table. A copy is
    // entered in the chunk table before its record can go, and records are
    // only made under session_work_lock (held here): a miss of the record
    // followed by a miss of the table means the chunk is untouched. The other
    // order lets a copy finish and its record go between the two looks, and
    // the chunk would be copied again from data already overwritten.
    struct if_chunk *ic = get_and_inc_if(cs, chunk);

    unsigned long flags;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, chunk);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);

    if (!((!cc && write) || ic)) {
      if (write) {
        int made = gate_only_entry(cs, chunk, list);
        if (made < 0) goto fail;
        count += made;
      }
      continue;
    }

    struct chunk_list *cl = alloc_chunk_list();
    if (!cl) {
      if (ic) put_and_dec_if(cs, ic);
      goto fail;
    }
    cl->cs = cs;
    cl->chunk = chunk;
    cl->cc = cc;
    cl->bio = nullptr;
    cl->rbwl = nullptr;
    if (ic) {
      cl->ic = ic;
      cl->new_ic = 0;
    } else {
      ic = alloc_if_chunk(chunk);
      if (!ic) {
        put_chunk_list(cl);
        goto fail;
      }
      ic->created = 1;
      add_and_inc_if(cs, ic);
      cl->ic = ic;
      cl->new_ic = 1;
    }

    // A replica read of the old data registered on the chunk makes the
    // write wait for it before it goes on to the disk.
    if (write) cl->rbwl = attach_read_gate(cs, chunk);

    list_add_tail(&cl->list, list);
    count++;
  }
  return count;

fail:
  printk(KERN_ERR "%s: ERROR: could not create affected chunks list for sector %llu + %d.", KOV_NAME,
         (unsigned long long)bio->bi_sector, bio->bi_size);
  invalidate_session(cs, "OUT OF MEMORY");
  return 0;
}

// ---------------------------------------------------------------------------
// Copy bios and their ends
// ---------------------------------------------------------------------------

struct bio *alloc_bio(int max_pages) {
  struct bio *bio = bio_alloc(GFP_NOIO, (unsigned int)max_pages);
  if (!bio) bio = bio_alloc(GFP_NOIO, (unsigned int)max_pages);
  return bio;
}

void init_copy_bio(struct bio *bio, struct block_device *bdev, struct file_copy *fc, sector_t chunk,
                   sector_t chunk_size, sector_t chunk_offset, sector_t sector_offset,
                   sector_t sector_shift) {
  bio->bi_bdev = bdev;
  bio->bi_rw = 0;
  bio->bi_end_io = cow_bio_endIO;
  bio->bi_private = fc;
  bio->bi_sector = sector_offset + ((chunk * chunk_size + chunk_offset) >> sector_shift);
}

void bio_endIO(struct bio *bio, int err) { bio_endio(bio, err); }

// Completion context: must not sleep. A failed read leaves the bio without
// BIO_UPTODATE, which the copy tests once the read is over, so that a chunk
// whose old contents could not be read is never handed on as preserved.
void cow_bio_endIO(struct bio *bio, int err) {
  struct file_copy *fc = (struct file_copy *)bio->bi_private;
  if (err) clear_bit(BIO_UPTODATE, &bio->bi_flags);
  complete(&fc->event);
}

static void mark_copy_page(struct page *page) {
  atomic_inc(&total_cow_pages);
  set_page_private(page, (unsigned long)page);
  for (int i = 0; i < COW_PAGE_DIRTY_WEIGHT; i++) inc_zone_page_state(page, NR_FILE_DIRTY);
}

static void release_copy_page(struct page *page) {
  if (page_private(page) == (unsigned long)page) {
    for (int i = 0; i < COW_PAGE_DIRTY_WEIGHT; i++) dec_zone_page_state(page, NR_FILE_DIRTY);
    set_page_private(page, 0);
  }
  __free_page(page);
  atomic_dec(&total_cow_pages);
}

// The work item itself stays; whoever ended it frees it.
void fc_copy_end_io(struct file_copy *fc, int err) {
  (void)err;
  struct bio *bio = fc->bio;
  fc->bio = nullptr;
  if (!bio) return;
  for (unsigned int i = 0; i < bio->bi_vcnt; i++) release_copy_page(bio->bi_io_vec[i].bv_page);
  bio_put(bio);
}

// ---------------------------------------------------------------------------
// Page tree
// ---------------------------------------------------------------------------

struct page *rb_search(struct rb_root *tree, sector_t key) {
  struct rb_node *n = tree->rb_node;
  while (n) {
    struct rb_cache *rc = rb_entry(n, struct rb_cache, node);
    if (key < rc->n)
      n = n->rb_left;
    else if (key > rc->n)
      n = n->rb_right;
    else
      return rc->p;
  }
  return nullptr;
}

void rb_insert(struct rb_root *tree, struct rb_cache *node) {
  struct rb_node **link = &tree->rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct rb_cache *rc = rb_entry(parent, struct rb_cache, node);
    link = node->n < rc->n ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&node->node, parent, link);
  rb_insert_color(&node->node, tree);
}

static sector_t page_key(struct bio *bio, unsigned int slot) { return bio->bi_sector + 8 * (sector_t)slot; }

int read_from_page_cache(struct rb_root *rb, struct bio *bio) {
  if (!rb) return 0;
  for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
    struct page *cached = rb_search(rb, page_key(bio, i));
    if (!cached) return 0;
    memcpy(page_address(bio->bi_io_vec[i].bv_page), page_address(cached), PAGE_SIZE);
  }
  bio_endIO(bio, 0);
  return 1;
}

// Only what the device returned may serve another copy: a read clipped at
// the end of its session's device (to nothing, or to part of the bio) leaves
// the pages past bi_size as they were allocated, and another session on the
// same disk may well have data there. So only the pages wholly inside bi_size
// are kept.
void cache_pages(struct rb_root *rb, struct bio *bio) {
  if (!rb) return;
  u64 covered = 0;
  for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
    struct bio_vec *bv = &bio->bi_io_vec[i];
    covered += bv->bv_len;
    if (bv->bv_offset || bv->bv_len != PAGE_SIZE || covered > bio->bi_size) return;
    sector_t key = page_key(bio, i);
    if (rb_search(rb, key)) continue;
    struct rb_cache *rc = alloc_rb_cache();
    if (!rc) {
      printk(KERN_ERR "%s: ERROR: Could not allocate rb page cache for chunk cache.\n", KOV_NAME);
      return;
    }
    struct page *page = alloc_one_page();
    if (!page) {
      put_rb_cache(rc);
      printk(KERN_ERR "%s: ERROR: Could not allocate rb page for chunk cache.\n", KOV_NAME);
      return;
    }
    memcpy(page_address(page), page_address(bio->bi_io_vec[i].bv_page), PAGE_SIZE);
    rc->n = key;
    rc->p = page;
    rb_insert(rb, rc);
  }
}

static void rb_free_nodes(struct rb_root *tree, bool pages) {
  struct rb_node *n;
  while ((n = rb_first(tree))) {
    struct rb_cache *rc = rb_entry(n, struct rb_cache, node);
    rb_erase(n, tree);
    if (pages && rc->p) __free_page(rc->p);
    put_rb_cache(rc);
  }
}

void rb_free_node(struct rb_root *tree) { rb_free_nodes(tree, false); }
void rb_free_node_and_page(struct rb_root *tree) { rb_free_nodes(tree, true); }

// ---------------------------------------------------------------------------
// Chunk copy
// ---------------------------------------------------------------------------

// Ends and frees every work item of the record, with its bio and pages. Only
// called while none of their reads is in flight.
static void release_copy_items(struct cow_session *cs, struct if_chunk *ic) {
  struct file_copy *fc, *tmp;
  list_for_each_entry_safe(fc, tmp, &ic->fc_list_head, fc_list) {
    list_del_init(&fc->fc_list);
    fc_endio(fc, -EIO);
    put_file_copy(fc, cs);
  }
}

// Clips a copy read at the end of the session's device (absolute sectors).
static void clip_copy_bio(struct cow_session *cs, struct file_copy *fc) {
  struct bio *bio = fc->bio;
  sector_t end = cs->part.start_sect + cs->part.nr_sects;
  if (bio->bi_sector >= end) {
    bio->bi_size = 0;
    return;
  }
  sector_t last = bio->bi_sector + (bio->bi_size >> 9);
  if (last > end) {
    u64 cut = 512 * (u64)(last - end);
    bio->bi_size = cut > bio->bi_size ? 0 : bio->bi_size - (unsigned int)cut;
    if (bio->bi_size > fc->saved_size) bio->bi_size = 0;
  }
}

// Runs with no global lock held; sleeps in its allocations and while its
// reads are on their way. The record's gates stay closed throughout: other
// writers of the chunk wait at real_lock and the I/O thread at virt_lock
// until the caller has entered the returned chunk in the chunk table.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             u32 *copied) {
  sector_t chunk = ic->chunk;
  struct cow_chunk *cc = nullptr;
  struct request_queue *q;
  struct bio *bio = nullptr;
  struct file_copy *fc = nullptr;
  struct page *spare = nullptr;
  sector_t len_submitted = 0;
  bool read_failed = false;

  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Can not copy chunk without block device!\n", KOV_NAME);
    invalidate_session(cs, "COPY CHUNK ERROR");
    goto fail;
  }
  q = bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Can not copy chunk without request queue!\n", KOV_NAME);
    invalidate_session(cs, "COPY CHUNK ERROR");
    goto fail;
  }

  cc = alloc_cow_chunk();
  if (!cc) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cow chunk!\n", KOV_NAME);
    goto fail;
  }
  set_chunk_pos(cs, cc, chunk);
  ic->cc = cc;

  while (len_submitted < cs->chunk_size) {
    if (!bio) {
      bio = alloc_bio(COW_COPY_BIO_PAGES);
      if (!bio) {
        printk(KERN_ERR "%s: ERROR: Could not allocate copy bio!\n", KOV_NAME);
        goto fail;
      }
      fc = alloc_file_copy(cs);
      if (!fc) {
        printk(KERN_ERR "%s: ERROR: Could not allocate file copy!\n", KOV_NAME);
        bio_put(bio);
        goto fail;
      }
      init_copy_bio(bio, bdev, fc, chunk, cs->chunk_size, len_submitted, cs->part.start_sect,
                    cs->sector_shift);
      init_fc(fc, cc, bio, cs->chunk_size, cs->part.start_sect, cs->sector_shift, fc_copy_end_io, 1);
      list_add_tail(&fc->fc_list, &ic->fc_list_head);
    }
    if (!spare) {
      spare = alloc_one_page();
      if (!spare) {
        printk(KERN_ERR
               "%s: ERROR: failed to allocate page after %d tries.  currently have %d pages allocated.\n",
               KOV_NAME, COW_PAGE_ALLOC_TRIES, atomic_read(&total_cow_pages));
        goto fail;
      }
      mark_copy_page(spare);
    }
    int len = fc_add_page(fc, spare);
    if (len) {
      len_submitted += (sector_t)len;
      spare = nullptr;
    } else if (!bio->bi_vcnt) {
      // Not even one page fits a fresh bio: the device's limits rule out a
      // copy, and asking again would never end.
      printk(KERN_ERR "%s: ERROR: Could not allocate copy bio!\n", KOV_NAME);
      goto fail;
    } else {
      bio = nullptr;
      fc = nullptr;
    }
  }

  list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
    struct bio *b = fc->bio;
    fc->saved_size = b->bi_size;
    if (read_from_page_cache(rb, b)) continue;
    clip_copy_bio(cs, fc);
    if (b->bi_size)
      doMRF(q, savedMRF, b);
    else
      bio_endIO(b, 0);
  }

  list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
    struct bio *b = fc->bio;
    wait_for_completion(&fc->event);
    if (!bio_flagged(b, BIO_UPTODATE)) {
      read_failed = true;
    } else if (!read_failed) {
      cache_pages(rb, b);
    }
    b->bi_size = fc->saved_size;
  }
  if (read_failed) {
    printk(KERN_ERR "%s: ERROR: Could not read chunk %llu from the device!\n", KOV_NAME,
           (unsigned long long)chunk);
    invalidate_session(cs, "COPY READ ERROR");
    goto fail;
  }

  if (merge_bio) {
    u32 n = io_on_if_chunk(cs, ic, cc, merge_bio, 1);
    if (copied) *copied += n;
  }

  atomic_inc(&ic->count);
  submit_ic_file_io(ic, cs);
  return cc;

fail:
  // Nothing of a failed copy is queued: its pages, bios and work items go
  // back now, so the page accounting returns to where it was.
  if (spare) release_copy_page(spare);
  release_copy_items(cs, ic);
  if (cc) {
    ic->cc = nullptr;
    free_cow_chunk(cc);
  }
  printk(KERN_ERR "%s: ERROR: could not copy chunk %llu.\n", KOV_NAME, (unsigned long long)chunk);
  invalidate_session(cs, "OUT OF MEMORY");
  return nullptr;
}
