// Parking with polling: a task whose waits were short polls before it waits
// in the futex. Wake-ups must reach it in every phase of its park (polling,
// on the way into the futex, in the futex), also when the waker defers them
// under a plug, and a task whose waits have grown long must stop polling.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "host/kernel.h"

namespace {

double thread_cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

void spin_for(std::chrono::nanoseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The waker lets a chosen time pass between the sleeper's request and the
// wake-up, in a seeded mix of delays around the polling window (none, well
// inside it, near its end, beyond it, far beyond it), so that the sleeper's
// window keeps growing and shrinking and the wake-ups land in every phase.
// Every wait is bounded: a lost wake-up is a wait that runs into its limit.
TEST(CorePark, WakeUpsReachTheSleeperInEveryPhaseOfItsPark) {
  struct waker_case {
    const char *name;
    bool plugged;  // deferred under a plug, delivered at the finish
  };
  const waker_case cases[] = {{"immediate", false}, {"plugged", true}};
  const std::chrono::nanoseconds delays[] = {
      std::chrono::nanoseconds(0),       std::chrono::microseconds(1),  std::chrono::microseconds(5),
      std::chrono::microseconds(40),     std::chrono::microseconds(60), std::chrono::microseconds(150),
      std::chrono::milliseconds(2),
  };
  for (const waker_case &c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned seed = 20261225;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr int kRounds = 3000;
    struct completion ask, answer;
    init_completion(&ask);
    init_completion(&answer);
    std::atomic<int> timeouts{0};
    std::atomic<int> answered{0};
    std::vector<int> picks(kRounds);
    for (int &p : picks) p = (int)(rng() % (sizeof(delays) / sizeof(delays[0])));

    std::thread sleeper([&] {
      for (int i = 0; i < kRounds; i++) {
        complete(&ask);
        if (!wait_for_completion_timeout(&answer, msecs_to_jiffies(5000))) {
          timeouts++;
          break;
        }
        answered++;
      }
    });
    for (int i = 0; i < kRounds; i++) {
      if (!wait_for_completion_timeout(&ask, msecs_to_jiffies(5000))) {
        timeouts++;
        break;
      }
      spin_for(delays[picks[(size_t)i]]);
      struct blk_plug plug;
      if (c.plugged) blk_start_plug(&plug);
      complete(&answer);
      if (c.plugged) {
        spin_for(delays[picks[(size_t)(kRounds - 1 - i)]]);
        blk_finish_plug(&plug);
      }
    }
    sleeper.join();
    EXPECT_EQ(timeouts.load(), 0);
    EXPECT_EQ(answered.load(), kRounds);
  }
}

// A task that was handed work in quick succession polls; once its waits last
// milliseconds it must give up polling within a few waits, so that a
// sleeping task costs (almost) no processor time.
TEST(CorePark, ATaskWhoseWaitsGrowLongStopsPolling) {
  struct completion ask, answer;
  init_completion(&ask);
  init_completion(&answer);
  constexpr int kQuick = 2000, kLong = 20;
  const auto long_wait = std::chrono::milliseconds(20);
  std::atomic<double> cpu_ms{-1}, wall_ms{0};
  std::atomic<int> timeouts{0};

  std::thread sleeper([&] {
    auto wait_answer = [&] {
      if (!wait_for_completion_timeout(&answer, msecs_to_jiffies(5000))) timeouts++;
    };
    for (int i = 0; i < kQuick; i++) {
      complete(&ask);
      wait_answer();
    }
    double c0 = thread_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLong; i++) {
      complete(&ask);
      wait_answer();
    }
    cpu_ms = thread_cpu_ms() - c0;
    wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  });
  for (int i = 0; i < kQuick + kLong; i++) {
    if (!wait_for_completion_timeout(&ask, msecs_to_jiffies(5000))) {
      timeouts++;
      break;
    }
    if (i >= kQuick) std::this_thread::sleep_for(long_wait);
    complete(&answer);
  }
  sleeper.join();
  ASSERT_EQ(timeouts.load(), 0);
  // Polling through every long wait would cost the whole wall time; a
  // window that closes costs a few of its bounded polls, and each wake-up
  // its own bookkeeping (a fraction of a millisecond even under a
  // sanitizer on a busy machine).
  EXPECT_GE(wall_ms.load(), kLong * 20.0);
  EXPECT_LT(cpu_ms.load(), wall_ms.load() * 0.25) << "sleeper used " << cpu_ms.load() << " ms of processor time in "
                                                 << wall_ms.load() << " ms of long waits";
}

}  // namespace
