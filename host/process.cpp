// Host processes: the kernel process (tgid 0), the default process of
// foreign threads, and processes made by the user side.
#include <cstdio>
#include <cstring>

#include "host/core_private.h"

host_process *host_process_new(const char *comm, bool is_kernel) {
  host_process *p = new host_process();
  p->pid = is_kernel ? 0 : host_alloc_pid();
  snprintf(p->comm, sizeof(p->comm), "%s", comm ? comm : "");
  p->is_kernel = is_kernel;
  spin_lock_init(&p->sighand.siglock);
  // Every handler starts as SIG_DFL (zero-filled sigaction).
  memset(p->sighand.action, 0, sizeof(p->sighand.action));
  return p;
}

// Both live for the whole program.
host_process *host_kernel_process(void) {
  static host_process *p = host_process_new("kernel", true);
  return p;
}

host_process *host_default_process(void) {
  static host_process *p = host_process_new("host", false);
  return p;
}
