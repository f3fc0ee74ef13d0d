// Sleeping and waking with real threads: semaphores, signals, wait queues,
// completions under a time scale, kernel threads and rw-semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "host/internal.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

using clk = std::chrono::steady_clock;

// Sleeps on `sem` in a thread of `proc` (or the default process) and
// records the result of down_interruptible.
struct sem_sleeper {
  std::atomic<int> result{1};
  task_thread thread;

  sem_sleeper(struct semaphore *sem, host_process *proc)
      : thread([this, sem] { result.store(down_interruptible(sem)); }, proc) {}
};

TEST(CoreSemaphore, UpHandsTheUnitToTheFirstWaiterInOrder) {
  struct semaphore sem;
  sema_init(&sem, 0);
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::unique_ptr<task_thread>> threads;
  for (int i = 0; i < 3; i++) {
    threads.push_back(std::make_unique<task_thread>([&, i] {
      down(&sem);
      std::lock_guard<std::mutex> g(order_lock);
      order.push_back(i);
    }));
    // Queue the waiters one after the other.
    ASSERT_TRUE(threads.back()->wait_sleeping());
  }
  auto recorded = [&](size_t n) {
    return eventually([&] {
      std::lock_guard<std::mutex> g(order_lock);
      return order.size() == n;
    });
  };
  for (int i = 0; i < 3; i++) {
    up(&sem);
    // The unit went to the first waiter directly: a newcomer cannot take it.
    EXPECT_EQ(down_trylock(&sem), 1);
    ASSERT_TRUE(recorded((size_t)i + 1));
  }
  for (auto &t : threads) t->join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(down_trylock(&sem), 1) << "every unit was consumed by a waiter";
  up(&sem);
  EXPECT_EQ(down_trylock(&sem), 0);
}

TEST(CoreSemaphore, DownTimeoutGivesUpAfterTheScaledTime) {
  scoped_time_scale scale(0.01);
  struct semaphore sem;
  sema_init(&sem, 0);
  auto start = clk::now();
  EXPECT_EQ(down_timeout(&sem, 2000), -ETIME);  // 20 ms real
  long ms = elapsed_ms(start);
  EXPECT_GE(ms, 18);
  EXPECT_LT(ms, 2000);
  up(&sem);
  EXPECT_EQ(down_timeout(&sem, 2000), 0);
}

TEST(CoreSignals, SignalEndsDownInterruptible) {
  host_process *proc = u_process_create("qelsig");
  struct semaphore sem;
  sema_init(&sem, 0);
  {
    sem_sleeper s(&sem, proc);
    ASSERT_TRUE(s.thread.wait_sleeping());
    ASSERT_EQ(s.thread.task()->tgid, u_process_pid(proc));
    ASSERT_EQ(u_kill(task_pid_nr(s.thread.task()), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return s.thread.done(); }));
    EXPECT_EQ(s.result.load(), -EINTR);
  }
  // The interrupted waiter left the queue: the next up() is not lost on it.
  up(&sem);
  EXPECT_EQ(down_trylock(&sem), 0);
  u_process_destroy(proc);
}

