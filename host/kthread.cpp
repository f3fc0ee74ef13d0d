// Kernel threads.
//
// A kernel thread is a task of the kernel process on a thread of its own.
// It is created asleep (TASK_UNINTERRUPTIBLE) and runs its function once
// woken with wake_up_process. kthread_stop asks it to stop, wakes it, joins
// it and frees the task; a thread that was never woken does not run its
// function and kthread_stop returns -EINTR.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "host/core_private.h"
#include "host/faults.h"
#include "host/printk.h"

static void kthread_main(host_task *ht) {
  host_set_current(ht);
  // Parked until the creator wakes us (or kthread_stop does).
  host_park(0);
  __set_current_state(TASK_RUNNING);
  int result;
  if (ht->should_stop.load(std::memory_order_acquire))
    result = -EINTR;
  else
    result = ht->threadfn(ht->data);
  ht->result = result;
  __atomic_store_n(&ht->task.state, (long)TASK_DEAD, __ATOMIC_SEQ_CST);
  ht->exited.store(true, std::memory_order_release);
  host_set_current(nullptr);
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...) {
  (void)node;
  might_sleep();
  if (fault_should_fail(FAULT_POINT("kthread_create"))) return (struct task_struct *)ERR_PTR(-ENOMEM);
  char comm[TASK_COMM_LEN];
  va_list ap;
  va_start(ap, namefmt);
  vsnprintf(comm, sizeof(comm), namefmt, ap);
  va_end(ap);
  host_task *ht = host_task_new(host_kernel_process(), comm, HOST_TASK_KTHREAD);
  ht->task.flags |= PF_KTHREAD;
  ht->task.state = TASK_UNINTERRUPTIBLE;
  ht->threadfn = threadfn;
  ht->data = data;
  ht->thread = std::thread(kthread_main, ht);
  return &ht->task;
}

bool kthread_should_stop(void) {
  struct task_struct *t = get_current();
  host_task *ht = host_task_of(t);
  return ht->kind == HOST_TASK_KTHREAD && ht->should_stop.load(std::memory_order_acquire);
}

int kthread_stop(struct task_struct *k, std::source_location loc) {
  might_sleep(loc);
  host_task *ht = host_task_of(k);
  if (ht->kind != HOST_TASK_KTHREAD) {
    host_bug("kthread_stop of a task that is not a kernel thread: %s", k->comm);
    return -EINVAL;
  }
  ht->should_stop.store(true, std::memory_order_release);
  wake_up_process(k);
  ht->thread.join();
  int result = ht->result;
  host_task_free(ht);
  return result;
}
