// The module frame: load and unload, the driver's global state, the object
// caches and the allocation helpers of the request paths.
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"

// ---------------------------------------------------------------------------
// Global state
// ---------------------------------------------------------------------------
atomic_t global_shutdown = ATOMIC_INIT(1);     // 1 until the control device is up, and again at exit
atomic_t shutdown_requested = ATOMIC_INIT(0);  // set by every unload, never cleared
atomic_t users = ATOMIC_INIT(0);               // open files of the control device

struct semaphore workLock;           // start, stop, unload and registry changes
struct semaphore session_list_lock;  // session_list_head against the request paths
struct semaphore session_work_lock;  // per-chunk decisions of the request paths
spinlock_t cow_thread_lock;          // guards cow_pids_list; irqsave
spinlock_t record_list_lock;         // guards record_list; irqsave

atomic_t total_cow_pages = ATOMIC_INIT(0);
atomic_t record_list_lenght = ATOMIC_INIT(0);  // changed with record_list, under record_list_lock
atomic_t record_list_unblock = ATOMIC_INIT(0);
atomic_t record_list_waiting = ATOMIC_INIT(0);
wait_queue_head_t record_list_wait_queue;

LIST_HEAD(session_list_head);  // under session_list_lock (changes also under workLock)
LIST_HEAD(ct_list_head);       // changes under workLock and session_list_lock; walked under either
LIST_HEAD(record_list);        // under record_list_lock
LIST_HEAD(cow_pids_list);      // under cow_thread_lock

unsigned long z9_max_chunk_buffer = 160;

atomic_t lock_wait_count = ATOMIC_INIT(0);  // instrumented acquisitions not yet consumed
wait_queue_head_t lock_wait;
atomic_t lock_print_count = ATOMIC_INIT(0);  // listing requests not yet served
struct completion lock_wait_done;
struct task_struct *lock_debug_thread_task;

kmem_cache_z9 *record_cache;
kmem_cache_z9 *saved_cache;
kmem_cache_z9 *cl_cache;
kmem_cache_z9 *fc_cache;
kmem_cache_z9 *rb_cache;
mempool_t *qel_bp_cache;

// ---------------------------------------------------------------------------
// Lock-wait instrumentation
// ---------------------------------------------------------------------------
// Jiffies of the latest reported acquisition.
unsigned long lock_wait_last;

// Every acquisition restarts the watchdog's idle period. Waking the watchdog
// for that would cost a thread switch per request on a busy disk (it would
// consume the report and go back to sleep at once), so an acquisition only
// counts itself and notes its time; the watchdog, when its idle period runs
// out, consumes the reports and sleeps again until 60 seconds after the
// latest one. A check pass therefore still runs exactly when the driver has
// been idle for the whole period.
void lock_wait_report(void) {
  // The time first: whoever sees the count raised also sees this time.
  __atomic_store_n(&lock_wait_last, jiffies, __ATOMIC_RELAXED);
  atomic_inc(&lock_wait_count);
}

void down_instrumented(struct semaphore *sem, std::source_location loc) {
  down(sem, loc);
  lock_wait_report();
}

// ---------------------------------------------------------------------------
// Allocation helpers
// ---------------------------------------------------------------------------

// Atomic mode throughout: the request paths call these with spinlocks held
// and from completion context.
void *alloc_common(kmem_cache_z9 *cache, size_t size) {
  void *obj = cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
  if (obj) return obj;
  return cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
}

void free_common(kmem_cache_z9 *cache, void *obj) {
  if (cache)
    kmem_cache_free(cache, obj);
  else
    kfree(obj);
}

struct change_record *alloc_change_record(void) {
  return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *cr) { free_common(record_cache, cr); }

struct saved_info *alloc_saved_info(void) {
  return (struct saved_info *)alloc_common(saved_cache, sizeof(struct saved_info));
}

void put_saved_info(struct saved_info *si) { free_common(saved_cache, si); }

struct chunk_list *alloc_chunk_list(void) {
  return (struct chunk_list *)alloc_common(cl_cache, sizeof(struct chunk_list));
}

void put_chunk_list(struct chunk_list *cl) { free_common(cl_cache, cl); }

struct rb_cache *alloc_rb_cache(void) {
  return (struct rb_cache *)alloc_common(rb_cache, sizeof(struct rb_cache));
}

void put_rb_cache(struct rb_cache *rc) { free_common(rb_cache, rc); }

