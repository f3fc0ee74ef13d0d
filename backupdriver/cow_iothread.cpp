// The backing-file I/O threads: agent threads lent to the driver with the
// run-I/O-thread command, which serve one queue of their session until the
// session stops or fails, and the two commands that supervise them.
#include "backupdriver/cow.h"

// The smallest staging buffer a thread may bring: one whole piece (a page)
// must fit, or a piece written into it would run past its end in the
// lending process's memory and a read could never be satisfied.
#define COW_MIN_STAGING_BUFFER 4096

// The direction bits of a file_copy that reach the file layer: the write bit
// and the read-ahead bit.
#define COW_FC_RW_MASK 0x2001

// Longest sleep of a draining thread between two exit tests. The end of the
// session's last file_copy record wakes it where the I/O thread code ends it;
// this bounds the wait for one ended elsewhere (a copy that failed).
#define COW_THREAD_DRAIN_RECHECK_MSECS 100

// Counts are compared the way the thresholds were tuned: the signed count,
// sign-extended, against an unsigned limit.
static inline bool count_above(const atomic_t *count, unsigned long limit) {
  return (unsigned long)(long)atomic_read(count) > limit;
}

static inline bool count_below(const atomic_t *count, unsigned long limit) {
  return (unsigned long)(long)atomic_read(count) < limit;
}

// Each thread's share of the session's budget of in-memory chunk copies.
static inline unsigned long thread_share(struct io_thread_info *tinfo) {
  int started = atomic_read(&tinfo->io_threads_started);
  return started > 0 ? z9_max_chunk_buffer / (unsigned long)started : z9_max_chunk_buffer;
}

// A stopping or failed session: its threads finish or fail what they have
// and leave once nothing of the session's file work is left.
static inline bool io_threads_draining(struct cow_session *cs) {
  return atomic_read(&cs->thread_info->io_threads_stop) > 0 || is_error(cs);
}

// A draining thread that has nothing of its own left waits for the session's
// other file_copy records to end (copies still being filled, items of other
// threads). The one that ends the last of them wakes the threads, so that
// they leave as soon as their exit test can succeed.
void wake_draining_io_threads(struct cow_session *cs) {
  struct io_thread_info *tinfo = cs->thread_info;

  if (!tinfo || atomic_read(&cs->fc_count) != 0 || !io_threads_draining(cs)) return;
  for (int i = 0; i < COW_IO_THREADS; i++) {
    struct io_thread *t = tinfo->io_threads[i];
    if (t && atomic_read(&t->started) > 0) wake_up(&t->io_wait);
  }
}

int handel_RunIOThread(unsigned long arg) {
  struct z9_thread_info ti;

  if (copy_from_user(&ti, (const void __user *)arg, sizeof(ti))) {
    printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", KOV_NAME);
    return 1;
  }
  return runIOThread(ti);
}

void adjust_thread_properites(int id, int thread_id) {
  struct task_struct *task = current;

  task->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;

  task_lock(task);
  snprintf(task->comm, sizeof(task->comm), "kov_io/%d/%d", id, thread_id);
  task_unlock(task);

  set_user_nice(task, 0);

  // The thread sleeps interruptibly and must not be woken out of its loop by
  // a signal to the agent, so the whole process ignores them from now on.
  spin_lock_irq(&task->sighand->siglock);
  for (int i = 0; i < KERNEL_NSIG; i++) task->sighand->action[i].sa.sa_handler = SIG_IGN;
  spin_unlock_irq(&task->sighand->siglock);
  clear_tsk_thread_flag(task, TIF_SIGPENDING);
}

void io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc, struct file *file) {
  struct bio *bio = fc->bio;
  loff_t pos = fc->file_start;

  for (int i = 0; bio && i < bio->bi_vcnt; i++) {
    struct bio_vec *bvec = &bio->bi_io_vec[i];

    if (is_error(cs)) {
      fc_endio(fc, -EIO);
      return;
    }
    long moved = bvec_to_file_f_op((int)(fc->rw & COW_FC_RW_MASK), file, ub, bvec, pos);
    if (moved < (long)bvec->bv_len) {
      printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n", KOV_NAME);
      invalidate_session(cs, "FILE IO ERROR");
      fc_endio(fc, -EIO);
      return;
    }
    pos += moved;
  }
  fc_endio(fc, 0);
}

