// The driver core: module load and unload, the control device and its
// commands, write interception and chunk copy, the change-record queue, the
// snapshot request path, the lent I/O threads and the lock watchdog.
#pragma once

#include "backupdriver/chunk.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/kovdriver.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "host/kernel.h"

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
#define KOV_NAME "kov"
#define KOV_VERSION_MAJOR 4
#define KOV_VERSION_MINOR 6
#define KOV_VERSION_MAINT 0
#define KOV_VERSION_BUILD 270
#define KOV_MODULE_VERSION "4.6.0 build 270"
#define KOV_MODULE_DESCRIPTION "Linux Kovanet Driver"

#define COW_CHAR_MAJOR 120
#define COW_CHAR_MINORS 256
#define COW_CHAR_NAME "kovdriver"

#define COW_MAX_SESSIONS 16
#define COW_CHUNK_SIZE 65536
#define COW_CHUNK_MASK 65535
#define COW_CHUNK_SHIFT 16
#define COW_SECTOR_SHIFT 9
#define COW_COPY_BIO_PAGES 16
#define COW_QEL_BP_POOL 256
#define COW_STOP_ATTEMPTS 5
#define COW_STOP_RETRY_MSECS 1000
#define COW_THREAD_WAIT_MSECS 30000
#define COW_THREAD_IDLE_MSECS 5000
#define COW_SPC_MAX_PAGES 2560
// A first write held back by its session's copy backlog looks again at
// least this often, and goes on when the lent threads have ended no copy for
// COW_FLOW_STALL_MSECS (they wait for something the held writers may be
// part of: a freeze of the file system that holds their backing files, a
// backing file on a device whose writes come back through this disk).
#define COW_FLOW_RECHECK_MSECS 10
#define COW_FLOW_STALL_MSECS 1000
// The largest block the general allocator hands out (the kernel's
// KMALLOC_MAX_SIZE): a command array beyond it is refused as unallocatable.
#define COW_KMALLOC_MAX (4ul << 20)
#define LOCK_DEBUG_IDLE_MSECS 60000
#define LOCK_DEBUG_PROBES 600
#define LOCK_DEBUG_PROBE_MSECS 10
#define LOCK_DEBUG_POLL_MSECS 1000

// ---------------------------------------------------------------------------
// Driver globals (set up by kov_init)
// ---------------------------------------------------------------------------
extern atomic_t global_shutdown;
extern atomic_t shutdown_requested;
extern atomic_t users;
extern spinlock_t cow_thread_lock;   // guards cow_pids_list; irqsave
extern spinlock_t record_list_lock;  // guards record_list; irqsave
extern atomic_t total_cow_pages;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern atomic_t record_list_waiting;
extern wait_queue_head_t record_list_wait_queue;
extern struct list_head record_list;
extern struct list_head cow_pids_list;
extern unsigned long z9_max_chunk_buffer;
extern atomic_t lock_wait_count;
extern unsigned long lock_wait_last;  // jiffies of the latest report; atomic
extern wait_queue_head_t lock_wait;
extern atomic_t lock_print_count;
extern struct completion lock_wait_done;
extern struct task_struct *lock_debug_thread_task;

typedef struct kmem_cache kmem_cache_z9;
extern kmem_cache_z9 *record_cache;
extern kmem_cache_z9 *saved_cache;
extern kmem_cache_z9 *cl_cache;
extern kmem_cache_z9 *fc_cache;
extern kmem_cache_z9 *rb_cache;
extern mempool_t *qel_bp_cache;

extern const struct file_operations cow_file_opts;

// ---------------------------------------------------------------------------
// Records of the request paths
// ---------------------------------------------------------------------------

// A registered backing-I/O thread: its own writes are never copied.
struct cow_pid_tracker {
  pid_t pid;
  struct list_head list;  // in cow_pids_list
};

// One affected chunk of one request and one session.
struct chunk_list {
  sector_t chunk;
  struct cow_session *cs;
  struct cow_chunk *cc;
  struct if_chunk *ic;  // one reference held
  struct rb_wl *rbwl;   // one writer reference held (writes only)
  struct bio *bio;      // snapshot path only
  int new_ic;           // this request created ic and copies the chunk
  struct list_head list;
};

