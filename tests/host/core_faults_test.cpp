// Fault injection: rules counted from arming, counters, per-cache points and
// the file points' values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/faults.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

// Arms named fault points and checks that exactly the chosen calls fail, with the chosen value.
// The first test drives a point directly through a table of rules; the others go through the
// allocators, caches and file calls that consult points of their own. Call counts run on for the
// life of a point, so the tests compare them with a reading taken beforehand. A rule armed for a
// single call is used up by it, while one that also covers later calls stays until it is cleared.
struct rule_case {
  const char *name;
  unsigned long calls_before;  // calls made before arming
  unsigned long nth;
  bool and_after;
  std::vector<bool> expect;  // outcome of each call after arming
};

TEST(CoreFaults, RulesCountFromArming) {
  const rule_case cases[] = {
      {"first call", 0, 1, false, {true, false, false}},
      {"third call only", 5, 3, false, {false, false, true, false, false}},
      {"from the second on", 2, 2, true, {false, true, true, true}},
      {"from the first on", 0, 1, true, {true, true, true}},
  };
  for (const rule_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A separate point for each case keeps the rules and counts apart.
    std::string name = std::string("test:rule:") + c.name;
    struct fault_point *fp = fault_point_get(name.c_str());
    unsigned long calls0 = fault_calls(name.c_str());
    for (unsigned long i = 0; i < c.calls_before; i++) EXPECT_FALSE(fault_should_fail(fp));
    // Counting starts here: in the third case 2 calls have passed, so nth = 2 first fails the
    // fourth call overall.
    fault_inject(name.c_str(), c.nth, c.and_after, -7);
    for (size_t i = 0; i < c.expect.size(); i++) {
      // The odd start value shows that fault_should_fail writes the value in both outcomes, 0 when
      // the call passes.
      long value = 123;
      bool failed = fault_should_fail(fp, &value);
      EXPECT_EQ(failed, c.expect[i]) << "call " << i + 1 << " after arming";
      EXPECT_EQ(value, failed ? -7 : 0);
    }
    EXPECT_EQ(fault_calls(name.c_str()) - calls0, c.calls_before + c.expect.size());
    fault_clear(name.c_str());
    EXPECT_FALSE(fault_should_fail(fp));
  }
}

TEST(CoreFaults, AllocatorsConsultTheirPoints) {
  unsigned long before = fault_calls("kmalloc");
  long live = host_kmalloc_live();
  // kmalloc, kzalloc and kcalloc share one point, so the second call, the kzalloc, is the one that
  // fails.
  fault_inject("kmalloc", 2);
  void *a = kmalloc(10, GFP_KERNEL);
  void *b = kzalloc(10, GFP_KERNEL);
  void *c = kcalloc(2, 10, GFP_ATOMIC);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(fault_calls("kmalloc") - before, 3u);
  EXPECT_EQ(host_kmalloc_live() - live, 2);
  kfree(a);
  kfree(c);
  EXPECT_EQ(host_kmalloc_live(), live);

  fault_inject("vmalloc", 1);
  EXPECT_EQ(vzalloc(100), nullptr);
  fault_inject("alloc_page", 1);
  EXPECT_EQ(alloc_page(GFP_NOIO), nullptr);
  fault_inject("mempool_create", 1);
  EXPECT_EQ(mempool_create_kmalloc_pool(4, 64), nullptr);
  fault_inject("kthread_create", 1);
  struct task_struct *k = kthread_create([](void *) { return 0; }, nullptr, "never");
  // Thread creation reports failure as an error pointer, unlike the allocators above, which return
  // null.
  ASSERT_TRUE(IS_ERR(k));
  EXPECT_EQ(PTR_ERR(k), -ENOMEM);
}

TEST(CoreFaults, CachePointsAreNamedPerCache) {
  // The part after the colon is the cache's name, so creating the other two caches is unaffected.
  fault_inject("kmem_cache_create:core_test_c", 1);
  EXPECT_EQ(kmem_cache_create("core_test_c", 48, 0, 0, nullptr), nullptr);

  struct kmem_cache *a = kmem_cache_create("core_test_a", 48, 0, SLAB_HWCACHE_ALIGN, nullptr);
  struct kmem_cache *b = kmem_cache_create("core_test_b", 48, 0, 0, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  unsigned long b_calls = fault_calls("kmem_cache_alloc:core_test_b");
  fault_inject("kmem_cache_alloc:core_test_b", 1, true);
  void *oa = kmem_cache_alloc(a, GFP_NOIO);
  void *ob = kmem_cache_alloc(b, GFP_NOIO);
  EXPECT_NE(oa, nullptr);
  // SLAB_HWCACHE_ALIGN puts the 48-byte object on a 64-byte boundary.
  EXPECT_EQ((uintptr_t)oa % 64, 0u);
  EXPECT_EQ(ob, nullptr);
  EXPECT_EQ(kmem_cache_zalloc(b, GFP_ATOMIC), nullptr);
  EXPECT_EQ(kmem_cache_live(a), 1);
  EXPECT_EQ(kmem_cache_live(b), 0);
  EXPECT_EQ(fault_calls("kmem_cache_alloc:core_test_b") - b_calls, 2u);
  kmem_cache_free(a, oa);
  kmem_cache_destroy(a);
  kmem_cache_destroy(b);
}

struct file_case {
  const char *name;
  const char *point;
  // A negative value is the error to fail with, a positive one the number of bytes to transfer,
  // and 0 fails with EIO.
  long value;
  ssize_t expect;  // result of the call (-1: failure with expect_errno)
  int expect_errno;
};

TEST(CoreFaults, FilePointsFailOrShortenTransfers) {
  const file_case cases[] = {
      {"write -ENOSPC", "file_write", -28, -1, 28}, {"write short", "file_write", 100, 100, 0},
      {"write no value", "file_write", 0, -1, EIO}, {"read -EIO", "file_read", -5, -1, EIO},
      {"read short", "file_read", 7, 7, 0},
  };
  char path[] = "/tmp/kov_core_faults_XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  int fd = u_open(path, O_RDWR);
  ASSERT_GE(fd, 0);
  char *buf = (char *)u_alloc(4096);
  memset(buf, 'x', 4096);
  ASSERT_EQ(u_pwrite(fd, buf, 4096, 0), 4096);
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    fault_inject(c.point, 1, false, c.value);
    bool write = std::string(c.point) == "file_write";
    // Writes start at 8192, beyond the 4096-byte file, so its size shows what got through: 8192 +
    // 100 = 8292 after the short write, still 4096 after a failed one.
    ssize_t r = write ? u_pwrite(fd, buf, 4096, 8192) : u_pread(fd, buf, 4096, 0);
    EXPECT_EQ(r, c.expect);
    if (c.expect < 0) {
      EXPECT_EQ(u_errno(), c.expect_errno);
    }
    if (write) {
      EXPECT_EQ(u_size(fd), c.expect > 0 ? 8192 + c.expect : 4096);
    }
    // Only the armed call is affected; then the file works again.
    EXPECT_EQ(u_pread(fd, buf, 4096, 0), 4096);
    // Cuts off what a short write added, so that the size check of the next case starts from 4096
    // again.
    ASSERT_EQ(truncate(path, 4096), 0);
  }
  u_close(fd);
  u_free(buf);
  unlink(path);
}

}  // namespace
