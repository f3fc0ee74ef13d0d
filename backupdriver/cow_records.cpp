// The change-record queue: one record per tracked write, oldest first, until
// the agent fetches it or the queue is flushed.
//
// record_list and record_list_lenght change together, under
// record_list_lock with interrupts saved: records are queued from the
// request paths of any thread and from completion context.
#include "backupdriver/cow.h"

// Runs on the request paths: never sleeps.
void record_change(struct ct_session *cts, struct bio *bio, int virt) {
  if (!cts || atomic_read(&cts->missed_write)) return;

  struct change_record *cr = alloc_change_record();
  if (!cr) {
    // The write goes on unrecorded; the agent learns of the gap.
    cts_set_error(cts);
    return;
  }
  memset(cr, 0, sizeof(*cr));
  cr->num_sectors = bio->bi_size / 512 + (bio->bi_size % 512 ? 1 : 0);
  if (!virt) {
    // The origin request has been remapped to its disk: its sector is
    // absolute, the record is relative to the tracked device. A request
    // that reaches past the device (one partition's records must not name
    // sectors of the next) is recorded only for the part on it.
    sector_t first = bio->bi_sector, end = bio->bi_sector + cr->num_sectors;
    sector_t dev_end = cts->start_sect + cts->nr_sects;
    if (first < cts->start_sect) first = cts->start_sect;
    if (end > dev_end) end = dev_end;
    cr->major = MAJOR(cts->dev);
    cr->minor = MINOR(cts->dev);
    cr->start_sector = first - cts->start_sect;
    cr->num_sectors = end > first ? end - first : 0;
  } else {
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    cr->major = disk->major;
    cr->minor = disk->first_minor;
    cr->start_sector = bio->bi_sector;
  }
  cr->cts = cts;

  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  list_add_tail(&cr->list, &record_list);
  atomic_inc(&record_list_lenght);
  wake_up_interruptible(&record_list_wait_queue);
  spin_unlock_irqrestore(&record_list_lock, flags);
}

// Detaches every queued record, marking its session: those writes will
// never reach the agent.
void safe_flush_changed_records(void) {
  LIST_HEAD(dropped);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  struct change_record *cr, *next;
  list_for_each_entry_safe(cr, next, &record_list, list) {
    atomic_set(&cr->cts->missed_write, 1);
    list_move_tail(&cr->list, &dropped);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);

  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);

  list_for_each_entry_safe(cr, next, &dropped, list) {
    list_del(&cr->list);
    put_change_record(cr);
  }
}

// At unload. The records leave the queue under record_list_lock, so a fetch
// running meanwhile never reads a record that is being freed, and this runs
// before the change-tracking sessions the records point at are freed. The
// sessions are not marked: they are about to go.
void shutdown_flush_changed_recores(void) {
  LIST_HEAD(dropped);
  unsigned long flags;

  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);

  struct change_record *cr, *next;
  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry_safe(cr, next, &record_list, list) {
    list_move_tail(&cr->list, &dropped);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);

  list_for_each_entry_safe(cr, next, &dropped, list) {
    list_del(&cr->list);
    put_change_record(cr);
  }
}

void drop_cts_records(struct ct_session *cts) {
  LIST_HEAD(dropped);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  struct change_record *cr, *next;
  list_for_each_entry_safe(cr, next, &record_list, list) {
    if (cr->cts != cts) continue;
    list_move_tail(&cr->list, &dropped);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);

  list_for_each_entry_safe(cr, next, &dropped, list) {
    list_del(&cr->list);
    put_change_record(cr);
  }
}
