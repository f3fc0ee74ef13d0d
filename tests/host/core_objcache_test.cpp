// Recycling of freed objects between threads (the allocators' per-thread
// stacks and depots): an object is never handed out twice at once, objects
// move from a freeing thread to an allocating one, and everything kept is
// released exactly once, also when the cache goes while other threads still
// hold objects of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/kernel.h"
#include "host/objcache.h"

namespace {

std::atomic<long> released{0};
void count_release(void *obj) {
  released.fetch_add(1);
  free(obj);
}

struct object {
  std::atomic<int> owner;  // 0 while free
};

object *new_object() { return new (malloc(sizeof(object))) object{}; }

TEST(CoreObjCache, ProducerAndConsumerThreadsNeverShareALiveObject) {
  released = 0;
  struct obj_cache *c = obj_cache_create(count_release);
  constexpr int rounds = 20000;
  std::atomic<long> made{0}, reused{0}, doubled{0};
  // Two producers allocate and hand objects to two consumers that free
  // them; every handed-out object is marked by its holder, so an object
  // handed out twice at once shows up as an owner already set.
  std::mutex hand_lock;
  std::vector<object *> hand;
  std::atomic<int> producers_left{2};
  auto produce = [&](int id) {
    for (int i = 0; i < rounds; i++) {
      object *o = (object *)obj_cache_get(c);
      if (o)
        reused++;
      else {
        o = new_object();
        made++;
      }
      int expected = 0;
      if (!o->owner.compare_exchange_strong(expected, id)) doubled++;
      std::lock_guard<std::mutex> g(hand_lock);
      hand.push_back(o);
    }
    producers_left--;
  };
  auto consume = [&] {
    for (;;) {
      bool last = producers_left == 0;  // read before looking, so nothing is left behind
      object *o = nullptr;
      {
        std::lock_guard<std::mutex> g(hand_lock);
        if (!hand.empty()) {
          o = hand.back();
          hand.pop_back();
        }
      }
      if (!o) {
        if (last) return;
        std::this_thread::yield();
        continue;
      }
      o->owner = 0;
      obj_cache_put(c, o);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(produce, 1);
  threads.emplace_back(produce, 2);
  threads.emplace_back(consume);
  threads.emplace_back(consume);
  for (auto &t : threads) t.join();
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(made + reused, 2 * rounds);
  obj_cache_destroy(c);
  // The consumers' own stacks went when they ended; the depot and the
  // producers' stacks with the cache. Nothing is kept and nothing released
  // twice.
  EXPECT_EQ(released, made);
}

// A thread that frees more than its stack holds hands the full stack to the
// depot, and the next thread that allocates gets those very objects.
TEST(CoreObjCache, AFullStackReachesAnotherThreadThroughTheDepot) {
  struct obj_cache *c = obj_cache_create(free);
  std::set<void *> freed;
  std::thread([&] {
    for (int i = 0; i < 64; i++) {
      object *o = new_object();
      freed.insert(o);
      obj_cache_put(c, o);  // the first 32 go to the depot when the 33rd comes
    }
  }).join();
  int recycled = 0;
  std::thread([&] {
    std::vector<void *> got;
    for (int i = 0; i < 32; i++) got.push_back(obj_cache_get(c));
    for (void *o : got) recycled += freed.count(o) ? 1 : 0;
    for (void *o : got) obj_cache_put(c, o);
  }).join();
  EXPECT_EQ(recycled, 32);
  obj_cache_destroy(c);
}

TEST(CoreObjCache, ObjectsInAnotherThreadsStackAreReleasedWhenItMovesOn) {
  released = 0;
  struct obj_cache *c = obj_cache_create(count_release);
  std::atomic<int> step{0};
  std::thread holder([&] {
    for (int i = 0; i < 5; i++) obj_cache_put(c, new_object());  // stays in this thread's stack
    step = 1;
    while (step != 2) std::this_thread::yield();
    // The cache is gone and its slot is taken by a new one: the first use
    // drops the old objects with the old release.
    struct obj_cache *next = obj_cache_create(free);
    obj_cache_put(next, new_object());
    EXPECT_EQ(released, 5);
    void *again = obj_cache_get(next);
    EXPECT_NE(again, nullptr);
    free(again);
    obj_cache_destroy(next);
  });
  while (step != 1) std::this_thread::yield();
  obj_cache_destroy(c);
  EXPECT_EQ(released, 0);  // still in the holder's stack
  step = 2;
  holder.join();
  EXPECT_EQ(released, 5);
}

TEST(CoreObjCache, AllocatorsCountOnlyWhatIsHandedOut) {
  // Recycled pages and blocks are not live: the leak counters see a freed
  // object as gone whether it went to the heap or into a stack.
  long pages = host_pages_live(), blocks = host_kmalloc_live();
  std::vector<struct page *> p;
  std::vector<void *> k;
  for (int i = 0; i < 300; i++) {
    p.push_back(alloc_page(GFP_KERNEL));
    k.push_back(kmalloc((size_t)(i * 37 % 9000), GFP_KERNEL));
  }
  EXPECT_EQ(host_pages_live(), pages + 300);
  EXPECT_EQ(host_kmalloc_live(), blocks + 300);
  for (struct page *pg : p) __free_page(pg);
  for (void *b : k) kfree(b);
  EXPECT_EQ(host_pages_live(), pages);
  EXPECT_EQ(host_kmalloc_live(), blocks);
  // A recycled zeroed page and block are zero again.
  struct page *pg = alloc_page(GFP_KERNEL);
  memset(page_address(pg), 0xab, PAGE_SIZE);
  __free_page(pg);
  pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
  const unsigned char *bytes = (const unsigned char *)page_address(pg);
  EXPECT_EQ(std::count(bytes, bytes + PAGE_SIZE, 0), PAGE_SIZE);
  __free_page(pg);
  unsigned char *b = (unsigned char *)kmalloc(100, GFP_KERNEL);
  memset(b, 0xcd, 100);
  kfree(b);
  b = (unsigned char *)kzalloc(100, GFP_KERNEL);
  EXPECT_EQ(std::count(b, b + 100, 0), 100);
  kfree(b);
}

}  // namespace
