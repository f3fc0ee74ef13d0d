// Write interception: the request function installed on the queues of
// snapshotted disks, the common entry of the origin and replica request
// functions, and the registry of the lent I/O threads whose own writes are
// never copied.
#include "backupdriver/cow.h"

// ---------------------------------------------------------------------------
// Request functions
// ---------------------------------------------------------------------------

void cow_request(struct request_queue *q, struct bio *bio) { generic_request(__cow_request, q, bio); }

void virt_request(struct request_queue *q, struct bio *bio) { generic_request(__virt_request, q, bio); }

void do_request(cow_request_fn request_fn, struct request_queue *q, struct bio *bio) { request_fn(q, bio); }

// Why the pending list is detached: the origin path waits inside the request
// function for the reads of the chunks it copies and for replica reads at the
// origin. With the task's list active, a read submitted through
// generic_make_request from below (a stacked device) would be parked until
// this function returns, while this function waits for it. With the pointer
// cleared such submissions are dispatched at once.
//
// Bios that were parked behind this one are dispatched here, in order, after
// it. A parked bio of another disk (a stacked device may have split one
// request over several disks) must reach its own queue: it is handed back to
// the task's list, whose dispatcher sends it there once this call returns.
int generic_request(cow_request_fn request_fn, struct request_queue *q, struct bio *bio) {
  struct bio_list bio_list_on_stack;
  struct bio_list foreign;
  bio_list_init(&bio_list_on_stack);
  bio_list_init(&foreign);
  bio_list_add(&bio_list_on_stack, bio);

  struct task_struct *task = current;
  struct bio_list *bio_list_save = task->bio_list;
  if (bio_list_save) {
    struct bio *parked;
    while ((parked = bio_list_pop(bio_list_save))) {
      if (parked->bi_bdev && bdev_get_queue(parked->bi_bdev) == q)
        bio_list_add(&bio_list_on_stack, parked);
      else
        bio_list_add(&foreign, parked);
    }
  }
  task->bio_list = nullptr;

  struct bio *next;
  while ((next = bio_list_pop(&bio_list_on_stack))) do_request(request_fn, q, next);

  task->bio_list = bio_list_save;
  if (bio_list_save) bio_list_merge(bio_list_save, &foreign);
  return 0;
}

// ---------------------------------------------------------------------------
// The origin path
// ---------------------------------------------------------------------------

// Tries at taking a request-path semaphore without sleeping before waiting
// for it in the ordinary way.
#define COW_LOCK_SPIN_TRIES 64

static inline void cow_lock_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  barrier();
#endif
}

// Takes session_list_lock or session_work_lock for one request (of the origin
// or of a replica). Every request to a snapshotted disk takes both, and every
// replica read of a chunk not known preserved takes session_work_lock, each
// for a few lookups only; a semaphore
// hands itself to its first sleeper, so once one request sleeps on it every
// later one queues behind that sleeper's wake-up and the disk's throughput
// falls to one wake-up per request. Trying a while without sleeping keeps
// the sleepers (and so the queue) from forming while the holders are quick,
// and still ends in an ordinary wait when a holder sleeps.
void down_request_lock(struct semaphore *sem) {
  for (int i = 0; i < COW_LOCK_SPIN_TRIES; i++) {
    if (!down_trylock(sem)) {
      lock_wait_report();
      return;
    }
    // Back off a little longer after each miss, so that the waiting
    // requests do not crowd the semaphore's own lock.
    if (i < COW_LOCK_SPIN_TRIES / 2) {
      for (int j = 0; j < (1 << min_t(int, i / 4, 4)); j++) cow_lock_relax();
    } else {
      yield();
    }
  }
  down(sem);
  lock_wait_report();
}

// ---------------------------------------------------------------------------
// Flow control of first writes
// ---------------------------------------------------------------------------

