// Read gates between replica reads of untouched chunks and origin writers,
// and the I/O thread queues of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/faults.h"
#include "host/internal.h"
#include "host/klog.h"

namespace {

using namespace std::chrono_literals;

// The gate protocol needs only write_list_lock and the two trees.
class GateTest : public testing::Test {
 protected:
  void SetUp() override {
    kmem_ = host_kmalloc_live();
    cs_ = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
    spin_lock_init(&cs_->write_list_lock);
    cs_->write_locks = RB_ROOT;
    cs_->write_locked = RB_ROOT;
  }
  void TearDown() override {
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked));
    kfree(cs_);
    // Every gate was freed exactly once (ASan catches the second free).
    EXPECT_EQ(host_kmalloc_live(), kmem_);
  }
  // A read completing as the disk completes it: in completion context.
  void complete_in_irq(struct rb_wl *g) {
    std::thread t([&] {
      host_enter_irq();
      complete_read_gate(cs_, g);
      host_exit_irq();
    });
    t.join();
  }
  std::future<void> writer(struct rb_wl *g) {
    return std::async(std::launch::async, [this, g] { pass_read_gate(cs_, g); });
  }
  struct cow_session *cs_ = nullptr;
  long kmem_ = 0;
};

TEST_F(GateTest, WriterWaitsForEveryReadRegisteredOnTheChunk) {
  struct rb_wl *g = register_read_gate(cs_, 42);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(register_read_gate(cs_, 42), g);
  EXPECT_EQ(g->reads, 2u);
  EXPECT_EQ(attach_read_gate(cs_, 42), g);
  EXPECT_EQ(attach_read_gate(cs_, 43), nullptr);  // no gate, no wait
  EXPECT_EQ(g->writes, 1u);

  std::future<void> w = writer(g);
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  complete_in_irq(g);
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rb_serach_wl(&cs_->write_locks, 42), g);
  complete_in_irq(g);
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  w.get();
}

TEST_F(GateTest, GateWithoutWriterIsFreedByItsLastRead) {
  struct rb_wl *g = register_read_gate(cs_, 7);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(atomic_read(&g->done), 0);
  complete_in_irq(g);
  EXPECT_EQ(rb_serach_wl(&cs_->write_locks, 7), nullptr);
  // A later read of the still untouched chunk makes a new gate.
  struct rb_wl *again = register_read_gate(cs_, 7);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->reads, 1u);
  complete_in_irq(again);
}

TEST_F(GateTest, WritersOfAnOpenedGatePassAtOnceAndTheLastFreesIt) {
  struct rb_wl *g = register_read_gate(cs_, 3);
  ASSERT_EQ(attach_read_gate(cs_, 3), g);
  ASSERT_EQ(attach_read_gate(cs_, 3), g);
  complete_in_irq(g);
  // Opened: out of write_locks, kept for its writers, closed to new ones.
  EXPECT_EQ(rb_serach_wl(&cs_->write_locks, 3), nullptr);
  EXPECT_EQ(rb_serach_wl(&cs_->write_locked, 3), g);
  EXPECT_EQ(attach_read_gate(cs_, 3), nullptr);

  std::future<void> first = writer(g);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rb_serach_wl(&cs_->write_locked, 3), g);
  EXPECT_EQ(g->writes, 1u);
  std::future<void> second = writer(g);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked));
}

TEST_F(GateTest, ReadWithoutAGateWhenMemoryIsShort) {
  size_t mark = klog_mark();
  fault_inject("kmalloc", 1, true);
  EXPECT_EQ(register_read_gate(cs_, 11), nullptr);
  fault_clear("kmalloc");
  EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
  EXPECT_EQ(klog_count("kov: ERROR: could not allocate new rbl for chunk: 11."), 1u);
  (void)mark;
}

TEST_F(GateTest, TreeFindsEveryGateByItsChunk) {
  std::vector<u64> keys(200);
  for (size_t i = 0; i < keys.size(); i++) keys[i] = i * 3;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1234));
  for (u64 k : keys) ASSERT_NE(register_read_gate(cs_, k), nullptr);
  for (u64 k : keys) {
    struct rb_wl *g = rb_serach_wl(&cs_->write_locks, k);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n, k);
    EXPECT_EQ(rb_serach_wl(&cs_->write_locks, k + 1), nullptr);
  }
  for (u64 k : keys) complete_read_gate(cs_, rb_serach_wl(&cs_->write_locks, k));
}

// Many reads and writers of a few chunks at once; every writer passes and
// every gate goes.
TEST_F(GateTest, ConcurrentReadsAndWritersDrain) {
  struct semaphore work;  // stands for session_work_lock
  sema_init(&work, 1);
  std::vector<std::thread> t;
  for (int i = 0; i < 4; i++) {
    t.emplace_back([this, i, &work] {
      for (int k = 0; k < 300; k++) {
        u64 chunk = (u64)(k % 3);
        if ((k + i) % 2) {
          // Registration and attachment are serialised as on the request
          // paths.
          down(&work);
          struct rb_wl *g = register_read_gate(cs_, chunk);
          up(&work);
          host_enter_irq();
          if (g) complete_read_gate(cs_, g);
          host_exit_irq();
        } else {
          down(&work);
          struct rb_wl *g = attach_read_gate(cs_, chunk);
          up(&work);
          if (g) pass_read_gate(cs_, g);
        }
      }
    });
  }
  for (auto &th : t) th.join();
}

// ---------------------------------------------------------------------------
// I/O thread queues
// ---------------------------------------------------------------------------

TEST(IoThreadQueues, SixtyFourEmptyQueues) {
  long kmem = host_kmalloc_live();
  struct io_thread *slots[COW_IO_THREADS] = {};
  ASSERT_EQ(new_io_threads(slots), 1);
  for (struct io_thread *t : slots) {
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(list_empty(&t->io_list));
    EXPECT_EQ(atomic_read(&t->started) + atomic_read(&t->pending_io) + atomic_read(&t->pending_anon_io), 0);
    EXPECT_EQ(t->thread_pos, 0u);
  }
  free_io_threads(slots);
  for (struct io_thread *t : slots) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(host_kmalloc_live(), kmem);
}

TEST(IoThreadQueues, FailureAtOneSlotLeavesEverySlotEmpty) {
  long kmem = host_kmalloc_live();
  size_t mark = klog_mark();
  struct io_thread *slots[COW_IO_THREADS] = {};
  fault_inject("kmalloc", 11);  // slot 10
  EXPECT_EQ(new_io_threads(slots), 0);
  std::vector<klog_line> lines = klog_since(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kov: ERROR: Failed to alloc 10th iothread");
  EXPECT_EQ(lines[0].level, 3);
  for (struct io_thread *t : slots) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(host_kmalloc_live(), kmem);
  free_io_threads(slots);  // the teardown that follows frees nothing twice
  EXPECT_EQ(host_kmalloc_live(), kmem);
}

}  // namespace
