// Sessions: the cow_session record and its registry, the in-flight counting
// of chunk records, change-tracking sessions, read gates and the I/O thread
// queues of a session.
#pragma once

#include "backupdriver/chunk.h"
#include "backupdriver/kovdriver.h"
#include "backupdriver/mrf.h"
#include "host/kernel.h"

#define COW_IO_THREADS 64
#define COW_ERROR_MSG_LEN 256

struct ct_session;
struct io_thread_info;

struct snap_info {
  u64 sec_get_freez;   // how long the freeze took
  u64 nsec_get_freez;
  u64 sec_froze;       // from just before the freeze to just after the thaw
  u64 nsec_froze;
  u64 snap_time;       // wall-clock seconds right after the freeze
};

struct other_info {
  char device_name[256];
  char device_path[4096];
  char backing_file[4096];
  char backing_device[4096];
};

// Page cache of the snapshot device of a failed session.
struct simple_page_cache {
  int size;               // entries; under lock
  struct list_head list;  // most recently used first; under lock
  spinlock_t lock;        // irqsave
};

struct simple_cached_page {
  u64 sector;
  struct page *page;
  struct list_head list;
};

struct cow_session {
  dev_t dev;        // requested device number (major << 20 | minor)
  int major;        // major of the device's disk
  int first_minor;  // first minor of the device's disk
  struct hd_struct part;  // start_sect and nr_sects of the device on its disk
  u32 hw_sector_size;
  int clone_id;  // the session id: number of the replica "kov%d"
  int mode;
  sector_t chunk_size;  // 65536
  sector_t chunk_mask;  // 65535
  sector_t chunk_shift;   // 16
  sector_t sector_shift;  // 9
  spinlock_t chunk_lock;  // guards chunk_table; irqsave
  struct chunk_table chunk_table;
  spinlock_t if_lock;  // guards if_table and every if_chunk count change; irqsave
  struct chunk_table if_table;
  struct file *cow_file;  // backing file handed over by the agent
  u64 pos;                // chunks whose preservation has begun; under pos_lock
  spinlock_t pos_lock;
  struct io_thread_info *thread_info;
  struct snap_info *snap_info;
  struct other_info *other_info;
  int set_mrf;  // cleared at creation, otherwise unused
  struct simple_page_cache *spc;
  struct rb_root block_tree;
  struct rb_root page_tree;
  spinlock_t write_list_lock;  // guards write_locks, write_locked and every gate's counts; irqsave
  struct rb_root write_locks;   // shut read gates by chunk
  struct rb_root write_locked;  // opened gates that attached writes still pass
  struct block_device *bdev;    // reference held from creation to teardown
  struct ct_session *cts;       // not owned
  struct saved_mrf *smrf;       // one reference held
  u64 bfree;                    // free-space floor of the backing file system
  atomic_t fc_count;            // live file_copy work items
  atomic_t sd;                  // shutdown flag
  atomic_t close_files;
  atomic_t error;               // raised by invalidate_session once errorMsg holds the first reason
  atomic_t error_claim;         // taken by the first invalidate_session, which writes errorMsg
  spinlock_t users_lock;        // guards cs_users; irqsave
  u64 cs_users;
  char *errorMsg;               // COW_ERROR_MSG_LEN bytes, first reason
  struct list_head list;        // link in session_list_head
  // What the start did, so that the stop undoes exactly that.
  int holds_mapping;  // the start took a take-over hold
  int counted;        // the start raised session_count
  int owns_new_cts;   // creation made cts; released by the stop unless it was listed
};

// One reference on cs->cs_users, on a caller's list.
struct session_node {
  struct cow_session *cs;
  struct list_head list;
};

// Change tracking of one device.
struct ct_session {
  dev_t dev;
  int major;
  int first_minor;
  sector_t start_sect;
  sector_t nr_sects;
  atomic_t missed_write;
  atomic_t started;
  atomic_t reset;
  atomic_t mapped;
  struct saved_mrf *smrf;
  struct list_head list;  // link in ct_list_head
};

// One I/O thread queue.
struct io_thread {
  struct list_head io_list;  // queued if_chunk records (submit_list); under io_threads_lock
  wait_queue_head_t io_wait;
  atomic_t started;
  // Copies (pending_io) and snapshot-device items (pending_anon_io) queued or
  // taken by the thread and not yet processed. Atomic: raised with the append
  // and lowered by the cleanup's detach, both under io_threads_lock, lowered
  // by the thread after each item it processed.
  atomic_t pending_io;
  atomic_t pending_anon_io;
  u64 thread_pos;  // next free slot; under io_threads_lock
  // 1 once no thread will take items off io_list again (its thread left, or
  // the queued work was failed because none serves the session); set once,
  // under io_threads_lock. Work submitted to a closed queue is failed at once.
  int closed;
};