TEST(CoreSignals, IgnoredSignalDoesNotEndTheSleep) {
  host_process *proc = u_process_create("qelign");
  struct semaphore sem;
  sema_init(&sem, 0);
  {
    sem_sleeper s(&sem, proc);
    ASSERT_TRUE(s.thread.wait_sleeping());
    ASSERT_EQ(s.thread.task()->tgid, u_process_pid(proc));
    struct task_struct *t = s.thread.task();
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    t->sighand->action[SIGUSR1 - 1].sa.sa_handler = SIG_IGN;
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    ASSERT_EQ(u_kill(task_pid_nr(t), SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(s.thread.done());
    EXPECT_FALSE(signal_pending(t));
    up(&sem);
    ASSERT_TRUE(eventually([&] { return s.thread.done(); }));
    EXPECT_EQ(s.result.load(), 0);
  }
  EXPECT_EQ(u_kill(999999999, SIGUSR1), -1);
  EXPECT_EQ(u_errno(), ESRCH);
  u_process_destroy(proc);
}

enum wake_by { BY_CONDITION, BY_TIMEOUT, BY_SIGNAL };

TEST(CoreWaitQueue, InterruptibleTimeoutOutcomes) {
  struct wait_case {
    const char *name;
    wake_by by;
  };
  const wait_case cases[] = {{"condition", BY_CONDITION}, {"timeout", BY_TIMEOUT}, {"signal", BY_SIGNAL}};
  scoped_time_scale scale(0.01);
  for (const wait_case &c : cases) {
    SCOPED_TRACE(c.name);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    std::atomic<bool> cond{false};
    std::atomic<long> ret{12345};
    long timeout = c.by == BY_TIMEOUT ? 3000 : 500000;  // 30 ms or 5 s real
    auto start = clk::now();
    task_thread waiter([&] { ret.store(wait_event_interruptible_timeout(wq, cond.load(), timeout)); });
    ASSERT_TRUE(eventually([&] { return task_sleeping(waiter.task()) || waiter.done(); }));
    if (c.by == BY_CONDITION) {
      cond.store(true);
      wake_up_interruptible(&wq);
    } else if (c.by == BY_SIGNAL) {
      send_sig(SIGTERM, waiter.task(), 0);
    }
    ASSERT_TRUE(eventually([&] { return waiter.done(); }));
    waiter.join();
    long ms = elapsed_ms(start);
    switch (c.by) {
      case BY_CONDITION:
        EXPECT_GE(ret.load(), 1);
        EXPECT_LE(ret.load(), timeout);
        EXPECT_LT(ms, 4000);
        break;
      case BY_TIMEOUT:
        EXPECT_EQ(ret.load(), 0);
        EXPECT_GE(ms, 28);
        break;
      case BY_SIGNAL:
        EXPECT_EQ(ret.load(), -ERESTARTSYS);
        EXPECT_LT(ms, 4000);
        break;
    }
    EXPECT_FALSE(waitqueue_active(&wq)) << "the waiter must have left the queue";
  }
}

TEST(CoreWaitQueue, UninterruptibleSleepersIgnoreInterruptibleWakeUps) {
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  std::atomic<bool> cond{false};
  task_thread waiter([&] { wait_event(wq, cond.load()); });
  ASSERT_TRUE(waiter.wait_sleeping());
  wake_up_interruptible(&wq);
  send_sig(SIGTERM, waiter.task(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(task_sleeping(waiter.task()));
  EXPECT_FALSE(waiter.done());
  cond.store(true);
  wake_up(&wq);
  waiter.join();
}

TEST(CoreCompletion, TimeoutRunsOnTheScaledClock) {
  scoped_time_scale scale(0.001);
  struct completion done;
  init_completion(&done);
  auto start = clk::now();
  EXPECT_EQ(wait_for_completion_timeout(&done, 30000), 0u);  // 30 ms real
  long ms = elapsed_ms(start);
  EXPECT_GE(ms, 28);
  EXPECT_LT(ms, 3000);

  // The completer waits until the waiter sleeps, so the wait really waited
  // (a loaded machine may otherwise run the completer first).
  std::thread completer([&] {
    while (!waitqueue_active(&done.wait)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    complete(&done);
  });
  unsigned long left = wait_for_completion_timeout(&done, 5000000);  // 5 s real
  completer.join();
  EXPECT_GE(left, 1u);
  EXPECT_LT(left, 5000000u);

  // One complete() satisfies one wait; complete_all() every later one.
  complete(&done);
  EXPECT_TRUE(try_wait_for_completion(&done));
  EXPECT_FALSE(try_wait_for_completion(&done));
  complete_all(&done);
  EXPECT_GE(wait_for_completion_timeout(&done, 10), 1u);
  EXPECT_TRUE(completion_done(&done));
  reinit_completion(&done);
  EXPECT_FALSE(completion_done(&done));
}

TEST(CoreCompletion, CompleteFromCompletionContext) {
  struct completion done;
  init_completion(&done);
  std::thread irq([&] {
    host_enter_irq();
    complete(&done);
    host_exit_irq();
  });
  wait_for_completion(&done);
  irq.join();
}

struct kthread_probe {
  std::atomic<int> loops{0};
  std::atomic<bool> ran{false};
  char comm[TASK_COMM_LEN];
  pid_t tgid = -1;
  unsigned int flags = 0;
};

TEST(CoreKthread, StartStopAndResult) {
  kthread_probe p;
  struct task_struct *k = kthread_run(
      [](void *data) {
        auto *p = (kthread_probe *)data;
        get_task_comm(p->comm, current);
        p->tgid = current->tgid;
        p->flags = current->flags;
        p->ran.store(true);
        while (!kthread_should_stop()) {
          p->loops++;
          schedule_timeout_interruptible(10);
        }
        return 42;
      },
      &p, "kov_test/%d/%d", 12, 345678);
  ASSERT_FALSE(IS_ERR(k));
  ASSERT_TRUE(eventually([&] { return p.loops.load() > 0; }));
  EXPECT_EQ(kthread_stop(k), 42);
  EXPECT_STREQ(p.comm, "kov_test/12/345");
  EXPECT_EQ(p.tgid, 0);
  EXPECT_TRUE(p.flags & PF_KTHREAD);
  EXPECT_FALSE(kthread_should_stop()) << "only kernel threads are asked to stop";
}

TEST(CoreKthread, NeverWokenThreadDoesNotRun) {
  kthread_probe p;
  struct task_struct *k = kthread_create(
      [](void *data) {
        ((kthread_probe *)data)->ran.store(true);
        return 0;
      },
      &p, "idle");
  ASSERT_FALSE(IS_ERR(k));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(p.ran.load());
  EXPECT_EQ(kthread_stop(k), -EINTR);
  EXPECT_FALSE(p.ran.load());
}

TEST(CoreKthread, ResultOfAThreadThatEndedByItself) {
  kthread_probe p;
  struct task_struct *k = kthread_run(
      [](void *data) {
        ((kthread_probe *)data)->ran.store(true);
        return -7;
      },
      &p, "short");
  ASSERT_FALSE(IS_ERR(k));
  ASSERT_TRUE(eventually([&] { return p.ran.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kthread_stop(k), -7);
}

TEST(CoreRwsem, WritersExcludeEveryoneAndAreNotStarved) {
  struct rw_semaphore sem;
  init_rwsem(&sem);
  long a = 0, b = 0;  // guarded by sem; always equal outside a write
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; n++) {
        if (i % 3 == 0) {
          down_write(&sem);
          a++;
          std::this_thread::yield();
          b++;
          up_write(&sem);
        } else {
          down_read(&sem);
          if (a != b) broken.store(true);
          up_read(&sem);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(a, 2 * 2000);

  // A waiting writer holds back new readers.
  down_read(&sem);
  task_thread w([&] {
    down_write(&sem);
    up_write(&sem);
  });
  ASSERT_TRUE(w.wait_sleeping());
  EXPECT_EQ(down_read_trylock(&sem), 0);
  EXPECT_EQ(down_write_trylock(&sem), 0);
  up_read(&sem);
  w.join();
  EXPECT_EQ(down_write_trylock(&sem), 1);
  up_write(&sem);
}

TEST(CoreSleep, MsleepRunsOnTheScaledClockAndIgnoresWakeUps) {
  scoped_time_scale scale(0.01);
  std::atomic<long> ms{0};
  task_thread sleeper([&] {
    auto start = clk::now();
    msleep(3000);  // 30 ms real
    ms.store(elapsed_ms(start));
  });
  ASSERT_TRUE(sleeper.wait_sleeping());
  wake_up_process(sleeper.task());
  ASSERT_TRUE(eventually([&] { return sleeper.done(); }));
  sleeper.join();
  EXPECT_GE(ms.load(), 28);
  EXPECT_LT(ms.load(), 3000);

  unsigned long j0 = jiffies;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(jiffies - j0, 900u) << "one real ms is 100 jiffies at scale 0.01";
}

}  // namespace

namespace {

// Two tasks hand a token back and forth through one wait queue; a lost
// wake-up shows as a wait that runs into its time limit.
TEST(CoreWaitQueue, PingPongLosesNoWakeUps) {
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  std::atomic<int> turn{0};
  std::atomic<int> timeouts{0};
  constexpr int kRounds = 5000;
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; i++) {
      if (wait_event_timeout(wq, turn.load() % 2 == me, 5000) == 0) timeouts++;
      turn++;
      wake_up(&wq);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

// Many tasks take a semaphore used as a lock; the count of holders inside
// never exceeds one and no unit is lost.
TEST(CoreSemaphore, MutualExclusionUnderContention) {
  struct mutex m;
  mutex_init(&m);
  int inside = 0, max_inside = 0;  // guarded by m
  long total = 0;                  // guarded by m
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; i++) {
        mutex_lock(&m);
        inside++;
        if (inside > max_inside) max_inside = inside;
        total++;
        inside--;
        mutex_unlock(&m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 8 * 3000);
  EXPECT_FALSE(mutex_is_locked(&m));
}


// A driver's plug callbacks: one record per (callback, data) for the batch,
// run once each in registration order when the outer plug finishes or when
// the plugged task is about to sleep, before the wake-ups it deferred, so
// that a task waiting for what its own batch holds back is not stuck.
struct plug_record {
  struct blk_plug_cb cb;
  int id;
};
std::vector<int> *plug_runs;
std::vector<bool> *plug_from_schedule;
struct completion *plug_done;

void plug_callback(struct blk_plug_cb *cb, bool from_schedule) {
  plug_runs->push_back(container_of(cb, struct plug_record, cb)->id);
  plug_from_schedule->push_back(from_schedule);
  // What the held work would have woken: deferred with the plug's wake-ups.
  if (plug_done) complete(plug_done);
}

void other_callback(struct blk_plug_cb *cb, bool from_schedule) { plug_callback(cb, from_schedule); }

TEST(CorePlug, CallbacksRunOnceAtTheOuterFinishOrBeforeThePluggedTaskSleeps) {
  struct Case {
    const char *name;
    bool by_sleep;
  };
  const Case cases[] = {{"at the finish", false}, {"when the task sleeps", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> runs;
    std::vector<bool> from_schedule;
    struct completion done;
    init_completion(&done);
    plug_runs = &runs;
    plug_from_schedule = &from_schedule;
    plug_done = &done;

    EXPECT_EQ(blk_check_plugged(plug_callback, &runs, sizeof(struct plug_record)), nullptr) << "not plugged";
    struct blk_plug outer, inner;
    blk_start_plug(&outer);
    blk_start_plug(&inner);
    auto *a = (struct plug_record *)blk_check_plugged(plug_callback, &runs, sizeof(struct plug_record));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 0) << "made zeroed";
    a->id = 1;
    EXPECT_EQ((struct plug_record *)blk_check_plugged(plug_callback, &runs, sizeof(struct plug_record)), a);
    auto *b = (struct plug_record *)blk_check_plugged(plug_callback, &from_schedule, sizeof(struct plug_record));
    auto *d = (struct plug_record *)blk_check_plugged(other_callback, &runs, sizeof(struct plug_record));
    ASSERT_TRUE(b && d && b != a && d != a && d != b);
    b->id = 2;
    d->id = 3;
    blk_finish_plug(&inner);  // folded into the outer plug
    EXPECT_TRUE(runs.empty());
    if (c.by_sleep) {
      // The callback completes what this task waits for: only a run before
      // the sleep lets the wait end.
      EXPECT_TRUE(wait_for_completion_timeout(&done, msecs_to_jiffies(5000)));
      EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
      blk_finish_plug(&outer);
    } else {
      blk_finish_plug(&outer);
      EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_EQ(runs.size(), 3u) << "each record runs once";
    EXPECT_EQ(from_schedule, std::vector<bool>(3, c.by_sleep));
    EXPECT_EQ(nullptr, get_current()->plug);
  }
  plug_done = nullptr;
}

}  // namespace

// A plugged task's wake-ups reach their tasks when its outermost plug
// finishes or, at the latest, when it goes to sleep itself: it may be about
// to wait for the very task it woke.
TEST(CorePlug, WakeUpsArriveAtTheOuterFinishOrWhenThePluggedTaskSleeps) {
  struct completion go, back;
  init_completion(&go);
  init_completion(&back);
  std::atomic<int> runs{0};
  task_thread sleeper([&] {
    for (int i = 0; i < 2; i++) {
      wait_for_completion(&go);
      runs++;
      complete(&back);
    }
  });
  ASSERT_TRUE(sleeper.wait_sleeping());

  struct blk_plug outer, inner;
  blk_start_plug(&outer);
  blk_start_plug(&inner);
  complete(&go);
  blk_finish_plug(&inner);  // folded into the outer plug: nothing is delivered
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs, 0);
  blk_finish_plug(&outer);
  wait_for_completion(&back);
  EXPECT_EQ(runs, 1);

  ASSERT_TRUE(sleeper.wait_sleeping());
  blk_start_plug(&outer);
  complete(&go);
  wait_for_completion(&back);  // sleeping delivers the deferred wake-up first
  EXPECT_EQ(runs, 2);
  blk_finish_plug(&outer);
  EXPECT_EQ(nullptr, get_current()->plug);
}
