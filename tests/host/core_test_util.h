// Small helpers for the host core's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host/sched.h"
#include "host/user.h"

// Polls `pred` until it holds or `ms` milliseconds pass.
inline bool eventually(const std::function<bool()> &pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return pred();
}

// True while `t` sleeps (its state is not TASK_RUNNING).
inline bool task_sleeping(struct task_struct *t) {
  return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING;
}

inline long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// Sets the time scale for one test and restores real time afterwards.
struct scoped_time_scale {
  explicit scoped_time_scale(double s) { host_set_time_scale(s); }
  ~scoped_time_scale() { host_set_time_scale(1.0); }
};

// A thread that runs `fn` as a task (of `proc`, or of the default process)
// and publishes the task. It ends only after join() (or the destructor) lets
// it, so the task stays valid for the test's inspection until then.
class task_thread {
 public:
  explicit task_thread(std::function<void()> fn, host_process *proc = nullptr)
      : thread_([this, fn, proc] {
          if (proc) u_task_enter(proc, "test");
          task_.store(get_current());
          fn();
          done_.store(true);
          while (!may_exit_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
          if (proc) u_task_leave();
        }) {}
  ~task_thread() { join(); }
  struct task_struct *task() {
    while (!task_.load()) std::this_thread::yield();
    return task_.load();
  }
  // True once the thread sleeps (or `ms` passed).
  bool wait_sleeping(int ms = 5000) {
    return eventually([&] { return task_sleeping(task()); }, ms);
  }
  bool done() const { return done_.load(); }
  void join() {
    may_exit_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<struct task_struct *> task_{nullptr};
  std::atomic<bool> done_{false}, may_exit_{false};
  std::thread thread_;
};
