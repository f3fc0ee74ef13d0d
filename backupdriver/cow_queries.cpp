// The session queries of the control device: the two session lists, the
// session count and the per-session strings (origin path, backing file,
// error text). None of them changes a session.
//
// Each registry walk holds workLock, which excludes every change to the
// registry; the copies from and to the agent are made outside it, from
// kernel buffers, so that a fault in the agent's memory never happens with
// the lock held.
#include "backupdriver/cow.h"

// Copies a zero-terminated string into a KOV_PATH_LEN field, cut to fit and
// terminated; the bytes after the terminator are left as they were.
static void copy_string(char *dst, const char *src, size_t src_len) {
  size_t max = src_len < KOV_PATH_LEN ? src_len : KOV_PATH_LEN - 1;
  size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

static void fill_summary(struct session_list *sl, struct cow_session *cs) {
  unsigned long flags;
  u64 pos;

  spin_lock_irqsave(&cs->pos_lock, flags);
  pos = cs->pos;
  spin_unlock_irqrestore(&cs->pos_lock, flags);

  // Field by field: the record's alignment hole keeps what the agent sent.
  sl->id = cs->clone_id;
  sl->time = cs->snap_info->snap_time;
  sl->changed_blocks = pos;
  sl->block_size = cs->chunk_size;
  sl->sec_get_freez = cs->snap_info->sec_get_freez;
  sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
  sl->sec_froze = cs->snap_info->sec_froze;
  sl->nsec_froze = cs->snap_info->nsec_froze;
  sl->mode = cs->mode;
  sl->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_list *sl, int capacity) {
  struct cow_session *cs;
  int n = 0;

  down_instrumented(&workLock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (n >= capacity) break;
    fill_summary(&sl[n++], cs);
  }
  up(&workLock);
  return 0;
}

int ioctl_get_session_list_count(void) {
  struct list_head *p;
  int n = 0;

  down_instrumented(&workLock);
  list_for_each(p, &session_list_head) n++;
  up(&workLock);
  return n;
}

#define FIXED_LIST_BYTES (KOV_FIXED_LIST_LEN * sizeof(struct session_list))

int handle_ioctlGetKVList(unsigned long arg) {
  struct session_list *sl = (struct session_list *)kzalloc(FIXED_LIST_BYTES, GFP_KERNEL);

  if (!sl) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", KOV_NAME);
    return -1;
  }
  // The agent's records are read in whole, so that those beyond the
  // sessions go back exactly as they came.
  if (copy_from_user(sl, (const void __user *)arg, FIXED_LIST_BYTES)) {
    kfree(sl);
    return -1;
  }
  ioctl_get_session_list(sl, KOV_FIXED_LIST_LEN);
  if (copy_to_user((void __user *)arg, sl, FIXED_LIST_BYTES)) {
    printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", KOV_NAME);
    kfree(sl);
    return -1;
  }
  kfree(sl);
  return 0;
}

int handle_ioctlGetKVList2(unsigned long arg) {
  struct session_list_request slr;
  struct session_list *sl;
  long long bytes;

  if (copy_from_user(&slr, (const void __user *)arg, sizeof(slr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n", KOV_NAME);
    return -1;
  }
  // `size` is signed and the agent's: the byte count is formed in 64 bits,
  // and a negative count or one beyond the allocator's largest block fails
  // as an allocation failure, before anything is allocated.
  bytes = (long long)slr.size * (long long)sizeof(struct session_list);
  sl = nullptr;
  if (bytes >= 0 && (unsigned long long)bytes <= COW_KMALLOC_MAX)
    sl = (struct session_list *)kmalloc((size_t)bytes, GFP_KERNEL);
  if (!sl) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", KOV_NAME);
    return -1;
  }
  memset(sl, 0, (size_t)bytes);
  ioctl_get_session_list(sl, slr.size);
  if (copy_to_user((void __user *)slr.sl, sl, (unsigned long)bytes)) {
    kfree(sl);
    return -1;
  }
  kfree(sl);
  return 0;
}

int handle_ioctlGetKVListCount(unsigned long arg) {
  int count = ioctl_get_session_list_count();

  if (copy_to_user((void __user *)arg, &count, sizeof(count))) return -1;
  return 0;
}

int ioctl_get_real_device_path(struct get_string *gs) {
  struct cow_session *cs;
  int ret = 255;

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    copy_string(gs->string, cs->other_info->device_path, sizeof(cs->other_info->device_path));
    ret = 0;
  }
  up(&workLock);
  return ret;
}

int ioctl_get_backing_file(struct get_string *gs) {
  struct cow_session *cs;
  int ret = 255;

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    copy_string(gs->string, cs->other_info->backing_file, sizeof(cs->other_info->backing_file));
    ret = 0;
  }
  up(&workLock);
  return ret;
}

// Only the first COW_ERROR_MSG_LEN bytes of the reply belong to a session's
// error text; an id without a session reads as "NO ERROR", never as a
// failure.
int ioctl_get_session_error(struct get_string *gs) {
  struct cow_session *cs;

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    // The reason is complete once the error is raised, and empty before.
    size_t n = cs->errorMsg && is_error(cs) ? strnlen(cs->errorMsg, COW_ERROR_MSG_LEN - 1) : 0;
    memcpy(gs->string, cs->errorMsg ? cs->errorMsg : "", n);
    memset(gs->string + n, 0, COW_ERROR_MSG_LEN - n);
  } else {
    memset(gs->string, 0, sizeof(gs->string));
    strcpy(gs->string, "NO ERROR");
  }
  up(&workLock);
  return 0;
}

// The common shape of the string queries: the whole record goes back to the
// agent whatever the lookup found; only then does a failed lookup count.
static int handle_string_query(unsigned long arg, int (*lookup)(struct get_string *)) {
  struct get_string *gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
  int ret;

  if (!gs) {
    printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", KOV_NAME);
    return -1;
  }
  if (copy_from_user(gs, (const void __user *)arg, sizeof(*gs))) {
    printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", KOV_NAME);
    kfree(gs);
    return -1;
  }
  ret = lookup(gs);
  if (copy_to_user((void __user *)arg, gs, sizeof(*gs))) {
    printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", KOV_NAME);
    kfree(gs);
    return -1;
  }
  kfree(gs);
  return ret ? -1 : 0;
}

int handle_ioctlGetDevPath(unsigned long arg) { return handle_string_query(arg, ioctl_get_real_device_path); }

int handle_ioctlGetBackingFile(unsigned long arg) { return handle_string_query(arg, ioctl_get_backing_file); }

int handle_ioctlGetSessionError(unsigned long arg) { return handle_string_query(arg, ioctl_get_session_error); }