// One node of a request's page tree: origin data shared by the copies of
// several sessions.
struct rb_cache {
  struct rb_node node;
  sector_t n;      // absolute disk sector of the page's first sector
  struct page *p;  // owned by the node
};

// One changed range on the change-record queue.
struct change_record {
  u64 major;
  u64 minor;
  sector_t start_sector;
  sector_t num_sectors;
  struct ct_session *cts;
  struct list_head list;  // in record_list
};

// What a replica read sent to the origin needs back at its completion.
struct saved_info {
  unsigned int bi_size;
  sector_t bi_sector;
  void *bi_private;
  bio_end_io_t *bi_end_io;
  struct block_device *bi_bdev;
  unsigned short bi_idx;
  struct cow_session *cs;  // users reference held
  struct rb_wl *rbwl;
};

// The context of one piece of a replica request.
struct handle_io {
  struct cow_session *cs;
  struct chunk_list *cl;
  struct block_device *bdev;
  make_request_fn *mrf;
  struct bio *bio;
};

// ---------------------------------------------------------------------------
// Module, caches, allocation helpers, control device (load/unload)
// ---------------------------------------------------------------------------
int kov_init(void);
void kov_exit(void);
int kov_unload(void);

// The lock-wait instrumentation: an uninterruptible down() that reports the
// acquisition to the watchdog.
void down_instrumented(struct semaphore *sem, std::source_location loc = std::source_location::current());
// Reports one acquisition made some other way (a successful try).
void lock_wait_report(void);
// Takes a semaphore of the request paths (session_list_lock,
// session_work_lock): tries a while without sleeping, then down(). Reported
// to the watchdog as down_instrumented is. May sleep.
void down_request_lock(struct semaphore *sem);

void *alloc_common(kmem_cache_z9 *cache, size_t size);
void free_common(kmem_cache_z9 *cache, void *obj);
struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *cr);
struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rc);
struct file_copy *alloc_file_copy(struct cow_session *cs);
void put_file_copy(struct file_copy *fc, struct cow_session *cs);
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rbwl);
struct page *alloc_one_page(void);

int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos);
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
int cow_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

// ---------------------------------------------------------------------------
// Command handlers; `arg` is the agent's record address
// ---------------------------------------------------------------------------
int handle_ioctlStartKV(unsigned long arg);
int handle_ioctlStopKV(unsigned long arg);
int handle_ioctlGetKVList(unsigned long arg);
int handle_ioctlGetKVDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlGetKVList2(unsigned long arg);
int handle_ioctlGetKVListCount(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlStartKV2(unsigned long arg);
int handel_RunIOThread(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);

void ioctl_get_version(struct version_info *vi);

// Session commands.
// A zeroed kernel copy of the agent's snap_shot_request, or none after
// logging why (allocation or copy-in failed). Free it with kfree.
struct snap_shot_request *copy_in_request(unsigned long arg);
struct cow_session *ioctl_start_kov_session(struct snap_shot_request *ssr);
int ioctl_stop_kov_session(struct snap_shot_request *ssr);
int stop_all_kov_sessions(void);
// The stop of every session at module exit: a session whose replica still
// counts users is stopped all the same (see the definition). Caller holds
// workLock.
int stop_all_kov_sessions_at_exit(void);
int bdev_stop_wait_flush(int major, int minor);
// Nonzero when `file` is open on a device of this driver (the control
// device, a replica) or on a disk a session snapshots (the disk itself or
// any of its partitions): none of them can hold a backing file. Caller
// holds workLock.
int is_kov_device_file(struct file *file);
int ioctl_get_kov_device(struct snap_shot_request *ssr);
int ioctl_set_session_file(struct set_cow_file *scf);

// Queries.
int ioctl_get_session_list(struct session_list *sl, int capacity);
int ioctl_get_session_list_count(void);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);

// Lock watchdog.
int lock_debug_lock(spinlock_t *lock, unsigned long *flags);
int lock_debug_sem_lock(struct semaphore *sem);
int lock_debug_thread(void *arg);
int ioctl_list_locks(void);