struct io_thread_info {
  struct io_thread *io_threads[COW_IO_THREADS];
  atomic_t io_threads_started;
  atomic_t io_threads_stop;
  spinlock_t io_threads_lock;  // guards every io_list and the slot hand-out; irqsave
  struct completion io_thread_done;
  // What the completions of io_thread_done not yet taken by a thread-wait
  // stand for: run commands that got past the session lookup (io_thread_starts)
  // and those refused for their staging buffer (io_thread_refusals). Each is
  // raised before its completion; under io_threads_lock.
  int io_thread_starts;
  int io_thread_refusals;
  // Flow control of first writes (see cow_intercept.cpp); all start at 0.
  // Origin writers held back by the copy backlog right now, and how many
  // times one was (the threads test the quota after that).
  atomic_t copy_flow_waiters;
  atomic_t copy_flow_holds;
  // Chunk copies the session's threads have ended (written or failed): how
  // a held writer tells a slow drain from one that has stopped.
  atomic_t copies_ended;
  // 0, or 1 + copies_ended at the moment a held writer found the drain
  // stalled: while no copy has ended since, writers are not held back.
  atomic_t copy_flow_stall;
};

// A read gate: replica reads of one untouched chunk in progress at the origin.
struct rb_wl {
  struct rb_node node;
  u64 n;       // chunk
  u64 reads;   // under write_list_lock
  u64 writes;  // under write_list_lock
  atomic_t done;
  wait_queue_head_t wait;
};

// Registry (globals of the driver, set up at load).
extern struct list_head session_list_head;
extern int session_count;
extern struct semaphore workLock;
extern struct semaphore session_list_lock;
extern struct semaphore session_work_lock;
extern struct list_head ct_list_head;

struct cow_session *get_cow_session_by_id(int id);
u64 get_cow_sessions(struct bio *bio, struct list_head *lh);
// get_cow_sessions without the sessions the request needs nothing of (see
// request_needs_no_chunks). Caller holds session_list_lock.
u64 get_busy_cow_sessions(struct bio *bio, struct list_head *lh);
int get_all_sessions(struct list_head *lh);
void put_cow_sessions(struct list_head *lh);
void check_bio(struct bio *bio);
struct session_node *get_session_node(struct cow_session *cs);
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
void invalidate_session(struct cow_session *cs, const char *errorMsg);
int is_qel_process(void);
void put_cow_session(struct cow_session *cs);
void clean_spc(struct simple_page_cache *spc);

// In-flight counting (each takes cs->if_lock).
struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk);
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);

// Creation, start and stop.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
struct cow_session *alloc_cow_session(void);
struct ct_session *alloc_cts_session(void);
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);
int start_cow_session(struct cow_session *cs);
int stop_cow_session(struct cow_session *cs);
void calcTimeDiff(struct timespec start, struct timespec end, struct timespec *timeDiff);
// Frees a change-tracking session that this session's creation made and that
// was never listed, with its reference on the saved record.
void release_unstarted_cts(struct cow_session *cs);

// Change-tracking sessions.
struct ct_session *get_cts_session_bio(struct bio *bio);
// Queues a record of an origin write for every tracked device it touches,
// each clipped to that device. Caller holds session_list_lock.
void record_origin_change(struct bio *bio);
struct ct_session *get_cts_session_cs(struct cow_session *cs);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
void start_cts(struct ct_session *cts);
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
int any_cts_has_error(void);
void error_all_cts(void);
void clear_all_cts(void);
void stop_all_cts(void);

// Read gates (callers hold write_list_lock for the tree operations).
struct rb_wl *rb_serach_wl(struct rb_root *root, u64 value);
void rb_instert_wl(struct rb_root *root, struct rb_wl *n);
void wait_for_read(struct rb_wl *rbwl);
void finish_read(struct rb_wl *rbwl);
// The steps of the gate protocol, each taking write_list_lock itself.
// Registers a replica read of `chunk` (caller holds session_work_lock): the
// chunk's shut gate with one more read, or a new one; none after logging when
// no gate can be allocated. May sleep.
struct rb_wl *register_read_gate(struct cow_session *cs, u64 chunk);
// Attaches an origin write to the chunk's shut gate (caller holds
// session_work_lock): the gate with one more writer, or none. Never sleeps.
struct rb_wl *attach_read_gate(struct cow_session *cs, u64 chunk);
// A registered read has completed (completion context allowed): the last one
// opens the gate, which then waits in write_locked for its writers or is
// freed. Never sleeps.
void complete_read_gate(struct cow_session *cs, struct rb_wl *rbwl);
// An attached write passes its gate: waits until it is open, then drops its
// attachment; the last writer frees the gate. May sleep.
void pass_read_gate(struct cow_session *cs, struct rb_wl *rbwl);

// I/O thread queues.
int new_io_threads(struct io_thread *io_threads[]);
void free_io_threads(struct io_thread *io_threads[]);
