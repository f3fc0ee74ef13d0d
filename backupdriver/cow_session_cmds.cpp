// Session commands of the control device: start, stop, the lookup of a
// device's session id and the hand-over of the backing file, plus the stop of
// every session used by the unload. The commands are thin: they fix the order
// of the checks, the messages and what is copied between the agent's record
// and the session.

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#define DEV_MAJOR(dev) ((int)((dev) >> 20))
#define DEV_MINOR(dev) ((int)((dev) & 0xfffff))

static int current_session_count(void) { return __atomic_load_n(&session_count, __ATOMIC_RELAXED); }

// Copies a session's backing-file path into a record field of KOV_PATH_LEN
// bytes, cut to fit and terminated.
static void copy_path(char *dst, const char *src) {
  size_t n = strnlen(src, KOV_PATH_LEN - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

struct snap_shot_request *copy_in_request(unsigned long arg) {
  struct snap_shot_request *ssr = (struct snap_shot_request *)kzalloc(sizeof(*ssr), GFP_KERNEL);

  if (!ssr) {
    printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", KOV_NAME);
    return nullptr;
  }
  if (copy_from_user(ssr, (const void __user *)arg, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", KOV_NAME);
    kfree(ssr);
    return nullptr;
  }
  return ssr;
}

static int is_listed_session(struct cow_session *cs, int id) {
  struct cow_session *pos;
  list_for_each_entry(pos, &session_list_head, list) {
    if (pos == cs && pos->clone_id == id) return 1;
  }
  return 0;
}

int handle_ioctlStartKV2(unsigned long arg) {
  struct snap_shot_request *ssr = copy_in_request(arg);
  struct cow_session *cs;
  int ret = -1;

  if (!ssr) return -1;
  cs = ioctl_start_kov_session(ssr);
  ssr->active_sessions = current_session_count();
  if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", KOV_NAME);
    if (cs) {
      // The agent never learns the session id, so nothing would ever stop
      // it. workLock was given up in between: take the session down only if
      // no other command has stopped it meanwhile.
      int id = ssr->id;
      down_instrumented(&workLock);
      if (is_listed_session(cs, id)) {
        down_instrumented(&session_list_lock);
        list_del_init(&cs->list);
        up(&session_list_lock);
        stop_cow_session(cs);
        put_cow_session(cs);
      }
      up(&workLock);
    }
  } else if (cs) {
    ret = 0;
  }
  kfree(ssr);
  return ret;
}

struct cow_session *ioctl_start_kov_session(struct snap_shot_request *ssr) {
  struct cow_session *cs;

  if (down_interruptible(&workLock)) return nullptr;

  if (session_count > COW_MAX_SESSIONS - 1) {
    printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n", KOV_NAME);
    goto refuse;
  }
  if (ssr->major == CLONE_MAJOR) {
    printk(KERN_ERR "%s: ERROR: Can not take snapshot of Kovanet Device!\n", KOV_NAME);
    goto refuse;
  }
  if (atomic_read(&shutdown_requested) == 1) {
    printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Kovanet sessions request.\n", KOV_NAME);
    goto refuse;
  }
  list_for_each_entry(cs, &session_list_head, list) {
    if (strncmp(ssr->backing_file, cs->other_info->backing_file, KOV_PATH_LEN) == 0) {
      ssr->id = -2;
      printk(KERN_ERR "%s: ERROR: Backing file `%.*s' is already in use by another active session.\n", KOV_NAME,
             (int)strnlen(ssr->backing_file, KOV_PATH_LEN), ssr->backing_file);
      goto refuse;
    }
  }

  cs = new_cow_session(ssr);
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", KOV_NAME, ssr->major,
           ssr->minor);
    goto refuse;
  }

  printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", KOV_NAME, DEV_MAJOR(cs->dev),
         DEV_MINOR(cs->dev));
  if (start_cow_session(cs)) {
    printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", KOV_NAME, DEV_MAJOR(cs->dev),
           DEV_MINOR(cs->dev));
    stop_cow_session(cs);
    put_cow_session(cs);
    goto refuse;
  }
  printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: kov%d\n", KOV_NAME,
         DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev), cs->clone_id);

  ssr->id = cs->clone_id;
  ssr->time = cs->snap_info->snap_time;
  ssr->sec_froze = cs->snap_info->sec_froze;
  ssr->nsec_froze = cs->snap_info->nsec_froze;
  ssr->sec_get_freez = cs->snap_info->sec_get_freez;
  ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
  // The started bit is set, not added, so that a request that already
  // carries it does not carry over into the next bit.
  ssr->mode |= KOV_MODE_STARTED;
  up(&workLock);
  return cs;

