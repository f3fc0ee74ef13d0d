// The memory of user processes: their maps of valid ranges, and the
// kernel's checked copies to and from it.
//
// A process's map holds the ranges it allocated (u_alloc) or mapped
// (u_map). An access is valid only when the whole range lies inside one
// mapped range of the calling task's own process. The copies hold the map's
// lock shared while they copy, so a range cannot be unmapped under them.
#include "host/uaccess.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "host/core_private.h"
#include "host/faults.h"
#include "host/user.h"
#include "host/user_remote.h"

int host_set_errno(int e);

namespace {

// The counter a thread reads with: threads are spread over the counters in
// the order they first read.
int read_slot(int slots) {
  static std::atomic<unsigned int> next{0};
  thread_local int slot = (int)(next.fetch_add(1, std::memory_order_relaxed) % (unsigned int)slots);
  return slot;
}

}  // namespace

void host_read_mostly_lock::lock_shared() {
  std::atomic<int> &mine = slot_[read_slot(slots)].readers;
  for (;;) {
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return;
    // A writer waits for the counters: step aside until it is done.
    mine.fetch_sub(1, std::memory_order_release);
    while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

void host_read_mostly_lock::unlock_shared() { slot_[read_slot(slots)].readers.fetch_sub(1, std::memory_order_release); }

void host_read_mostly_lock::lock() {
  write_lock_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (slot &s : slot_)
    while (s.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void host_read_mostly_lock::unlock() {
  writer_.store(false, std::memory_order_release);
  write_lock_.unlock();
}

// Bytes from `a` (at most n) that lie in the mapped range containing `a`.
// Called with the map's lock held.
static size_t mapped_prefix(host_process *p, uintptr_t a, size_t n) {
  auto it = p->mm.upper_bound(a);
  if (it == p->mm.begin()) return 0;
  --it;
  uintptr_t end = it->first + it->second.len;
  if (a >= end) return 0;
  return (size_t)(end - a) < n ? (size_t)(end - a) : n;
}

// Copies `n` bytes between this program's `local` and the peer's `remote`
// memory; the bytes copied. A peer that has gone, or a range it no longer
// has mapped, copies nothing (or less).
static size_t peer_copy(host_process *p, void *local, uintptr_t remote, size_t n, bool to_peer) {
  size_t done = 0;
  while (done < n && !p->peer_gone.load(std::memory_order_acquire)) {
    struct iovec l = {(char *)local + done, n - done};
    struct iovec r = {(void *)(remote + done), n - done};
    ssize_t got = to_peer ? process_vm_writev(p->peer_pid, &l, 1, &r, 1, 0)
                          : process_vm_readv(p->peer_pid, &l, 1, &r, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += (size_t)got;
  }
  return done;
}

bool access_ok(const void __user *addr, unsigned long size) {
  if (size == 0) return true;
  host_process *p = get_current()->process;
  std::shared_lock<host_read_mostly_lock> g(p->mm_lock);
  return mapped_prefix(p, (uintptr_t)addr, size) == size;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n, std::source_location loc) {
  might_sleep(loc);
  if (n == 0) return 0;
  if (fault_should_fail(FAULT_POINT("copy_from_user"))) return n;
  host_process *p = get_current()->process;
  std::shared_lock<host_read_mostly_lock> g(p->mm_lock);
  size_t ok = mapped_prefix(p, (uintptr_t)from, n);
  if (__builtin_expect(p->peer_pid != 0, 0))
    return n - (ok ? peer_copy(p, to, (uintptr_t)from, ok, false) : 0);
  if (ok) memcpy(to, from, ok);
  return n - ok;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n, std::source_location loc) {
  might_sleep(loc);
  if (n == 0) return 0;
  if (fault_should_fail(FAULT_POINT("copy_to_user"))) return n;
  host_process *p = get_current()->process;
  std::shared_lock<host_read_mostly_lock> g(p->mm_lock);
  size_t ok = mapped_prefix(p, (uintptr_t)to, n);
  if (__builtin_expect(p->peer_pid != 0, 0))
    return n - (ok ? peer_copy(p, const_cast<void *>(from), (uintptr_t)to, ok, true) : 0);
  if (ok) memcpy(to, from, ok);
  return n - ok;
}

// ---------------------------------------------------------------------------
// User side

static bool overlaps(host_process *p, uintptr_t a, size_t len) {
  auto it = p->mm.lower_bound(a);
  if (it != p->mm.end() && it->first < a + len) return true;
  if (it != p->mm.begin()) {
    --it;
    if (it->first + it->second.len > a) return true;
  }
  return false;
}

void *u_alloc(size_t len) {
  HOST_USER_REMOTE(alloc, len);
  host_process *p = get_current()->process;
  void *mem = calloc(1, len ? len : 1);
  if (!mem) {
    host_set_errno(ENOMEM);
    return nullptr;
  }
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  p->mm[(uintptr_t)mem] = user_range{len ? len : 1, true};
  return mem;
}

void u_free(void *mem) {
  HOST_USER_REMOTE(free, mem);
  if (!mem) return;
  host_process *p = get_current()->process;
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  auto it = p->mm.find((uintptr_t)mem);
  if (it == p->mm.end() || !it->second.owned) return;
  p->mm.erase(it);
  free(mem);
}

int u_map(const void *mem, size_t len) {
  HOST_USER_REMOTE(map, mem, len);
  if (!mem || len == 0) return host_set_errno(EINVAL);
  host_process *p = get_current()->process;
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  if (overlaps(p, (uintptr_t)mem, len)) return host_set_errno(EINVAL);
  p->mm[(uintptr_t)mem] = user_range{len, false};
  return 0;
}

void u_unmap(const void *mem) {
  HOST_USER_REMOTE(unmap, mem);
  host_process *p = get_current()->process;
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  auto it = p->mm.find((uintptr_t)mem);
  if (it != p->mm.end() && !it->second.owned) p->mm.erase(it);
}

// Frees what the process allocated and forgets the rest of its map. A
// peer's memory is the peer's own: only the map is forgotten.
void host_process_free_memory(host_process *p) {
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  if (!p->peer_pid)
    for (auto &kv : p->mm)
      if (kv.second.owned) free((void *)kv.first);
  p->mm.clear();
}

// ---------------------------------------------------------------------------
// Memory of a peer process

int host_peer_map(uintptr_t addr, size_t len, bool allocated) {
  host_process *p = get_current()->process;
  if (!p->peer_pid || !addr || len == 0 || addr + len < addr) return -EINVAL;
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  if (overlaps(p, addr, len)) return -EINVAL;
  p->mm[addr] = user_range{len, allocated};
  return 0;
}

int host_peer_unmap(uintptr_t addr, bool allocated) {
  host_process *p = get_current()->process;
  if (!p->peer_pid) return -EINVAL;
  std::unique_lock<host_read_mostly_lock> g(p->mm_lock);
  auto it = p->mm.find(addr);
  if (it == p->mm.end() || it->second.owned != allocated) return -EINVAL;
  p->mm.erase(it);
  return 0;
}