// A first write reads its chunk into fresh pages, which stay in memory until
// a lent thread has written them to its backing file. Nothing else limits
// how many pile up, so a writer faster than the threads would fill memory.
// Such a write therefore waits, before it makes any record and with no lock
// held, while its session's copy backlog is at the bound, and wakes the
// session's threads so that they write at once rather than when their batch
// is full or their timer runs out.
//
// The bound is the session's budget of copies in memory, z9_max_chunk_buffer
// (160 copies, 10 MiB). Each thread's share of it is twice the batch after
// which the thread wakes by itself (half its share), so the threads write
// one batch while the writers fill the next; memory stays within the budget
// plus one copy being read per writer.
//
// Never held back, because nothing would lower the backlog for them or it
// does not matter any more:
//   - writes of lent threads (the caller skips them, as it skips their copies):
//     the threads are what drains the backlog;
//   - a session that has no thread yet: its copies wait on queue 0 for the
//     first one, and the agent may need the origin before it can lend one;
//   - a session that is stopping or has failed: its threads drain and
//     leave whatever the writers do, and a failed one copies nothing more;
//   - a session whose threads have ended no copy for COW_FLOW_STALL_MSECS:
//     they wait for something, and the held writers may be what they wait
//     for (the write-back of a freeze of the file system that holds their
//     backing files, a backing file on a device whose own writes come back
//     through this disk). Writers then go on until a copy ends again.
// The wait is uninterruptible: a request cannot be abandoned half-way, and a
// pending signal stays pending for the writer's return to user space.

static DECLARE_WAIT_QUEUE_HEAD(copy_flow_wait);
// Writers of any session sleeping on copy_flow_wait.
static atomic_t copy_flow_sleepers = ATOMIC_INIT(0);

void copy_flow_wake(void) {
  if (atomic_read(&copy_flow_sleepers) > 0) wake_up_all(&copy_flow_wait);
}

// Whether a writer of `cs` is held while the backlog is at `level` or above.
static bool copy_flow_holds(struct cow_session *cs, long level) {
  struct io_thread_info *tinfo = cs->thread_info;

  if (!tinfo || atomic_read(&tinfo->io_threads_started) <= 0) return false;
  if (is_error(cs) || atomic_read(&cs->sd) || atomic_read(&tinfo->io_threads_stop) > 0) return false;
  if (atomic_read(&tinfo->copy_flow_stall) == atomic_read(&tinfo->copies_ended) + 1) return false;
  return copy_backlog(cs) >= level;
}

// A held writer goes on once the backlog is below half the bound, not as
// soon as one copy has been written: the threads then have a batch left to
// write while the writer makes the next one, and the writer is not put to
// sleep and woken again for every copy.
static long copy_flow_resume_level(void) { return copy_backlog_bound() / 2; }

void copy_flow_copy_ended(struct cow_session *cs) {
  // Writers of other sessions are not woken for nothing, and neither are
  // this session's while their backlog is still at the level they wait
  // below: with many writers held, a wake-up of all of them after every
  // copy cost more processor time than the copies. The waiter count is
  // read only after the caller's atomic decrement of the backlog, and a
  // writer counts itself before it looks at the backlog (its wait sets its
  // state, a full barrier, before it looks again), so one of the two sees
  // the other.
  smp_mb__after_atomic_dec();
  if (atomic_read(&cs->thread_info->copy_flow_waiters) > 0 && !copy_flow_holds(cs, copy_flow_resume_level()))
    copy_flow_wake();
}