refuse:
  up(&workLock);
  return nullptr;
}

int handle_ioctlStopKV(unsigned long arg) {
  struct snap_shot_request *ssr = copy_in_request(arg);
  int stopped;

  if (!ssr) return -1;
  stopped = ioctl_stop_kov_session(ssr);
  ssr->active_sessions = current_session_count();
  if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
    kfree(ssr);
    return -1;
  }
  kfree(ssr);
  return stopped ? -1 : 0;
}

int ioctl_stop_kov_session(struct snap_shot_request *ssr) {
  struct cow_session *cs;
  int id = ssr->id;

  if (down_interruptible(&workLock)) return 1;

  if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
    printk(KERN_ERR "%s: ERROR: Can not stop mounted kov session kov%d, please unmount and try again.\n", KOV_NAME,
           id);
    up(&workLock);
    return 1;
  }

  down_instrumented(&session_list_lock);
  cs = get_cow_session_by_id(id);
  if (!cs) {
    up(&session_list_lock);
    up(&workLock);
    return 0;
  }
  printk(KERN_INFO "%s: INFO: stopping kov session kov%d.\n", KOV_NAME, id);
  list_del_init(&cs->list);
  up(&session_list_lock);

  copy_path(ssr->backing_file, cs->other_info->backing_file);
  stop_cow_session(cs);
  put_cow_session(cs);

  printk(KERN_INFO "%s: INFO: kov session kov%d stopped.\n", KOV_NAME, id);
  up(&workLock);
  return 0;
}

// One attempt: writes the replica back and asks for its shutdown; 0 once
// it is shut down (or does not exist).
static int bdev_flush_shutdown(int major, int minor) {
  // A number outside the minor range names no device.
  if (minor >= 0 && (unsigned int)minor <= MINORMASK) {
    struct block_device *bdev = bdget(MKDEV(major, minor));
    if (bdev) {
      fsync_bdev(bdev);
      bdput(bdev);
    }
  }
  return blkdev_shutdown(minor) == 0 ? 0 : 1;
}

int bdev_stop_wait_flush(int major, int minor) {
  for (int attempt = 0; attempt < COW_STOP_ATTEMPTS; attempt++) {
    if (bdev_flush_shutdown(major, minor) == 0) return 0;
    msleep(COW_STOP_RETRY_MSECS);
  }
  return 1;
}

// Stops every listed session, in registry order. The unload command gives up
// at the first session whose replica cannot be shut down: that one and all
// after it keep running.
//
// At module exit (`at_exit`) such a session is stopped all the same. Every
// open of a replica holds a reference to the module (the replica disk's
// owner) and the module is removed only while it has none, so by now nobody
// has a replica open and nobody can open one: a replica that still counts
// users counts wrongly. Left running, its session would keep cow_request
// installed on the origin disk and the replica listed after the module is
// gone, and the next origin write would run code that is no longer there.
// Stopping it gives the disk back its own request function. For the same
// reason one shutdown attempt is enough there: no count can change anymore.
static int stop_kov_sessions(bool at_exit) {
  struct cow_session *cs, *next;

  list_for_each_entry_safe(cs, next, &session_list_head, list) {
    int id = cs->clone_id;

    if (at_exit ? bdev_flush_shutdown(CLONE_MAJOR, id) : bdev_stop_wait_flush(CLONE_MAJOR, id)) {
      if (!at_exit) {
        printk(KERN_ERR "%s: ERROR: Can not stop mounted kov session kov%d, please unmount and try again.\n",
               KOV_NAME, id);
        return 1;
      }
      printk(KERN_ERR
             "%s: ERROR: kov%d still counts users while the driver is removed, although none can have it open; "
             "stopping kov session kov%d all the same.\n",
             KOV_NAME, id, id);
    }
    printk(KERN_INFO "%s: INFO: stopping kov session kov%d.\n", KOV_NAME, id);
    stop_cow_session(cs);
    down_instrumented(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
    // The session stayed listed through its stop, so a path that collects
    // every listed session (the watchdog's check pass) may have taken a
    // reference after the stop's wait for its users. Once it is unlisted no
    // new reference can be taken; the last one is waited for here.
    while (get_users(cs) != 0) schedule();
    put_cow_session(cs);
    printk(KERN_INFO "%s: INFO: kov session kov%d stopped.\n", KOV_NAME, id);
  }
  return 0;
}

int stop_all_kov_sessions(void) { return stop_kov_sessions(false); }

int stop_all_kov_sessions_at_exit(void) { return stop_kov_sessions(true); }

int handle_ioctlGetKVDev(unsigned long arg) {
  struct snap_shot_request *ssr = copy_in_request(arg);

  if (!ssr) return -1;
  if (ioctl_get_kov_device(ssr)) {
    kfree(ssr);
    return -1;
  }
  if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", KOV_NAME);
    kfree(ssr);
    return -1;
  }
  kfree(ssr);
  return 0;
}

