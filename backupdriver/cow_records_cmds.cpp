// The change-record commands: the agent's fetch of queued records (version
// 1 with 16-bit device numbers, version 2 with 64-bit ones) and the unblock
// of a waiting fetch. The error-all command sits with the dispatcher.
//
// A fetch waits before it takes any lock; records leave the queue only under
// record_list_lock, so each record goes to exactly one fetch. The copy to the
// agent is made afterwards from a kernel array: once a record is off the
// queue, failing to hand it over loses it, and every started change-tracking
// session is marked so that the agent knows its stream has a gap.
#include "backupdriver/cow.h"

static void fill_record(struct change_record_usr *u, const struct change_record *cr) {
  // Version 1 carries only the low 16 bits of each device number.
  u->major = (unsigned short)(cr->major & 0xffff);
  u->minor = (unsigned short)(cr->minor & 0xffff);
  u->start_sector = cr->start_sector;
  u->num_sectors = cr->num_sectors;
}

static void fill_record(struct change_record_usr_v2 *u, const struct change_record *cr) {
  u->major = cr->major;
  u->minor = cr->minor;
  u->start_sector = cr->start_sector;
  u->num_sectors = cr->num_sectors;
}

// Sleeps until `size` records are queued or an unblock is pending. A signal
// ends the wait too; the fetch then delivers what is queued.
static void wait_for_records(int size) {
  atomic_inc(&record_list_waiting);
  (void)wait_event_interruptible(record_list_wait_queue,
                                 size <= atomic_read(&record_list_lenght) || atomic_read(&record_list_unblock));
  atomic_dec(&record_list_waiting);
}

// Both request versions share one layout; `Request` names the one in use.
template <typename Request, typename Element>
static int fetch_records(Request *crr, Element *cru) {
  int moved = 0;
  unsigned long flags;

  wait_for_records(crr->size);
  // Every fetch consumes the unblocks issued so far, waited or not.
  atomic_set(&record_list_unblock, 0);
  crr->tracking = any_cts_has_error() ? 0 : 1;

  spin_lock_irqsave(&record_list_lock, flags);
  while (moved < crr->size && !list_empty(&record_list)) {
    struct change_record *cr = list_first_entry(&record_list, struct change_record, list);
    if (atomic_read(&cr->cts->missed_write) == 1) crr->tracking = 0;
    fill_record(&cru[moved], cr);
    list_del(&cr->list);
    put_change_record(cr);
    atomic_dec(&record_list_lenght);
    moved++;
  }
  crr->inqueue = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  return moved;
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru) {
  return fetch_records(crr, cru);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru) {
  return fetch_records(crr, cru);
}

// The agent's `size` is signed: the byte count is formed in 64 bits, and a
// negative count or one beyond what the allocator can grant is refused
// before any allocation is tried.
template <typename Element>
static Element *alloc_record_array(int size) {
  long long bytes = (long long)size * (long long)sizeof(Element);
  if (bytes < 0 || (unsigned long long)bytes > COW_KMALLOC_MAX) return nullptr;
  Element *cru = (Element *)kmalloc((size_t)bytes, GFP_KERNEL);
  if (cru) memset(cru, 0, (size_t)bytes);
  return cru;
}

template <typename Request, typename Element>
static int handle_fetch(unsigned long arg, int (*fetch)(Request *, Element *)) {
  Request crr;
  Element *cru;
  int records;

  if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", KOV_NAME);
    return -1;
  }
  cru = alloc_record_array<Element>(crr.size);
  if (!cru) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", KOV_NAME);
    return -1;
  }
  records = fetch(&crr, cru);

  if (copy_to_user((void __user *)arg, &crr, sizeof(crr))) {
    printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
           KOV_NAME);
    error_all_cts();
    kfree(cru);
    return -1;
  }
  // The whole array goes back; the elements past `records` are zero.
  if (copy_to_user((void __user *)crr.cru, cru, (unsigned long)crr.size * sizeof(Element))) {
    printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
           KOV_NAME);
    error_all_cts();
    kfree(cru);
    return -1;
  }
  kfree(cru);
  return records;
}

int handle_ioctlGetChangedRecords(unsigned long arg) { return handle_fetch(arg, ioctl_get_changed_records); }

int handle_ioctlGetChangedRecordsV2(unsigned long arg) { return handle_fetch(arg, ioctl_get_changed_records_v2); }

// Releases every waiting fetch; with none waiting, the next fetch returns at
// once. Unblocks are not counted per fetch: the first fetch clears them all.
int handle_ioctlUnblockChangeRecords(unsigned long) {
  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);
  return 0;
}
