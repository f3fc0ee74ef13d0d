// The debug checks: sleeping in atomic context and releasing locks that are
// not held are reported with the caller's location.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "host/internal.h"
#include "host/kernel.h"
#include "host/klog.h"
#include "host/user.h"

namespace {

struct atomic_context {
  const char *name;
  std::function<void()> enter;
  std::function<void()> leave;
};

DEFINE_SPINLOCK(ctx_lock);
unsigned long ctx_flags;

const atomic_context kContexts[] = {
    {"spin_lock", [] { spin_lock(&ctx_lock); }, [] { spin_unlock(&ctx_lock); }},
    {"spin_lock_irqsave", [] { spin_lock_irqsave(&ctx_lock, ctx_flags); },
     [] { spin_unlock_irqrestore(&ctx_lock, ctx_flags); }},
    {"local_irq_save", [] { local_irq_save(ctx_flags); }, [] { local_irq_restore(ctx_flags); }},
    {"completion context", [] { host_enter_irq(); }, [] { host_exit_irq(); }},
};

struct sleeping_call {
  const char *name;
  // Makes the call and returns the line it was made on (the line after the
  // capture).
  std::function<int()> call;
};

struct semaphore ready_sem;
DEFINE_MUTEX(free_mutex);

const sleeping_call kSleepingCalls[] = {
    {"kmalloc(GFP_KERNEL)",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       kfree(kmalloc(32, GFP_KERNEL));
       return l;
     }},
    {"kzalloc(GFP_NOIO)",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       kfree(kzalloc(32, GFP_NOIO));
       return l;
     }},
    {"vmalloc",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       vfree(vmalloc(4096));
       return l;
     }},
    {"alloc_page(GFP_NOIO)",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       __free_page(alloc_page(GFP_NOIO));
       return l;
     }},
    {"down",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       down(&ready_sem);
       up(&ready_sem);
       return l;
     }},
    {"mutex_lock",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       mutex_lock(&free_mutex);
       mutex_unlock(&free_mutex);
       return l;
     }},
    {"msleep",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       msleep(0);
       return l;
     }},
    {"schedule_timeout",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       schedule_timeout(0);
       return l;
     }},
    {"cond_resched",
     [] {
       int l = __LINE__ + 1;  // the line of the sleeping call below
       cond_resched();
       return l;
     }},
};

TEST(CoreDebug, SleepingInAtomicContextIsReportedAtTheCaller) {
  sema_init(&ready_sem, 1);
  for (const atomic_context &ctx : kContexts) {
    for (const sleeping_call &sc : kSleepingCalls) {
      SCOPED_TRACE(std::string(sc.name) + " in " + ctx.name);
      host_bug_reset();
      size_t mark = klog_mark();
      ctx.enter();
      int line = sc.call();
      ctx.leave();
      EXPECT_EQ(host_bug_count(), 1u);
      std::string want = std::string("BUG: sleeping function called from invalid context at ") + __FILE__ +
                         ":" + std::to_string(line);
      size_t found = 0;
      for (const klog_line &l : klog_since(mark))
        if (l.text == want && l.level == 3) found++;
      EXPECT_EQ(found, 1u) << "expected \"" << want << "\" in:\n" << klog_dump();
    }
  }
  EXPECT_FALSE(in_atomic());
  host_bug_reset();
}

TEST(CoreDebug, SleepingOutsideAtomicContextAndAtomicAllocationsAreFine) {
  sema_init(&ready_sem, 1);
  for (const sleeping_call &sc : kSleepingCalls) sc.call();
  EXPECT_EQ(host_bug_count(), 0u);
  for (const atomic_context &ctx : kContexts) {
    SCOPED_TRACE(ctx.name);
    ctx.enter();
    EXPECT_TRUE(in_atomic());
    kfree(kmalloc(64, GFP_ATOMIC));
    __free_page(alloc_page(GFP_ATOMIC));
    EXPECT_EQ(down_trylock(&ready_sem), 0);
    up(&ready_sem);
    ctx.leave();
    EXPECT_FALSE(in_atomic());
  }
  EXPECT_EQ(host_bug_count(), 0u);
}

TEST(CoreDebug, InInterruptOnlyInCompletionContext) {
  EXPECT_FALSE(in_interrupt());
  spin_lock(&ctx_lock);
  EXPECT_FALSE(in_interrupt());
  spin_unlock(&ctx_lock);
  host_enter_irq();
  EXPECT_TRUE(in_interrupt());
  host_exit_irq();
  EXPECT_FALSE(in_interrupt());
}

TEST(CoreDebug, ReleasingLocksThatAreNotHeldIsReported) {
  spinlock_t s;
  spin_lock_init(&s);
  struct mutex m;
  mutex_init(&m);

  host_bug_reset();
  size_t mark = klog_mark();
  spin_unlock(&s);
  EXPECT_EQ(host_bug_count(), 1u);
  EXPECT_FALSE(in_atomic()) << "a refused unlock must not change the atomic depth";
  mutex_unlock(&m);
  EXPECT_EQ(host_bug_count(), 2u);
  EXPECT_FALSE(mutex_is_locked(&m)) << "the refused unlock must not add a unit";

  // A mutex released by a task that does not hold it.
  mutex_lock(&m);
  std::thread other([&] { mutex_unlock(&m); });
  other.join();
  EXPECT_EQ(host_bug_count(), 3u);
  size_t reports = 0;
  for (const klog_line &l : klog_since(mark))
    if (l.text.rfind("BUG: releasing a lock that is not held", 0) == 0) reports++;
  EXPECT_EQ(reports, 3u) << klog_dump();
  host_bug_reset();
}

}  // namespace