int ioctl_get_kov_device(struct snap_shot_request *ssr) {
  struct cow_session *cs;
  int ret = 255;

  down_instrumented(&workLock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (DEV_MAJOR(cs->dev) == ssr->major && DEV_MINOR(cs->dev) == ssr->minor) {
      ssr->id = cs->clone_id;
      ret = 0;
      break;
    }
  }
  up(&workLock);
  return ret;
}

int handle_SetCowFile(unsigned long arg) {
  struct set_cow_file *scf = (struct set_cow_file *)kzalloc(sizeof(*scf), GFP_KERNEL);
  int ret;

  if (!scf) {
    printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", KOV_NAME);
    return 1;
  }
  if (copy_from_user(scf, (const void __user *)arg, sizeof(*scf))) {
    printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", KOV_NAME);
    kfree(scf);
    return 1;
  }
  ret = ioctl_set_session_file(scf);
  kfree(scf);
  return ret;
}

int ioctl_set_session_file(struct set_cow_file *scf) {
  struct cow_session *cs;
  struct file *file;

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(scf->id);
  if (!cs) {
    up(&workLock);
    return 0;
  }
  if (cs->cow_file) {
    printk(KERN_ERR "%s: ERROR: cow file already set on kov session with id: %d.\n", KOV_NAME, scf->id);
    up(&workLock);
    return 1;
  }
  file = fget(scf->fd);
  if (!file) {
    printk(KERN_ERR "%s: ERROR: could not get file for fd: %d.\n", KOV_NAME, scf->fd);
    up(&workLock);
    return 1;
  }
  if (is_kov_device_file(file)) {
    printk(KERN_ERR "%s: ERROR: fd: %d is a kov device or a snapshotted disk, it can not be the backing file of "
           "kov session with id: %d.\n",
           KOV_NAME, scf->fd, scf->id);
    up(&workLock);
    // Dropped outside workLock: when the descriptor was closed meanwhile
    // this is the last reference, and the release of a control file may
    // need workLock itself.
    fput(file);
    return 1;
  }
  // The request paths compare their requests with the backing file while
  // holding session_list_lock.
  down_instrumented(&session_list_lock);
  cs->cow_file = file;
  up(&session_list_lock);
  copy_path(cs->other_info->backing_file, scf->backing_file);
  up(&workLock);
  return 0;
}

// The whole-disk device of a block device.
static struct block_device *whole_disk_of(struct block_device *bdev) {
  return bdev->bd_contains ? bdev->bd_contains : bdev;
}

// A backing file is written by a lent thread while it holds the in-flight
// record of the chunk being copied, and the thread's own writes are not
// intercepted. On a replica the write comes back into the snapshot path,
// which waits for that record: the thread waits for itself, and its stop
// for ever with workLock held. On a snapshotted disk (the snapshotted
// partition, the whole disk or another partition of it) the slots would land
// on the origin without their old contents being preserved first. The
// control device holds no data at all. A file on a file system of any disk
// is what a backing file normally is, and a block device of a disk nobody
// snapshots is written like one.
int is_kov_device_file(struct file *file) {
  struct inode *inode = file_inode(file);
  struct cow_session *cs;

  if (file->f_op == &cow_file_opts) return 1;
  if (!inode || !S_ISBLK(inode->i_mode)) return 0;
  if (MAJOR(inode->i_rdev) == CLONE_MAJOR) return 1;
  if (!I_BDEV(inode)) return 0;

  struct block_device *disk = whole_disk_of(I_BDEV(inode));
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->bdev && whole_disk_of(cs->bdev) == disk) return 1;
  }
  return 0;
}