void copy_flow_throttle(struct cow_session *cs) {
  struct io_thread_info *tinfo = cs->thread_info;
  long resume = copy_flow_resume_level();

  if (!copy_flow_holds(cs, copy_backlog_bound())) return;

  // Counted first: a thread woken below, or one starting its cycle, sees the
  // waiter and writes what it has without waiting for a full batch.
  atomic_inc(&tinfo->copy_flow_waiters);
  atomic_inc(&tinfo->copy_flow_holds);
  atomic_inc(&copy_flow_sleepers);
  int started = min_t(int, atomic_read(&tinfo->io_threads_started), COW_IO_THREADS);
  for (int i = 0; i < started; i++) wake_up(&tinfo->io_threads[i]->io_wait);

  int ended = atomic_read(&tinfo->copies_ended);
  unsigned long progress_at = jiffies;
  for (;;) {
    // Woken after each copy a thread ends; the time-out catches a failure
    // or a stop that nobody announces here.
    (void)wait_event_timeout(copy_flow_wait, !copy_flow_holds(cs, resume),
                             msecs_to_jiffies(COW_FLOW_RECHECK_MSECS));
    if (!copy_flow_holds(cs, resume)) break;
    int now = atomic_read(&tinfo->copies_ended);
    if (now != ended) {
      ended = now;
      progress_at = jiffies;
    } else if (time_after_eq(jiffies, progress_at + msecs_to_jiffies(COW_FLOW_STALL_MSECS))) {
      atomic_set(&tinfo->copy_flow_stall, now + 1);
      printk(KERN_WARNING "%s: INFO: kov%d: no copy written for %d msecs, origin writes go on without waiting\n",
             KOV_NAME, cs->clone_id, COW_FLOW_STALL_MSECS);
      copy_flow_wake();
      break;
    }
  }
  atomic_dec(&copy_flow_sleepers);
  atomic_dec(&tinfo->copy_flow_waiters);
}

// The creator of an in-flight record opens its gates once the chunk's copy is
// in the chunk table (or has failed): only then may later writers of the
// chunk go on to the disk and the I/O thread start on the record.
static void open_copy_gates(struct cow_session *cs, struct if_chunk *ic) {
  up(&ic->real_lock);
  up(&ic->virt_lock);
  ic->real_free = 1;
  put_and_dec_if(cs, ic);
}

// Preserves (or waits for the preservation of) every collected chunk.
// Entries of a session that has failed, whether its collection broke off
// part-way or it failed meanwhile, are only unwound: a failed session
// preserves nothing more, but the records must still be opened and released
// so that no later request waits on them.
//
// The chunks this request copies come first, in list order, and the waits
// for other requests' copies after them. A request that waited first would
// keep its own records' gates shut meanwhile, so the writers of those chunks
// would wait for it in turn: a sequential writer whose requests each share
// a chunk with the next (any file not aligned to the chunk size) would copy
// one chunk at a time, however many requests it has in flight.
static void preserve_chunks(struct list_head *chunks, struct block_device *bdev, make_request_fn *savedMRF,
                            struct rb_root *rb) {
  struct chunk_list *cl;
  list_for_each_entry(cl, chunks, list) {
    struct cow_session *cs = cl->cs;
    struct if_chunk *ic = cl->ic;
    if (!ic || !cl->new_ic) continue;
    struct cow_chunk *cc = nullptr;
    if (!is_error(cs)) cc = copy_chunk(cs, ic, bdev, savedMRF, rb, nullptr, nullptr);
    if (cc) {
      unsigned long flags;
      spin_lock_irqsave(&cs->chunk_lock, flags);
      add_cow_chunk(&cs->chunk_table, cc);
      spin_unlock_irqrestore(&cs->chunk_lock, flags);
    } else {
      invalidate_session(cs, "NO COPY");
    }
    open_copy_gates(cs, ic);
    cl->ic = nullptr;
  }
  list_for_each_entry(cl, chunks, list) {
    struct cow_session *cs = cl->cs;
    struct if_chunk *ic = cl->ic;
    if (!ic) continue;
    if (!is_error(cs)) {
      down_instrumented(&ic->real_lock);
      up(&ic->real_lock);
    }
    put_and_dec_if(cs, ic);
    cl->ic = nullptr;
  }
}