void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic, struct file *file) {
  struct file_copy *fc, *next;

  list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) {
    list_del(&fc->fc_list);
    calc_fc_file_start(fc, cs->chunk_size);
    io_on_chunk(cs, ub, fc, file);
    put_file_copy(fc, cs);
  }
}

void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub, struct file *file) {
  list_del_init(&ic->submit_list);

  // virt_lock stays closed until the record's maker has put the copy into
  // the chunk table; holding it across the file work also tells the
  // snapshot path whether the pages are still to be used.
  down_instrumented(&ic->virt_lock);
  do_file_io(cs, ub, ic, file);
  atomic_inc(&ic->processed);
  up(&ic->virt_lock);

  put_and_dec_if(cs, ic);
}

void cleanup_ic(struct if_chunk *ic, struct cow_session *cs) {
  struct file_copy *fc, *next;

  list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) {
    list_del(&fc->fc_list);
    fc_endio(fc, -EIO);
    put_file_copy(fc, cs);
  }
}

void runIOCleanup(struct cow_session *cs) {
  struct io_thread_info *tinfo = cs->thread_info;
  struct if_chunk *ic, *next;
  unsigned long flags;
  LIST_HEAD(detached);

  if (!tinfo) return;

  // The session has no thread for this work: the queues are closed, so work
  // submitted from now on is failed at once instead of waiting here. The
  // pending counts go down with the detach, so that a thread lent later
  // (a run command that raced this, or one lent after a refused stop) finds
  // them matching its empty queue and can leave.
  spin_lock_irqsave(&tinfo->io_threads_lock, flags);
  for (int i = 0; i < COW_IO_THREADS; i++) {
    struct io_thread *iot = tinfo->io_threads[i];
    if (!iot) continue;
    list_for_each_entry(ic, &iot->io_list, submit_list) {
      atomic_dec(ic->anon ? &iot->pending_anon_io : &iot->pending_io);
    }
    list_splice_tail_init(&iot->io_list, &detached);
    iot->closed = 1;
  }
  spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

  list_for_each_entry_safe(ic, next, &detached, submit_list) {
    list_del_init(&ic->submit_list);
    down_instrumented(&ic->virt_lock);
    cleanup_ic(ic, cs);
    // As after a thread's failed I/O: a reader of the in-flight chunk must
    // not take the released pages for its data.
    atomic_inc(&ic->processed);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
  }
  copy_flow_wake();
}

long copy_backlog(struct cow_session *cs) {
  struct io_thread_info *tinfo = cs->thread_info;
  long n = 0;

  if (!tinfo) return 0;
  // Copies queued before any thread joined wait on queue 0.
  int queues = max_t(int, 1, min_t(int, atomic_read(&tinfo->io_threads_started), COW_IO_THREADS));
  for (int i = 0; i < queues; i++) {
    struct io_thread *t = tinfo->io_threads[i];
    if (t) n += atomic_read(&t->pending_io);
  }
  return n;
}

long copy_backlog_bound(void) { return (long)z9_max_chunk_buffer; }

// The wake condition of an idle thread. Writers held back by the session's
// copy backlog make any queued copy work to do at once.
bool io_thread_has_work(struct cow_session *cs, struct io_thread *iot) {
  struct io_thread_info *tinfo = cs->thread_info;

  return count_above(&iot->pending_io, thread_share(tinfo) >> 1) || atomic_read(&iot->pending_anon_io) > 0 ||
         atomic_read(&tinfo->io_threads_stop) > 0 || atomic_read(&cs->error) || atomic_read(&cs->close_files) ||
         (atomic_read(&tinfo->copy_flow_waiters) > 0 && atomic_read(&iot->pending_io) > 0);
}

