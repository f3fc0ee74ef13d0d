// Session creation: a start request becomes a complete but inert cow
// session. It holds the device reference, one reference on the disk's saved
// request-function record and its own tables and queues, and is on no list;
// freezing the device and taking over its requests is the start's work.

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#define DEV_MAJOR(dev) ((int)((dev) >> 20))
#define DEV_MINOR(dev) ((int)((dev) & 0xfffff))

struct cow_session *alloc_cow_session(void) {
  return (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
}

void lock_bdev(struct block_device *bdev) { mutex_lock(&bdev->bd_fsfreeze_mutex); }

void unlock_bdev(struct block_device *bdev) { mutex_unlock(&bdev->bd_fsfreeze_mutex); }

// Copies a request field of `src_size` bytes that need not be terminated into
// `dst` of `dst_size` bytes, cutting it to fit and always terminating it.
static void copy_field(char *dst, size_t dst_size, const char *src, size_t src_size) {
  size_t n = strnlen(src, src_size < dst_size - 1 ? src_size : dst_size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

static int is_listed_cts(struct ct_session *cts) {
  struct ct_session *pos;
  list_for_each_entry(pos, &ct_list_head, list) {
    if (pos == cts) return 1;
  }
  return 0;
}

// Gives the session the device's change-tracking session: the listed one of
// the same device, moved over to this session's saved record when it refers
// to another one, or a new one that the start will list. Returns 0, or 1 when
// a new one cannot be allocated.
static int attach_cts(struct cow_session *cs) {
  struct ct_session *cts = get_cts_session_cs(cs);

  if (cts && cts->smrf != cs->smrf) {
    // The disk's record was replaced since the change-tracking session last
    // took its hold: writes in between were not seen. Give the old record back
    // and move over to the new one; the start takes the hold on it.
    printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n", KOV_NAME);
    printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", KOV_NAME);
    // Only a hold the change-tracking session owns is given back: dropping one
    // it does not hold would take the take-over away from other holders.
    if (atomic_read(&cts->mapped)) unset_mrf(cts->smrf);
    put_smrf(cts->smrf);
    cts_set_error(cts);
    atomic_set(&cts->mapped, 0);
    cts->smrf = cs->smrf;
    grab_smrf(cts->smrf);
  } else if (!cts) {
    cts = alloc_cts_session();
    if (!cts) {
      printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n", KOV_NAME,
             DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
      return 1;
    }
    populate_cts_cs(cs, cts);
    atomic_set(&cts->mapped, 0);
    cts->smrf = cs->smrf;
    grab_smrf(cts->smrf);
    cs->owns_new_cts = 1;
  }
  cs->cts = cts;
  return 0;
}

void release_unstarted_cts(struct cow_session *cs) {
  struct ct_session *cts = cs->cts;

  if (!cts || !cs->owns_new_cts) return;
  cs->owns_new_cts = 0;
  if (is_listed_cts(cts)) return;
  // Never started, so it holds no take-over hold, only its reference.
  cs->cts = nullptr;
  put_smrf(cts->smrf);
  cts->smrf = nullptr;
  kfree(cts);
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr) {
  int replica = next_replica();
  dev_t dev = ((dev_t)ssr->major << 20) | (dev_t)ssr->minor;
  int maj = DEV_MAJOR(dev), min = DEV_MINOR(dev);
  struct block_device *bdev;
  struct super_block *sb;
  struct cow_session *cs;
  const char *fail;

  bdev = bdget(dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", KOV_NAME, maj, min);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", KOV_NAME, maj, min);
    return nullptr;
  }

  lock_bdev(bdev);
  sb = get_super(bdev);
  if (sb) drop_super(sb);
  unlock_bdev(bdev);
  if (!sb) {
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", KOV_NAME, maj, min);
    bdput(bdev);
    return nullptr;
  }

  cs = alloc_cow_session();
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", KOV_NAME, maj, min);
    bdput(bdev);
    return nullptr;
  }

  cs->errorMsg = (char *)kmalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
  if (!cs->errorMsg) {
    fail = KERN_ERR "%s: ERROR: could not allocate error message storage!\n";
    goto unwind;
  }
  cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
  if (!cs->thread_info) {
    fail = KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n";
    goto unwind;
  }
  cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
  if (!cs->snap_info) {
    fail = KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n";
    goto unwind;
  }
  cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
  if (!cs->other_info) {
    fail = KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n";
    goto unwind;
  }
  cs->spc = (struct simple_page_cache *)kzalloc(sizeof(struct simple_page_cache), GFP_KERNEL);
  if (!cs->spc) {
    fail = KERN_ERR "%s: ERROR: could not allocate simple page cache for (%d,%d).\n";
    goto unwind;
  }
  cs->spc->size = 0;
  INIT_LIST_HEAD(&cs->spc->list);
  spin_lock_init(&cs->spc->lock);

  if (!bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", KOV_NAME, maj, min);
    fail = KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n";
    goto unwind;
  }
  cs->part = bdev->bd_part ? *bdev->bd_part : bdev->bd_disk->part0;

  cs->dev = dev;
  cs->major = bdev->bd_disk->major;
  cs->first_minor = bdev->bd_disk->first_minor;
  cs->bdev = bdev;

  cs->smrf = get_smrf(bdev);
  if (!cs->smrf) {
    fail = KERN_ERR "%s: ERROR: Could not get smrf for device!\n";
    goto unwind;
  }

  cs->hw_sector_size = bdev_physical_block_size(bdev);

  copy_field(cs->other_info->device_name, sizeof(cs->other_info->device_name), ssr->device_name,
             sizeof(ssr->device_name));
  copy_field(cs->other_info->device_path, sizeof(cs->other_info->device_path), ssr->device_path,
             sizeof(ssr->device_path));
  copy_field(cs->other_info->backing_device, sizeof(cs->other_info->backing_device), ssr->backing_dev,
             sizeof(ssr->backing_dev));
  snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "%.*s.cow_kov%d",
           (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)), ssr->backing_file, replica);

  cs->chunk_size = COW_CHUNK_SIZE;
  cs->chunk_mask = COW_CHUNK_MASK;
  cs->chunk_shift = COW_CHUNK_SHIFT;
  cs->sector_shift = COW_SECTOR_SHIFT;

  if (init_chunk_table(&cs->chunk_table, down_to_power_of_2(COW_CHUNK_TABLE_BUCKETS))) {
    fail = KERN_ERR "%s: ERROR: could not create chunk table for (%d,%d).\n";
    goto unwind;
  }
  if (init_chunk_table(&cs->if_table, down_to_power_of_2(COW_CHUNK_TABLE_BUCKETS))) {
    fail = KERN_ERR "%s: ERROR: could not create in flight table for (%d,%d).\n";
    goto unwind;
  }

  spin_lock_init(&cs->chunk_lock);
  spin_lock_init(&cs->if_lock);
  spin_lock_init(&cs->pos_lock);
  cs->pos = 0;

  if (!new_io_threads(cs->thread_info->io_threads)) {
    fail = KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n";
    goto unwind;
  }

  atomic_set(&cs->thread_info->io_threads_started, 0);
  atomic_set(&cs->thread_info->io_threads_stop, 0);
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);

  atomic_set(&cs->sd, 0);
  cs->cs_users = 0;
  spin_lock_init(&cs->users_lock);
  atomic_set(&cs->fc_count, 0);
  cs->bfree = ssr->bfree;
  atomic_set(&cs->error, 0);
  atomic_set(&cs->error_claim, 0);
  memset(cs->errorMsg, 0, COW_ERROR_MSG_LEN);

  cs->mode = ssr->mode;

  // Last, so that a change-tracking session is never made on a path that
  // still fails.
  cs->cts = nullptr;
  if ((cs->mode & KOV_MODE_TRACK_CHANGES) && attach_cts(cs)) {
    fail = nullptr;  // attach_cts logged why
    goto unwind;
  }

  cs->block_tree = RB_ROOT;
  cs->page_tree = RB_ROOT;
  cs->write_locks = RB_ROOT;
  cs->write_locked = RB_ROOT;
  spin_lock_init(&cs->write_list_lock);
  cs->set_mrf = 0;
  INIT_LIST_HEAD(&cs->list);  // unlinking a session that never was listed is harmless
  return cs;

unwind:
  if (fail) printk(fail, KOV_NAME, maj, min);
  // The device reference is dropped here, once; the teardown must not drop it
  // again.
  cs->bdev = nullptr;
  bdput(bdev);
  put_cow_session(cs);
  return nullptr;
}
