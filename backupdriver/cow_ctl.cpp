// The control device "kovdriver": its file operations and the dispatch of
// the agent's command numbers to their handlers, with the handlers that need
// nothing beyond the frame (version query, unload, the refused old start).
#include "backupdriver/cow.h"

// The owner pins the module while any control file is open.
const struct file_operations cow_file_opts = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .compat_ioctl = nullptr,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
    .fsync = nullptr,
};

int cow_open(struct inode *, struct file *) {
  atomic_inc(&users);
  return 0;
}

// Only the close that brings `users` to 0 runs the last-close actions: the
// agent is gone, so the change records of its live snapshots can no longer
// be trusted to reach it.
int cow_release(struct inode *, struct file *) {
  if (atomic_dec_and_test(&users)) {
    clear_all_cts();
    safe_flush_changed_records();
  }
  return 0;
}

ssize_t cow_read(struct file *, char __user *, size_t, loff_t *) { return 0; }

ssize_t cow_write(struct file *, const char __user *, size_t, loff_t *) { return 0; }

unsigned int cow_poll(struct file *, struct poll_table_struct *) { return 0; }

int cow_mmap(struct file *, struct vm_area_struct *) { return 0; }

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg) {
  return (long)cow_ioctl(file, cmd, arg);
}

// The whole 32-bit number is compared; its size and direction fields are not
// trusted (several of them do not describe what the command transfers).
int cow_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case KOV_IOC_START_OLD:
      return handle_ioctlStartKV(arg);
    case KOV_IOC_STOP:
      return handle_ioctlStopKV(arg);
    case KOV_IOC_GET_LIST:
      return handle_ioctlGetKVList(arg);
    case KOV_IOC_GET_DEV:
      return handle_ioctlGetKVDev(arg);
    case KOV_IOC_GET_DEV_PATH:
      return handle_ioctlGetDevPath(arg);
    case KOV_IOC_GET_BACKING_FILE:
      return handle_ioctlGetBackingFile(arg);
    case KOV_IOC_GET_SESSION_ERROR:
      return handle_ioctlGetSessionError(arg);
    case KOV_IOC_GET_CHANGED:
      return handle_ioctlGetChangedRecords(arg);
    case KOV_IOC_UNBLOCK_CHANGED:
      return handle_ioctlUnblockChangeRecords(arg);
    case KOV_IOC_LIST_LOCKS:
      ioctl_list_locks();
      return 0;
    case KOV_IOC_GET_VERSION:
      return handle_ioctlGetVersion(arg);
    case KOV_IOC_GET_LIST2:
      return handle_ioctlGetKVList2(arg);
    case KOV_IOC_GET_LIST_COUNT:
      return handle_ioctlGetKVListCount(arg);
    case KOV_IOC_UNLOAD:
      return handle_ioctlUnload(arg);
    case KOV_IOC_ERROR_CTS:
      error_all_cts();
      return 0;
    case KOV_IOC_SET_COW_FILE:
      return handle_SetCowFile(arg);
    case KOV_IOC_START:
      return handle_ioctlStartKV2(arg);
    case KOV_IOC_RUN_IO_THREAD:
      return handel_RunIOThread(arg);
    case KOV_IOC_THREAD_WAIT:
      return handle_ioctlThreadWaitTimeout(arg);
    case KOV_IOC_NO_THREAD_SHUTDOWN:
      return handle_ioctlNoThreadShutdown(arg);
    case KOV_IOC_GET_CHANGED_V2:
      return handle_ioctlGetChangedRecordsV2(arg);
    default:
      printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", KOV_NAME);
      return -1;
  }
}

void ioctl_get_version(struct version_info *vi) {
  vi->major = KOV_VERSION_MAJOR;
  vi->minor = KOV_VERSION_MINOR;
  vi->maint = KOV_VERSION_MAINT;
  vi->build = KOV_VERSION_BUILD;
}

// The command number's size field says 8; the agent's buffer holds the whole
// record, and the whole record is written.
int handle_ioctlGetVersion(unsigned long arg) {
  struct version_info vi;
  ioctl_get_version(&vi);
  if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
    printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", KOV_NAME);
    return -1;
  }
  return 0;
}

int handle_ioctlUnload(unsigned long) { return kov_unload() ? -1 : 0; }

int handle_ioctlStartKV(unsigned long) {
  printk(
      KERN_ERR
      "%s: ERROR: The kovanet or qel-agent making this snapshot request is out of date. Please update to the "
      "latest version.\n",
      KOV_NAME);
  return -255;
}

int handle_ioctlListLokcs(unsigned long) { return ioctl_list_locks(); }

int handle_ioctlErrorCTS(unsigned long) {
  error_all_cts();
  return 0;
}
