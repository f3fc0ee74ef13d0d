// The host's per-thread counters: a read sums what living threads added
// and what ended threads left, exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/counter.h"

namespace {

TEST(CoreCounter, ReadsSumLivingAndEndedThreadsExactly) {
  const long start = host_counter_read(HOST_COUNTER_VMALLOC);
  std::atomic<int> added{0};
  std::atomic<bool> finish{false};
  // Four threads that stay, each adding 1000 and taking away 400; four that
  // end after adding 250 each.
  std::vector<std::thread> staying, ending;
  for (int t = 0; t < 4; t++)
    staying.emplace_back([&] {
      for (int i = 0; i < 1000; i++) host_counter_add(HOST_COUNTER_VMALLOC, 1);
      for (int i = 0; i < 400; i++) host_counter_add(HOST_COUNTER_VMALLOC, -1);
      added++;
      while (!finish) std::this_thread::yield();
    });
  for (int t = 0; t < 4; t++)
    ending.emplace_back([] {
      for (int i = 0; i < 250; i++) host_counter_add(HOST_COUNTER_VMALLOC, 1);
    });
  for (auto &t : ending) t.join();
  while (added != 4) std::this_thread::yield();
  EXPECT_EQ(start + 4 * 600 + 4 * 250, host_counter_read(HOST_COUNTER_VMALLOC));
  finish = true;
  for (auto &t : staying) t.join();
  EXPECT_EQ(start + 4 * 600 + 4 * 250, host_counter_read(HOST_COUNTER_VMALLOC));
  // A count taken on one thread and given back on another cancels out.
  std::thread([] { host_counter_add(HOST_COUNTER_VMALLOC, -3400); }).join();
  EXPECT_EQ(start, host_counter_read(HOST_COUNTER_VMALLOC));
}

}  // namespace