// What a draining thread with nothing of its own waits for: work on its
// queue, or the end of the session's last file_copy record, after which its
// exit test succeeds. Its own taken items are counted as pending too, so
// with none of them left a pending count above 0 means a queued item.
static bool io_thread_drain_has_work(struct cow_session *cs, struct io_thread *iot) {
  return atomic_read(&iot->pending_io) > 0 || atomic_read(&iot->pending_anon_io) > 0 ||
         atomic_read(&cs->fc_count) == 0;
}

// Ends the session when the backing file system has less room left than the
// agent allowed for. Only tested while the copy backlog exceeds the budget:
// the thread's own (copies queued before it was lent), or the session's,
// which first writes are held back at; `seen_holds` is the count of such
// holds the thread saw at its last look.
static void check_quota(struct cow_session *cs, struct io_thread *iot, struct file *file,
                        struct kstatfs *statbuf, int *seen_holds) {
  int holds = atomic_read(&cs->thread_info->copy_flow_holds);
  bool held = holds != *seen_holds;
  *seen_holds = holds;
  if (!file || is_error(cs)) return;
  if ((long)atomic_read(&iot->pending_io) <= (long)z9_max_chunk_buffer && !held) return;
  if (vfs_statfs(&file->f_path, statbuf)) return;
  if (statbuf->f_bavail < cs->bfree) {
    printk(KERN_ERR "%s: ERROR: user specified quota reached, kovanet session kov%d ending.\n", KOV_NAME,
           cs->clone_id);
    invalidate_session(cs, "USER QUOTA REACHED");
  }
}

// Writes queued chunk copies, giving way to waiting snapshot-device items
// once enough copies have been written for this cycle.
static void copy_pass(struct cow_session *cs, struct io_thread *iot, struct list_head *local,
                      struct user_buffer *ub, struct file *file) {
  struct if_chunk *ic, *next;
  unsigned long proccessed_io = 0;

  list_for_each_entry_safe(ic, next, local, submit_list) {
    if (ic->anon == 1) continue;

    unsigned long share = thread_share(cs->thread_info);
    if (atomic_read(&iot->pending_anon_io) > 0 && proccessed_io > 0 && count_below(&iot->pending_io, share))
      break;
    unsigned long min_proccessed = share / 10 ? share / 10 : 1;
    if (atomic_read(&iot->pending_anon_io) > 100 && proccessed_io >= min_proccessed) break;

    do_ic_io(cs, ic, ub, file);
    atomic_dec(&iot->pending_io);
    atomic_inc(&cs->thread_info->copies_ended);
    copy_flow_copy_ended(cs);
    proccessed_io++;
  }
}

// Serves reads and writes of the snapshot device, bounded while a large
// copy backlog waits.
static void anon_pass(struct cow_session *cs, struct io_thread *iot, struct list_head *local,
                      struct user_buffer *ub, struct file *file) {
  struct if_chunk *ic, *next;
  unsigned long proccessed_io = 0;

  list_for_each_entry_safe(ic, next, local, submit_list) {
    if (ic->anon == 0) continue;

    unsigned long share = thread_share(cs->thread_info);
    unsigned long thresh = share >> 1 ? share >> 1 : 1;
    if (count_above(&iot->pending_io, thresh) && proccessed_io > 15) break;
    thresh = share > 0 ? share : 1;
    if (count_above(&iot->pending_io, thresh) && proccessed_io > 1) break;

    do_ic_io(cs, ic, ub, file);
    atomic_dec(&iot->pending_anon_io);
    proccessed_io++;
  }
}

// The exit test. It runs under session_work_lock because the request paths
// create new work (and file_copy records) while they hold it. Work decided
// under that lock may still be queued after it was released (a
// snapshot-device item is built only afterwards), so the test that the queue
// is empty and the closing of the queue happen together under
// io_threads_lock: whatever is submitted after this test has passed finds the
// queue closed and is failed at once rather than left for nobody.
static bool io_thread_may_leave(struct cow_session *cs, struct io_thread *iot) {
  struct io_thread_info *tinfo = cs->thread_info;
  unsigned long flags;
  bool idle;

  down(&session_work_lock);
  spin_lock_irqsave(&tinfo->io_threads_lock, flags);
  idle = list_empty(&iot->io_list) && atomic_read(&iot->pending_io) == 0 &&
         atomic_read(&iot->pending_anon_io) == 0 && atomic_read(&cs->fc_count) == 0;
  if (idle) iot->closed = 1;
  spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
  up(&session_work_lock);
  return idle;
}

