// Change-tracking sessions: which writes of a device are recorded, and the
// sticky "missed write" mark that tells the agent its record stream is
// incomplete.
//
// ct_list_head is walked without a lock: it only grows while the driver
// runs (start_cts, under workLock) and is emptied only at unload, under
// workLock, once no cow session is left. Because the request paths walk it
// while a start appends, entries are published with list_add_tail_rcu and
// followed with list_for_each_entry_rcu.
#include "backupdriver/cow.h"

struct ct_session *alloc_cts_session(void) {
  return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

// The first listed session of the request's disk whose range holds the
// request's (absolute) sector decides, even when it is disabled: a disabled
// whole-disk session is not bypassed by a partition session listed later.
struct ct_session *get_cts_session_bio(struct bio *bio) {
  struct gendisk *disk = bio->bi_bdev ? bio->bi_bdev->bd_disk : nullptr;
  if (!disk) return nullptr;
  struct ct_session *cts;
  list_for_each_entry_rcu(cts, &ct_list_head, list) {
    if (cts->major != disk->major || cts->first_minor != disk->first_minor) continue;
    if (bio->bi_sector < cts->start_sect || bio->bi_sector > cts->start_sect + cts->nr_sects) continue;
    return atomic_read(&cts->missed_write) ? nullptr : cts;
  }
  return nullptr;
}

struct ct_session *get_cts_session_cs(struct cow_session *cs) {
  struct ct_session *cts;
  list_for_each_entry_rcu(cts, &ct_list_head, list) {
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

void start_cts(struct ct_session *cts) {
  if (!cts || atomic_read(&cts->started)) return;
  if (atomic_read(&cts->reset) == 0) list_add_tail_rcu(&cts->list, &ct_list_head);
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

int any_cts_has_error(void) {
  struct ct_session *cts;
  list_for_each_entry_rcu(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) return 1;
  }
  return 0;
}

void error_all_cts(void) {
  struct ct_session *cts;
  list_for_each_entry_rcu(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started)) cts_set_error(cts);
  }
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

void stop_all_cts(void) {
  struct ct_session *cts, *next;
  list_for_each_entry_safe(cts, next, &ct_list_head, list) {
    if (cts->smrf) {
      if (atomic_read(&cts->mapped) == 1) unset_mrf(cts->smrf);
      put_smrf(cts->smrf);
    }
    list_del(&cts->list);
    // A write that was already past the take-over when it was given back
    // may have queued a record after the unload's flush.
    drop_cts_records(cts);
    kfree(cts);
  }
}