// The origin path. For every session the request belongs to that has not
// failed, a write reaches the disk only after every chunk it touches that was
// not yet preserved has been read for preservation (by this request or by the
// one that made the chunk's in-flight record, whose real_lock it passes), and
// after the replica reads registered at its chunks' read gates have ended.
// The collection runs under session_work_lock, so one request alone decides
// to copy a chunk; the copies and every wait run with no global lock held.
int __cow_request(struct request_queue *q, struct bio *bio) {
  int write = cow_bio_is_write(bio);
  LIST_HEAD(sessions);
  LIST_HEAD(chunks);
  struct rb_root page_tree = RB_ROOT;
  struct rb_root *rb = nullptr;
  make_request_fn *savedMRF;
  u64 n;

  down_request_lock(&session_list_lock);
  // A request that entered just before the take-over was undone finds the
  // function that was put back, and still reaches the disk.
  savedMRF = get_mrf_fn_or_restored(bio->bi_bdev, cow_request);
  if (!savedMRF) {
    up(&session_list_lock);
    printk(KERN_ERR "%s: ERROR: could not find MRF.\n", KOV_NAME);
    bio_endio(bio, -EIO);
    put_cow_sessions(&sessions);
    return 0;
  }

  // Only the sessions the request needs something of (a chunk to copy, an
  // in-flight record or a read gate to wait at): a request to chunks
  // preserved already takes no reference and no node, and goes on without
  // session_work_lock, as the collection below would find nothing to do.
  n = get_busy_cow_sessions(bio, &sessions);
  // Recorded while session_list_lock still keeps the change-tracking
  // sessions from being freed, for every tracked device the write touches.
  if (write) record_origin_change(bio);
  if (n >= 2) rb = &page_tree;
  up(&session_list_lock);
  if (n) {
    struct session_node *sn;
    // Held back, before any record is made, by each session the write
    // will copy chunks of.
    if (write && !is_cow_thread()) {
      list_for_each_entry(sn, &sessions, list) {
        if (request_copies_chunks(sn->cs, bio)) copy_flow_throttle(sn->cs);
      }
    }
    down_request_lock(&session_work_lock);
    if (is_cow_file_for_any_session(&sessions, bio)) {
      up(&session_work_lock);
    } else {
      list_for_each_entry(sn, &sessions, list) get_affected_chunks(sn->cs, bio, &chunks);
      up(&session_work_lock);
      // Walked even when no session reported entries: a collection that
      // broke off part-way leaves its entries on the list all the same.
      preserve_chunks(&chunks, bio->bi_bdev, savedMRF, rb);
      if (rb) rb_free_node_and_page(rb);
    }
  }

  // The gates are passed only after the copies: a write waits for the
  // replica reads of its chunks once the old data is safe in memory.
  struct chunk_list *cl, *tmp;
  list_for_each_entry_safe(cl, tmp, &chunks, list) {
    if (cl->rbwl) pass_read_gate(cl->cs, cl->rbwl);
    list_del(&cl->list);
    put_chunk_list(cl);
  }

  savedMRF(q, bio);
  put_cow_sessions(&sessions);
  return 0;
}

// ---------------------------------------------------------------------------
// Registered backing-I/O threads
// ---------------------------------------------------------------------------

int add_cow_thread(void) {
  struct cow_pid_tracker *t = (struct cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
  if (!t) return 1;
  t->pid = current->pid;

  unsigned long flags;
  struct cow_pid_tracker *e;
  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(e, &cow_pids_list, list) {
    if (e->pid == t->pid) {
      spin_unlock_irqrestore(&cow_thread_lock, flags);
      kfree(t);
      return 0;
    }
  }
  list_add_tail(&t->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return 0;
}

void remove_cow_thread(void) {
  pid_t pid = current->pid;
  LIST_HEAD(gone);
  unsigned long flags;
  struct cow_pid_tracker *e, *tmp;
  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry_safe(e, tmp, &cow_pids_list, list) {
    if (e->pid == pid) list_move_tail(&e->list, &gone);
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  list_for_each_entry_safe(e, tmp, &gone, list) {
    list_del(&e->list);
    kfree(e);
  }
}

int is_cow_thread(void) {
  pid_t pid = current->pid;
  int found = 0;
  unsigned long flags;
  struct cow_pid_tracker *e;
  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(e, &cow_pids_list, list) {
    if (e->pid == pid) {
      found = 1;
      break;
    }
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return found;
}

// The copy exclusion: a registered thread writes the backing files, whose
// blocks must never be preserved themselves. It holds for every session, not
// only the one the thread serves: a copy made for another session becomes a
// backing-file write of that session's threads, and with two sessions keeping
// their backing files on each other's disks every new slot on one disk would
// force a copy on the other, without end, until both disks were full.
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio) {
  (void)sessions;
  (void)bio;
  return is_cow_thread();
}
