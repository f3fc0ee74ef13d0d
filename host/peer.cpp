// Host processes that stand for processes of the machine (the daemon's
// clients, host/user_remote.h).
#include <cstdio>

#include "host/core_private.h"
#include "host/user_remote.h"

host_process *host_peer_process_create(const char *comm, pid_t peer_pid) {
  host_process *p = host_process_new(comm, false);
  p->peer_pid = peer_pid;
  return p;
}

int host_process_signal_tasks(host_process *proc, int sig) {
  // The signal's lock wants a task of the caller's, which must not be made
  // under the registry's lock.
  get_current();
  int n = 0;
  std::lock_guard<std::mutex> g(host_task_registry_lock());
  for (auto &kv : host_task_registry()) {
    if (kv.second->task.process != proc) continue;
    host_send_signal(&kv.second->task, sig);
    n++;
  }
  return n;
}

void host_peer_process_gone(host_process *proc, int sig) {
  // First the memory: a call that the signal ends must not reach a process
  // that may no longer be the peer (its pid can be reused).
  proc->peer_gone.store(true, std::memory_order_release);
  host_process_signal_tasks(proc, sig);
  host_process_close_all(proc);
}

host_process *host_task_process(pid_t tid) {
  host_process *p = nullptr;
  host_with_task(tid, [&](struct task_struct *t) { p = t->process; });
  return p;
}
