// The session registry: lookups of the sessions of a request or of a session
// id, the users count that lets a stop drain, the validity flags, and the
// teardown of a session record.
//
// The lookups take no lock of their own. Walks of session_list_head hold
// workLock (commands) or session_list_lock (request paths, watchdog); every
// change of the list holds both.
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

// Sessions whose start succeeded and that have not been stopped; changed
// under workLock.
int session_count = 0;

struct cow_session *get_cow_session_by_id(int id) {
  struct cow_session *cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == id) return cs;
  }
  return nullptr;
}

void check_bio(struct bio *bio) {
  if (!bio) {
    printk(KERN_ERR "%s: ERROR: NO: bio\n", KOV_NAME);
  } else if (!bio->bi_bdev) {
    printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev\n", KOV_NAME);
  } else if (!bio->bi_bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk\n", KOV_NAME);
  } else if (!bio->bi_bdev->bd_disk->major) {
    printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", KOV_NAME);
  }
}

// The request has already been moved to the whole disk, with an absolute
// sector. It belongs to every session whose device it touches: a write of the
// whole disk may start before a partition or run on into the next one, and
// each session it overlaps must preserve its own part. A request without
// data (a flush) belongs where its first sector lies.
static int bio_belongs(struct cow_session *cs, struct bio *bio) {
  struct gendisk *disk = bio->bi_bdev->bd_disk;
  if (disk->major != cs->major || disk->first_minor != cs->first_minor) return 0;
  sector_t start = cs->part.start_sect;
  sector_t end = start + cs->part.nr_sects;
  if (!bio->bi_size) return bio->bi_sector >= start && bio->bi_sector < end;
  sector_t last = bio->bi_sector + (((sector_t)bio->bi_size + 511) >> 9);
  return bio->bi_sector < end && last > start;
}

// Appends a node holding one users reference on `cs` to `lh`: 1, or 0 when
// the node cannot be made (logged; the caller goes on with the next session).
static int collect_session(struct cow_session *cs, struct list_head *lh) {
  struct session_node *sn = get_session_node(cs);
  if (!sn) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", KOV_NAME);
    return 0;
  }
  list_add_tail(&sn->list, lh);
  return 1;
}

static u64 collect_sessions_of(struct bio *bio, struct list_head *lh, bool busy_only) {
  struct cow_session *cs;
  u64 n = 0;

  check_bio(bio);
  // A request without a disk belongs to no session.
  if (!bio || !bio->bi_bdev || !bio->bi_bdev->bd_disk) return 0;

  list_for_each_entry(cs, &session_list_head, list) {
    if (!bio_belongs(cs, bio) || atomic_read(&cs->error) || atomic_read(&cs->sd)) continue;
    if (busy_only && request_needs_no_chunks(cs, bio)) continue;
    n += collect_session(cs, lh);
  }
  return n;
}

u64 get_cow_sessions(struct bio *bio, struct list_head *lh) { return collect_sessions_of(bio, lh, false); }

// The list lock keeps each session from being torn down while it is looked
// at, so the look needs no reference of its own.
u64 get_busy_cow_sessions(struct bio *bio, struct list_head *lh) { return collect_sessions_of(bio, lh, true); }

int get_all_sessions(struct list_head *lh) {
  struct cow_session *cs;
  int n = 0;

  list_for_each_entry(cs, &session_list_head, list) n += collect_session(cs, lh);
  return n;
}

void put_cow_sessions(struct list_head *lh) {
  struct session_node *sn, *tmp;
  list_for_each_entry_safe(sn, tmp, lh, list) {
    list_del(&sn->list);
    dec_users(sn->cs);
    sn->cs = nullptr;
    kfree(sn);
  }
}

struct session_node *get_session_node(struct cow_session *cs) {
  struct session_node *sn = (struct session_node *)kmalloc(sizeof(struct session_node), GFP_NOIO);
  if (!sn) sn = (struct session_node *)kmalloc(sizeof(struct session_node), GFP_NOIO);
  if (!sn) return nullptr;
  inc_users(cs);
  sn->cs = cs;
  INIT_LIST_HEAD(&sn->list);
  return sn;
}

void inc_users(struct cow_session *cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  cs->cs_users++;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  if (cs->cs_users > 0) cs->cs_users--;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs) {
  unsigned long flags;
  u64 n;
  spin_lock_irqsave(&cs->users_lock, flags);
  n = cs->cs_users;
  spin_unlock_irqrestore(&cs->users_lock, flags);
  return n;
}

int is_valid_session(struct cow_session *cs) { return !atomic_read(&cs->sd) && !atomic_read(&cs->error); }

int is_error(struct cow_session *cs) { return atomic_read(&cs->error) != 0; }

int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) != 0; }

// Only the caller that turns the flag from 0 to 1 writes the reason, so of
// two concurrent first errors exactly one text is stored, whole.
void invalidate_session(struct cow_session *cs, const char *errorMsg) {
  if (!cs) return;
  // The error is raised only once the first reason is written whole: a
  // reader that sees it (a query, the agent) reads the reason, never a
  // half-copied one. A later caller waits out the first one's copy, so the
  // session has failed for every caller once this returns.
  if (atomic_cmpxchg(&cs->error_claim, 0, 1) == 0) {
    if (cs->errorMsg && errorMsg) strncpy(cs->errorMsg, errorMsg, COW_ERROR_MSG_LEN);
    atomic_set(&cs->error, 1);
  } else {
    while (!atomic_read(&cs->error)) barrier();
  }
  // Writers held back by the copy backlog go on now: a failed session
  // copies nothing more. Safe from any context: it only wakes.
  copy_flow_wake();
}

int is_qel_process(void) {
  char comm[TASK_COMM_LEN];
  get_task_comm(comm, current);
  return strncmp(comm, "qel", 3) == 0;
}

void clean_spc(struct simple_page_cache *spc) {
  struct simple_cached_page *p, *tmp;
  unsigned long flags;
  LIST_HEAD(entries);

  if (!spc) return;
  spin_lock_irqsave(&spc->lock, flags);
  list_splice_init(&spc->list, &entries);
  spc->size = 0;
  spin_unlock_irqrestore(&spc->lock, flags);

  list_for_each_entry_safe(p, tmp, &entries, list) {
    list_del(&p->list);
    if (p->page) __free_page(p->page);
    kfree(p);
  }
}

// Releases what the session owns, in a fixed order, skipping what was never
// set, so that a session whose creation stopped halfway goes through the same
// path as a whole one. The caller has unlinked it; the backing file is the
// stop's to close.
void put_cow_session(struct cow_session *cs) {
  if (!cs) return;

  kfree(cs->errorMsg);
  cs->errorMsg = nullptr;

  if (cs->thread_info) {
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
    cs->thread_info = nullptr;
  }

  kfree(cs->snap_info);
  cs->snap_info = nullptr;

  kfree(cs->other_info);
  cs->other_info = nullptr;

  if (cs->spc) {
    clean_spc(cs->spc);
    kfree(cs->spc);
    cs->spc = nullptr;
  }

  if (cs->smrf) {
    put_smrf(cs->smrf);
    cs->smrf = nullptr;
  }

  put_cow_chunk_table(&cs->chunk_table);
  put_cow_if_table(&cs->if_table);

  if (!RB_EMPTY_ROOT(&cs->page_tree)) rb_free_node_and_page(&cs->page_tree);
  if (!RB_EMPTY_ROOT(&cs->block_tree)) rb_free_node(&cs->block_tree);

  if (cs->bdev) {
    bdput(cs->bdev);
    cs->bdev = nullptr;
  }

  kfree(cs);
}
