// Change-tracking sessions: which writes of a device are recorded, and the
// sticky "missed write" mark that tells the agent its record stream is
// incomplete.
//
// ct_list_head changes only under both workLock and session_list_lock: it
// grows at session starts (start_cts) and is emptied at unload
// (stop_all_cts), both of which hold workLock. Holding either lock is thus
// enough to walk it and to use the sessions found: the request paths and
// the change-record commands hold session_list_lock, snapshot creation
// holds workLock. A session found under session_list_lock is used only
// before that lock is released, as the unload frees it right after taking
// the lock itself.
#include "backupdriver/cow.h"

struct ct_session *alloc_cts_session(void) {
  return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

// Whether a request of the tracked session's disk touches the device: its
// sectors [bi_sector, bi_sector + n) overlap [start_sect, start_sect +
// nr_sects). A request without data counts as the one sector it names.
static int cts_touches_bio(struct ct_session *cts, struct bio *bio, struct gendisk *disk) {
  if (cts->major != disk->major || cts->first_minor != disk->first_minor) return 0;
  sector_t first = bio->bi_sector;
  sector_t sectors = bio->bi_size / 512 + (bio->bi_size % 512 ? 1 : 0);
  sector_t end = first + (sectors ? sectors : 1);
  return first < cts->start_sect + cts->nr_sects && end > cts->start_sect;
}

static struct gendisk *bio_disk(struct bio *bio) {
  return bio && bio->bi_bdev ? bio->bi_bdev->bd_disk : nullptr;
}

// The first listed session whose device the request touches decides, even
// when it is disabled: a disabled whole-disk session is not bypassed by a
// partition session listed later.
struct ct_session *get_cts_session_bio(struct bio *bio) {
  struct gendisk *disk = bio_disk(bio);
  if (!disk) return nullptr;
  struct ct_session *cts;
  list_for_each_entry(cts, &ct_list_head, list) {
    if (!cts_touches_bio(cts, bio, disk)) continue;
    return atomic_read(&cts->missed_write) ? nullptr : cts;
  }
  return nullptr;
}

// Every tracked device an origin write touches gets its own record of the
// part that falls on it: a write across a partition boundary is recorded for
// both partitions, and a write to a partition also for a tracked whole disk.
// A disabled session records nothing for itself and hides no other. The
// caller holds session_list_lock across the call (see the head of the file).
void record_origin_change(struct bio *bio) {
  struct gendisk *disk = bio_disk(bio);
  if (!disk) return;
  struct ct_session *cts;
  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts_touches_bio(cts, bio, disk)) record_change(cts, bio, 0);
  }
}

struct ct_session *get_cts_session_cs(struct cow_session *cs) {
  struct ct_session *cts;
  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
        cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
      return cts;
  }
  return nullptr;
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts) {
  if (!cs || !cts) return;
  cts->dev = cs->dev;
  cts->major = cs->major;
  cts->first_minor = cs->first_minor;
  cts->start_sect = cs->part.start_sect;
  cts->nr_sects = cs->part.nr_sects;
  atomic_set(&cts->missed_write, 0);
  atomic_set(&cts->started, 0);
  atomic_set(&cts->reset, 0);
}

// Called under workLock, without session_list_lock.
void start_cts(struct ct_session *cts) {
  if (!cts || atomic_read(&cts->started)) return;
  if (atomic_read(&cts->reset) == 0) {
    down_instrumented(&session_list_lock);
    list_add_tail(&cts->list, &ct_list_head);
    up(&session_list_lock);
  }
  atomic_set(&cts->started, 1);
}

void cts_set_error(struct ct_session *cts) {
  if (!cts) return;
  printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", KOV_NAME, cts->major,
         cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
  atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session *cts) {
  if (cts) atomic_set(&cts->missed_write, 0);
}

// The change-record commands call these two with no lock held; unload may
// be emptying the list meanwhile.
int any_cts_has_error(void) {
  struct ct_session *cts;
  int error = 0;
  down_instrumented(&session_list_lock);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
      error = 1;
      break;
    }
  }
  up(&session_list_lock);
  return error;
}

void error_all_cts(void) {
  struct ct_session *cts;
  down_instrumented(&session_list_lock);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started)) cts_set_error(cts);
  }
  up(&session_list_lock);
}

// The tracking of a device whose snapshot is live has gaps once the agent
// has closed the control device; the mark is silent, as the agent is gone.
void clear_all_cts(void) {
  down_instrumented(&session_list_lock);
  struct cow_session *cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->cts) atomic_set(&cs->cts->missed_write, 1);
  }
  up(&session_list_lock);
}

// Called under workLock once every cow session is stopped. Taking
// session_list_lock to empty the list waits out every request path and
// command still using a session it found there; after that nothing can find
// them, and what still points at them (queued records) goes with them.
void stop_all_cts(void) {
  LIST_HEAD(stopped);
  struct ct_session *cts, *next;

  down_instrumented(&session_list_lock);
  list_splice_init(&ct_list_head, &stopped);
  up(&session_list_lock);

  list_for_each_entry_safe(cts, next, &stopped, list) {
    if (cts->smrf) {
      if (atomic_read(&cts->mapped) == 1) unset_mrf(cts->smrf);
      put_smrf(cts->smrf);
    }
    list_del(&cts->list);
    // A write recorded between the unload's flush and the emptying of the
    // list left a record behind.
    drop_cts_records(cts);
    kfree(cts);
  }
}