// ---------------------------------------------------------------------------
// Write interception
// ---------------------------------------------------------------------------
void cow_request(struct request_queue *q, struct bio *bio);
void virt_request(struct request_queue *q, struct bio *bio);
typedef int (*cow_request_fn)(struct request_queue *q, struct bio *bio);
int generic_request(cow_request_fn request_fn, struct request_queue *q, struct bio *bio);
void do_request(cow_request_fn request_fn, struct request_queue *q, struct bio *bio);
int __cow_request(struct request_queue *q, struct bio *bio);
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio);
// The write test: REQ_WRITE, REQ_WRITE_SAME or REQ_DISCARD.
static inline int cow_bio_is_write(const struct bio *bio) {
  return (bio->bi_rw & (REQ_WRITE | REQ_WRITE_SAME | REQ_DISCARD)) != 0;
}

// ---------------------------------------------------------------------------
// Affected chunks and chunk copy
// ---------------------------------------------------------------------------
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *list);
// 1 when the request needs no chunk entry of the session (see cow_copy.cpp);
// takes no global lock.
int request_needs_no_chunks(struct cow_session *cs, struct bio *bio);
// 1 when the write would copy a chunk of the session (one of its chunks is
// neither preserved nor in flight), looked at without session_work_lock.
int request_copies_chunks(struct cow_session *cs, struct bio *bio);
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio, u32 *copied);
void init_copy_bio(struct bio *bio, struct block_device *bdev, struct file_copy *fc, sector_t chunk,
                   sector_t chunk_size, sector_t chunk_offset, sector_t sector_offset, sector_t sector_shift);
struct bio *alloc_bio(int max_pages);
void bio_endIO(struct bio *bio, int err);
void cow_bio_endIO(struct bio *bio, int err);
void fc_copy_end_io(struct file_copy *fc, int err);
int read_from_page_cache(struct rb_root *rb, struct bio *bio);
void cache_pages(struct rb_root *rb, struct bio *bio);
struct page *rb_search(struct rb_root *tree, sector_t key);
void rb_insert(struct rb_root *tree, struct rb_cache *node);
void rb_free_node(struct rb_root *tree);
void rb_free_node_and_page(struct rb_root *tree);

// ---------------------------------------------------------------------------
// Change records
// ---------------------------------------------------------------------------
void record_change(struct ct_session *cts, struct bio *bio, int virt);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);
// Drops, under record_list_lock, every queued record of one change-tracking
// session; called before the session is freed.
void drop_cts_records(struct ct_session *cts);
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru);

// ---------------------------------------------------------------------------
// Snapshot request path
// ---------------------------------------------------------------------------
int __virt_request(struct request_queue *q, struct bio *bio);
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);
int handle_virt_read(struct handle_io *hio);
int handle_virt_write(struct handle_io *hio);
void vrt_bio_endIO(struct bio *bio, int err);
void virt_fc_end_io(struct file_copy *fc, int err);
void save_info(struct bio *bio, struct saved_info *si);
void restore_info(struct saved_info *si, struct bio *bio);
int cached_io(struct cow_session *cs, struct bio *bio, int rw);

// ---------------------------------------------------------------------------
// Lent I/O threads
// ---------------------------------------------------------------------------
// 0 when the thread leaves the driver, 1 when its backing descriptor is
// refused (is_kov_device_file).
int runIOThread(struct z9_thread_info ti);
// The condition an idle lent thread waits for on its queue's io_wait.
bool io_thread_has_work(struct cow_session *cs, struct io_thread *iot);
// Wakes the threads of a draining session once its last file_copy record has
// ended, so that they leave as soon as their exit test can pass. Any context.
void wake_draining_io_threads(struct cow_session *cs);
void adjust_thread_properites(int id, int thread_id);
void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub, struct file *file);
void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic, struct file *file);
void io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc, struct file *file);
void runIOCleanup(struct cow_session *cs);
// Chunk copies queued on the session's threads and not yet written: read
// into pages that stay in memory until their thread has written them.
long copy_backlog(struct cow_session *cs);
// The copy backlog above which first writes of a session wait.
long copy_backlog_bound(void);
// Holds back an origin write that will copy chunks of `cs` while the
// session's copy backlog is at its bound (see cow_intercept.cpp). May sleep;
// takes no lock.
void copy_flow_throttle(struct cow_session *cs);
// Wakes the writers held back by a copy backlog, if there are any, so that
// they look at their sessions again. Any context.
void copy_flow_wake(void);
// Called by a thread of `cs` after each copy it ended, the backlog already
// lowered: wakes the held writers once they may go on. Any context.
void copy_flow_copy_ended(struct cow_session *cs);
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs);