struct file_copy *alloc_file_copy(struct cow_session *cs) {
  struct file_copy *fc = (struct file_copy *)alloc_common(fc_cache, sizeof(struct file_copy));
  if (fc) atomic_inc(&cs->fc_count);
  return fc;
}

void put_file_copy(struct file_copy *fc, struct cow_session *cs) {
  free_common(fc_cache, fc);
  // Whoever ends the session's last record (a thread, the cleanup, a copy
  // that failed) wakes the draining threads waiting for exactly that.
  if (atomic_dec_and_test(&cs->fc_count)) wake_draining_io_threads(cs);
}

struct rb_wl *alloc_rb_wl(void) {
  struct rb_wl *rbwl = (struct rb_wl *)kmalloc(sizeof(struct rb_wl), GFP_NOIO);
  if (!rbwl) rbwl = (struct rb_wl *)kmalloc(sizeof(struct rb_wl), GFP_NOIO);
  return rbwl;
}

void put_rbwl(struct rb_wl *rbwl) { kfree(rbwl); }

struct page *alloc_one_page(void) {
  struct page *page = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT);
  if (!page) page = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT | __GFP_HIGH);
  return page;
}

// ---------------------------------------------------------------------------
// Load and unload
// ---------------------------------------------------------------------------

// Destroys what exists, in the fixed order record, saved, chunk list,
// page-tree node, file copy; clears the globals so a later load starts clean.
static void destroy_caches(void) {
  kmem_cache_z9 **caches[] = {&record_cache, &saved_cache, &cl_cache, &rb_cache, &fc_cache};
  for (kmem_cache_z9 **c : caches) {
    if (*c) kmem_cache_destroy(*c);
    *c = nullptr;
  }
}

static void create_caches(void) {
  struct {
    kmem_cache_z9 **cache;
    const char *name;
    size_t size;
    const char *failure;
  } const table[] = {
      {&record_cache, "qel_record_cache", sizeof(struct change_record),
       KERN_ERR "%s: ERROR: Could not create qel record cache.\n"},
      {&saved_cache, "qel_saved_cache", sizeof(struct saved_info),
       KERN_ERR "%s: ERROR: Could not create qel saved cache.\n"},
      {&cl_cache, "qel_chunk_list_cache", sizeof(struct chunk_list),
       KERN_ERR "%s: ERROR: Could not create qel cunk list cache.\n"},
      {&fc_cache, "qel_fc_cache", sizeof(struct file_copy),
       KERN_ERR "%s: ERROR: Could not create qle fc cache.\n"},
      {&rb_cache, "qel_rb_cache", sizeof(struct rb_cache),
       KERN_ERR "%s: ERROR: Could not create qel rb cache.\n"},
  };
  for (const auto &t : table) {
    *t.cache = kmem_cache_create(t.name, t.size, 0, SLAB_HWCACHE_ALIGN, nullptr);
    // A missing cache only costs speed: alloc_common falls back to kmalloc.
    if (!*t.cache) printk(t.failure, KOV_NAME);
  }
}

static int kov_init_failed(bool mrf_hash_created) {
  destroy_caches();
  if (qel_bp_cache) mempool_destroy(qel_bp_cache);
  qel_bp_cache = nullptr;
  if (mrf_hash_created) free_mrf_hash();
  return -1;
}