static void io_thread_loop(struct cow_session *cs, struct io_thread *iot, struct user_buffer *ub,
                           struct file *file) {
  struct io_thread_info *tinfo = cs->thread_info;
  struct kstatfs statbuf;
  LIST_HEAD(local_copy_list);
  unsigned long flags;
  int seen_holds = atomic_read(&tinfo->copy_flow_holds);

  for (;;) {
    // A time-out or an early wake-up both lead to a cycle. A draining thread
    // with items of its own left over goes straight on; with none it sleeps
    // until work arrives or its exit test can succeed, rather than spinning
    // while copies of the session are still in flight.
    if (!io_threads_draining(cs))
      (void)wait_event_interruptible_timeout(iot->io_wait, io_thread_has_work(cs, iot),
                                             msecs_to_jiffies(COW_THREAD_IDLE_MSECS));
    else if (list_empty(&local_copy_list))
      (void)wait_event_interruptible_timeout(iot->io_wait, io_thread_drain_has_work(cs, iot),
                                             msecs_to_jiffies(COW_THREAD_DRAIN_RECHECK_MSECS));

    check_quota(cs, iot, file, &statbuf, &seen_holds);

    spin_lock_irqsave(&tinfo->io_threads_lock, flags);
    list_splice_tail_init(&iot->io_list, &local_copy_list);
    spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

    if (!list_empty(&local_copy_list)) {
      copy_pass(cs, iot, &local_copy_list, ub, file);
      anon_pass(cs, iot, &local_copy_list, ub, file);
    }

    if (io_threads_draining(cs)) {
      // Writers held back by the session go on: it copies nothing more.
      copy_flow_wake();
      // The sleep at the top of the next cycle waits for what is missing.
      if (io_thread_may_leave(cs, iot)) break;
    } else {
      // Still running: this only gives the processor away once.
      schedule_timeout(msecs_to_jiffies(1000));
    }
  }
}

// A refused thread still completes io_thread_done, so that the agent's
// thread-wait learns of the refusal at once instead of waiting out its time
// limit.
static void refuse_io_thread(struct io_thread_info *tinfo) {
  unsigned long flags;

  spin_lock_irqsave(&tinfo->io_threads_lock, flags);
  tinfo->io_thread_refusals++;
  spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
  complete(&tinfo->io_thread_done);
}

