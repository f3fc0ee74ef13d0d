// The 64 I/O thread queues of a session. The slot array is written only here,
// while no thread can reach the session (before it is listed, after it is
// torn down).
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

int new_io_threads(struct io_thread *io_threads[]) {
  for (int i = 0; i < COW_IO_THREADS; i++) {
    struct io_thread *t = (struct io_thread *)kzalloc(sizeof(struct io_thread), GFP_KERNEL);
    if (!t) {
      printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", KOV_NAME, i);
      free_io_threads(io_threads);
      return 0;
    }
    INIT_LIST_HEAD(&t->io_list);
    init_waitqueue_head(&t->io_wait);
    atomic_set(&t->started, 0);
    atomic_set(&t->pending_io, 0);
    atomic_set(&t->pending_anon_io, 0);
    t->thread_pos = 0;
    io_threads[i] = t;
  }
  return 1;
}

// Every slot ends empty, so a second call (the teardown after a failed
// new_io_threads) frees nothing twice.
void free_io_threads(struct io_thread *io_threads[]) {
  for (int i = 0; i < COW_IO_THREADS; i++) {
    kfree(io_threads[i]);
    io_threads[i] = nullptr;
  }
}
