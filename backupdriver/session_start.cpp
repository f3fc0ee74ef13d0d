// Session start and stop. The start freezes the file system on the origin,
// takes over its disk's request function, lists the session, starts the
// device's change tracking, thaws and creates the replica; the moment of the
// freeze is the snapshot's point in time. The stop undoes exactly what the
// start did and waits until nobody works on the session any more. Both run
// under workLock; unlinking and tearing the session down are the caller's.

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"

#define DEV_MAJOR(dev) ((int)((dev) >> 20))
#define DEV_MINOR(dev) ((int)((dev) & 0xfffff))

void calcTimeDiff(struct timespec start, struct timespec end, struct timespec *timeDiff) {
  timeDiff->tv_sec = end.tv_sec - start.tv_sec;
  timeDiff->tv_nsec = end.tv_nsec - start.tv_nsec;
  if (timeDiff->tv_nsec < 0) {
    timeDiff->tv_nsec += 1000000000L;
    timeDiff->tv_sec -= 1;
  }
}

static void unlink_session(struct cow_session *cs) {
  down_instrumented(&session_list_lock);
  list_del_init(&cs->list);
  up(&session_list_lock);
}

int start_cow_session(struct cow_session *cs) {
  struct timespec t0, t1, t2, diff;
  struct super_block *sb;
  int maj = DEV_MAJOR(cs->dev), min = DEV_MINOR(cs->dev);
  int id;

  if (!cs->bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", KOV_NAME, maj, min);
    return 1;
  }
  if (!cs->smrf) {
    printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n", KOV_NAME, maj, min);
    return 1;
  }

  fsync_bdev(cs->bdev);
  fsync_bdev(cs->bdev);
  fsync_bdev(cs->bdev);

  t0 = current_kernel_time();
  sb = freeze_bdev(cs->bdev);
  if (IS_ERR_OR_NULL(sb)) {
    printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", KOV_NAME, maj, min);
    return 1;
  }
  t1 = current_kernel_time();
  cs->snap_info->snap_time = get_seconds();

  // Everything from the take-over to the change-tracking start happens while
  // the file system is frozen, so every write after the thaw is intercepted
  // and recorded.
  if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
    printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n", KOV_NAME, maj, min);
    thaw_bdev(cs->bdev, sb);
    return 1;
  }
  cs->holds_mapping = 1;

  down_instrumented(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  up(&session_list_lock);

  if (cs->cts) {
    // The change-tracking session's own hold keeps the take-over installed
    // after the snapshot sessions of the device have ended.
    if (atomic_read(&cs->cts->mapped) == 0) {
      atomic_set(&cs->cts->mapped, 1);
      inc_mapped(cs->cts->smrf);
    }
    cts_clear_error(cs->cts);
    start_cts(cs->cts);
  }

  thaw_bdev(cs->bdev, sb);
  t2 = current_kernel_time();

  if (!(cs->mode & KOV_MODE_USER_SPACE_FILE)) {
    printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", KOV_NAME);
    unlink_session(cs);
    return 1;
  }

  id = blkdev_clone(cs->dev, cs, virt_request);
  if (id < 1) {
    unlink_session(cs);
    printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", KOV_NAME, maj, min);
    return 1;
  }
  cs->clone_id = id;

  calcTimeDiff(t0, t1, &diff);
  cs->snap_info->sec_get_freez = diff.tv_sec;
  cs->snap_info->nsec_get_freez = diff.tv_nsec;
  calcTimeDiff(t0, t2, &diff);
  cs->snap_info->sec_froze = diff.tv_sec;
  cs->snap_info->nsec_froze = diff.tv_nsec;

  // session_count changes only under workLock; the commands read it without
  // the lock for their replies.
  __atomic_add_fetch(&session_count, 1, __ATOMIC_RELAXED);
  cs->counted = 1;
  return 0;
}

int stop_cow_session(struct cow_session *cs) {
  struct io_thread_info *ti = cs->thread_info;
  int ret = 0;

  atomic_set(&cs->sd, 1);
  blkdev_unclone(cs->clone_id);

  if (cs->holds_mapping) {
    cs->holds_mapping = 0;
    if (unset_mrf(cs->smrf)) {
      printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", KOV_NAME,
             DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
      ret = 1;
    }
  }

  if (ti) {
    atomic_inc(&ti->io_threads_stop);
    for (int i = 0; i < COW_IO_THREADS; i++) {
      struct io_thread *t = ti->io_threads[i];
      if (t && atomic_read(&t->started) > 0) wake_up(&t->io_wait);
    }
  }

  // Lent threads leave once they see io_threads_stop; request paths drop
  // their references when their requests end.
  while (get_users(cs) != 0) schedule();

  // Work still queued now has no thread left to carry it out: a session that
  // never got a thread (its copies wait on queue 0), or a replica request
  // queued after the session's threads had drained. Failing it gives its
  // pages back and ends its requests instead of leaking them.
  if (ti) runIOCleanup(cs);

  if (cs->cow_file) {
    kernel_close_file(cs->cow_file);
    cs->cow_file = nullptr;
  }

  if (cs->counted) {
    cs->counted = 0;
    __atomic_sub_fetch(&session_count, 1, __ATOMIC_RELAXED);
  }

  // A change-tracking session made for a start that failed before listing
  // it would otherwise be referenced by nothing after the teardown.
  release_unstarted_cts(cs);
  return ret;
}
