// The host's debug checks: sleeping in atomic context, releasing locks that
// are not held, BUG_ON and WARN_ON reports.
#include "host/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "host/core_private.h"
#include "host/printk.h"
#include "host/sched.h"

// Answers questions about the calling task's context from its atomic_depth and irq_depth, and
// counts misuse in one program-wide counter. might_sleep reads both depths and reports through
// host_bug, which logs the text and then raises the count. A report does not stop the caller.
static std::atomic<unsigned long> bug_count{0};

bool host_klog_echo_enabled(void);

void host_bug(const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off.
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  printk(KERN_ERR "BUG: %s\n", text);
  // The echo, when on, has printed the line already.
  if (!host_klog_echo_enabled()) fprintf(stderr, "BUG: %s\n", text);
  bug_count.fetch_add(1, std::memory_order_seq_cst);
}

unsigned long host_bug_count(void) { return bug_count.load(std::memory_order_seq_cst); }

void host_bug_reset(void) { bug_count.store(0, std::memory_order_seq_cst); }

bool in_interrupt(void) { return get_current()->irq_depth > 0; }

bool in_atomic(void) {
  struct task_struct *t = get_current();
  return t->atomic_depth > 0 || t->irq_depth > 0;
}

void might_sleep(std::source_location loc) {
  struct task_struct *t = get_current();
  if (t->atomic_depth <= 0 && t->irq_depth <= 0) return;
  host_bug("sleeping function called from invalid context at %s:%d", loc.file_name(), (int)loc.line());
  // Logged with printk, so one bad sleep counts as one report, not two.
  printk(KERN_ERR "in_atomic(): %d, in_interrupt(): %d, pid: %d, name: %s\n", t->atomic_depth > 0,
         t->irq_depth > 0, t->pid, t->comm);
}

void host_enter_irq(void) { get_current()->irq_depth++; }

void host_exit_irq(void) {
  struct task_struct *t = get_current();
  // Keeps the depth from going negative: at -1, the next host_enter_irq would give 0 and
  // in_interrupt would answer false inside a completion.
  if (t->irq_depth <= 0) {
    host_bug("leaving completion context that was not entered");
    return;
  }
  t->irq_depth--;
}
