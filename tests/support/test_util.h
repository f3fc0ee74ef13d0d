// Small helpers of the driver's tests: bounded waits, the sleepers of a
// semaphore, and seeded byte patterns.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "host/list.h"
#include "host/locks.h"

// Waits (real time, bounded) until `cond` holds, sleeping a millisecond
// between looks.
template <class F>
bool eventually(F cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls without sleeping in the kernel's sense, so it may run while the
// caller holds a spinlock.
template <class F>
bool spin_until(F cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tasks asleep on a semaphore right now.
inline size_t sem_waiters(struct semaphore *sem) {
  size_t n = 0;
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  struct list_head *p;
  list_for_each(p, &sem->wait_list) n++;
  spin_unlock_irqrestore(&sem->lock, flags);
  return n;
}

// Whether a seeded pattern may hold a word of eight zero bytes. A test that
// tells written data from zeroed space by its content wants none.
enum class zero_words { allowed, avoided };

// Bytes that differ with the seed and with their position: splitmix64 of
// both, eight bytes at a time; with zero_words::avoided every word has its
// low bit set.
inline std::vector<uint8_t> seeded_pattern(size_t len, uint64_t seed, zero_words zeros = zero_words::allowed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; i += 8) {
    uint64_t z = seed * 0x9e3779b97f4a7c15ULL + i;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (zeros == zero_words::avoided) z |= 1;
    memcpy(v.data() + i, &z, std::min<size_t>(8, len - i));
  }
  return v;
}