int runIOThread(struct z9_thread_info ti) {
  struct cow_session *cs;
  struct io_thread_info *tinfo;
  struct io_thread *iot;
  struct user_buffer ub;
  struct file *file;
  unsigned long flags;
  int thread_id;

  if (add_cow_thread()) {
    printk(KERN_ERR "%s: ERROR: could not add threaad!\n", KOV_NAME);
    remove_cow_thread();
    return 0;
  }

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(ti.session_id);
  if (!cs) {
    up(&workLock);
    printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", KOV_NAME);
    remove_cow_thread();
    return 0;
  }
  inc_users(cs);
  tinfo = cs->thread_info;
  // The file is taken, and checked, while workLock keeps the registry as it
  // is: a thread writing a copy into one of the driver's own devices or into
  // a snapshotted disk would deadlock on itself or overwrite the origin.
  file = fget((unsigned int)ti.file_fd);
  if (file && is_kov_device_file(file)) {
    up(&workLock);
    printk(KERN_ERR
           "%s: ERROR: COW Thread (%d) backing file (fd: %d) is a kov device or a snapshotted disk, thread "
           "exiting.\n",
           KOV_NAME, ti.id, ti.file_fd);
    fput(file);
    refuse_io_thread(tinfo);
    dec_users(cs);
    remove_cow_thread();
    return 1;
  }
  up(&workLock);

  if (ti.buffer_size < COW_MIN_STAGING_BUFFER) {
    printk(KERN_ERR
           "%s: ERROR: COW Thread (%d) staging buffer of %d bytes is smaller than a page, thread exiting.\n",
           KOV_NAME, ti.id, ti.buffer_size);
    if (file) fput(file);
    refuse_io_thread(tinfo);
    dec_users(cs);
    remove_cow_thread();
    return 0;
  }

  spin_lock_irqsave(&tinfo->io_threads_lock, flags);
  if (atomic_read(&tinfo->io_threads_started) > COW_IO_THREADS - 1) {
    tinfo->io_thread_starts++;
    spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
    // A waiting thread-wait command must not time out because the agent
    // lent one thread too many.
    complete(&tinfo->io_thread_done);
    if (file) fput(file);
    dec_users(cs);
    remove_cow_thread();
    return 0;
  }
  thread_id = atomic_read(&tinfo->io_threads_started);
  atomic_inc(&tinfo->io_threads_started);
  iot = tinfo->io_threads[thread_id];
  atomic_inc(&iot->started);
  spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

  memset(&ub, 0, sizeof(ub));
  ub.addr = ti.user_addr;
  ub.size = ti.buffer_size;

  if (!file) {
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handel.\n", KOV_NAME, ti.id);
    printk(KERN_ERR "%s: ERROR: Didsabling kov session (%d) due to file error.\n", KOV_NAME, cs->clone_id);
    invalidate_session(cs, "FILE ERROR");
  }

  adjust_thread_properites(cs->clone_id, thread_id);
  spin_lock_irqsave(&tinfo->io_threads_lock, flags);
  tinfo->io_thread_starts++;
  spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
  complete(&tinfo->io_thread_done);
  printk(KERN_INFO "%s: INFO: kov_io: Thread(%d) with user space address %p + %d\n", KOV_NAME, thread_id,
         (void *)ti.user_addr, ti.buffer_size);

  io_thread_loop(cs, iot, &ub, file);

  // A dirty staging buffer is not written out: the thread leaves only when
  // the session is stopping or has failed, and nobody reads the file then.
  if (file) kernel_close_file(file);
  dec_users(cs);
  remove_cow_thread();
  return 0;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg) {
  struct snap_shot_request *ssr;
  struct cow_session *cs;
  int result = 0;

  ssr = copy_in_request(arg);
  if (!ssr) return -1;

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(ssr->id);
  if (!cs) {
    up(&workLock);
    kfree(ssr);
    return -1;
  }
  inc_users(cs);
  up(&workLock);

  if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done,
                                   msecs_to_jiffies(COW_THREAD_WAIT_MSECS))) {
    printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n", KOV_NAME,
           ssr->id, COW_THREAD_WAIT_MSECS);
    result = -1;
  } else {
    // A refused run command completes the wait too, so that the agent learns
    // at once that its thread did not start. A start waiting to be answered
    // is answered first: a refusal nobody waited for must not fail the wait
    // of a thread that did start.
    struct io_thread_info *tinfo = cs->thread_info;
    unsigned long flags;

    spin_lock_irqsave(&tinfo->io_threads_lock, flags);
    if (tinfo->io_thread_starts > 0) {
      tinfo->io_thread_starts--;
    } else if (tinfo->io_thread_refusals > 0) {
      tinfo->io_thread_refusals--;
      result = -1;
    }
    spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
  }

  kfree(ssr);
  dec_users(cs);
  return result;
}

int handle_ioctlNoThreadShutdown(unsigned long arg) {
  struct snap_shot_request *ssr;
  struct cow_session *cs;

  ssr = copy_in_request(arg);
  if (!ssr) return -1;

  down_instrumented(&workLock);
  cs = get_cow_session_by_id(ssr->id);
  if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
    invalidate_session(cs, "NO THREADS");
    printk(KERN_ERR "%s: ERROR: kovanet session kov%d had no threads running, shutting down!\n", KOV_NAME,
           cs->clone_id);
    // Nobody will ever serve the queued work: fail it so that its requests
    // complete and its file_copy records go before the stop waits.
    runIOCleanup(cs);
    up(&workLock);
    ioctl_stop_kov_session(ssr);
    kfree(ssr);
    return -1;
  }
  up(&workLock);
  kfree(ssr);
  return 0;
}