int kov_init(void) {
  atomic_set(&global_shutdown, 1);
  atomic_set(&shutdown_requested, 0);
  atomic_set(&users, 0);
  sema_init(&session_list_lock, 1);
  sema_init(&session_work_lock, 1);
  sema_init(&workLock, 1);
  spin_lock_init(&cow_thread_lock);
  spin_lock_init(&record_list_lock);
  atomic_set(&total_cow_pages, 0);
  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_waiting, 0);
  atomic_set(&record_list_unblock, 0);
  init_waitqueue_head(&record_list_wait_queue);
  INIT_LIST_HEAD(&session_list_head);
  INIT_LIST_HEAD(&ct_list_head);
  INIT_LIST_HEAD(&record_list);
  INIT_LIST_HEAD(&cow_pids_list);
  record_cache = saved_cache = cl_cache = fc_cache = rb_cache = nullptr;
  qel_bp_cache = nullptr;
  lock_debug_thread_task = nullptr;
  // The watchdog's state as well: the list-locks command raises
  // lock_print_count and wakes lock_wait, and it can come as soon as the
  // control device is registered, before the watchdog is started.
  atomic_set(&lock_wait_count, 0);
  atomic_set(&lock_print_count, 0);
  init_waitqueue_head(&lock_wait);
  init_completion(&lock_wait_done);

  if (!init_mrf_hash()) {
    printk(KERN_ERR "%s: ERROR: Could not init mrf hash!\n", KOV_NAME);
    return kov_init_failed(false);
  }

  create_caches();

  // Nothing draws from this pool; it is kept because the driver has always
  // reserved it, and failing to reserve it has always failed the load.
  qel_bp_cache = mempool_create_kmalloc_pool(COW_QEL_BP_POOL, sizeof(struct bio_pair));
  if (!qel_bp_cache) {
    printk(KERN_ERR "%s: ERROR: Could not create qel bp cache.\n", KOV_NAME);
    return kov_init_failed(true);
  }

  // Commands arrive from here on, even before the watchdog runs, so
  // everything a command or a request can reach is set up above. cow_file_opts names THIS_MODULE as
  // its owner in its definition, so an open control file pins the module
  // from the moment it is registered.
  if (__register_chrdev(COW_CHAR_MAJOR, 0, COW_CHAR_MINORS, COW_CHAR_NAME, &cow_file_opts) < 0) {
    printk(KERN_ERR "%s: ERROR: Could not register char device.\n", KOV_NAME);
    return kov_init_failed(true);
  }

  printk(KERN_INFO "%s: INFO: kov driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", KOV_NAME, KOV_VERSION_MAJOR,
         KOV_VERSION_MINOR, KOV_VERSION_MAINT, KOV_VERSION_BUILD, NR_CPUS);

  atomic_set(&global_shutdown, 0);

  struct task_struct *t = kthread_create_on_node(lock_debug_thread, nullptr, NUMA_NO_NODE, "kov_watchdog");
  if (IS_ERR_OR_NULL(t)) {
    printk(KERN_ERR "%s: ERROR: kov watchdog failed to start!\n", KOV_NAME);
  } else {
    lock_debug_thread_task = t;
    wake_up_process(t);
    wait_for_completion(&lock_wait_done);
  }
  return 0;
}

// The unload's work. At module exit every session is stopped, also one
// whose replica cannot be shut down (stop_all_kov_sessions_at_exit says why
// that is safe then, and why it must be done): the exit cannot be refused,
// and nothing of the driver may stay installed after it.
static int kov_unload_sessions(bool at_exit) {
  down_instrumented(&workLock);
  atomic_set(&shutdown_requested, 1);

  if (at_exit ? stop_all_kov_sessions_at_exit() : stop_all_kov_sessions()) {
    printk(KERN_ERR "%s: ERROR: could not stop all kov sessions!\n", KOV_NAME);
    up(&workLock);
    return 1;
  }

  // The queue is emptied before the change-tracking sessions go: every
  // queued record points at its session, and a fetch running meanwhile
  // reads that session through the record. Emptying first, under
  // record_list_lock, means no fetch sees a record that is being freed and
  // no record is left pointing at a freed session.
  shutdown_flush_changed_recores();
  stop_all_cts();
  free_mrf_hash();

  printk(KERN_INFO "%s: INFO: kov driver has been shutdown.\n", KOV_NAME);
  up(&workLock);
  return 0;
}

int kov_unload(void) { return kov_unload_sessions(false); }

void kov_exit(void) {
  atomic_set(&global_shutdown, 1);
  if (lock_debug_thread_task) {
    kthread_stop(lock_debug_thread_task);
    lock_debug_thread_task = nullptr;
  }

  kov_unload_sessions(true);
  // An open replica keeps the module loaded, so no open is left by now;
  // whatever the per-process list still holds is freed with the module.
  free_device_users();

  __unregister_chrdev(COW_CHAR_MAJOR, 0, COW_CHAR_MINORS, COW_CHAR_NAME);
  destroy_caches();
  if (qel_bp_cache) mempool_destroy(qel_bp_cache);
  qel_bp_cache = nullptr;
  printk(KERN_INFO "%s: INFO: driver unloaded.\n", KOV_NAME);
}

module_init(kov_init);
module_exit(kov_exit);
MODULE_VERSION(KOV_MODULE_VERSION);
MODULE_DESCRIPTION(KOV_MODULE_DESCRIPTION);
MODULE_LICENSE("GPL");
