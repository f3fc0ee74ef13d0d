// copy_{from,to}_user reach only the calling process's own mapped memory.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/faults.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

TEST(CoreUaccess, CopiesCheckTheCallersMap) {
  char *user = (char *)u_alloc(64);
  ASSERT_NE(user, nullptr);
  char kbuf[64];
  char outside[64];
  // The fill differs from the 'k' in kbuf, so a byte written here by a refused copy would show in
  // the check after the loop.
  memset(outside, 'o', sizeof(outside));

  // not_copied is the result expected of both copies, the number of bytes left over; access_ok
  // must hold just when it is 0.
  struct copy_case {
    const char *name;
    char *addr;
    unsigned long n;
    unsigned long not_copied;
  };
  // The crossing case starts at 48 of 64 bytes, so 16 of its 32 fit and 16 are left over. A zero
  // length passes even at an unmapped address.
  const copy_case cases[] = {
      {"inside", user, 64, 0},       {"inside, offset", user + 10, 20, 0},   {"empty", outside, 0, 0},
      {"unmapped", outside, 16, 16}, {"crosses the end", user + 48, 32, 16},
  };
  for (const copy_case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(kbuf, 'k', sizeof(kbuf));
    EXPECT_EQ(copy_to_user(c.addr, kbuf, c.n), c.not_copied);
    EXPECT_EQ(copy_from_user(kbuf, c.addr, c.n), c.not_copied);
    EXPECT_EQ(access_ok(c.addr, c.n), c.not_copied == 0);
  }
  EXPECT_EQ(outside[0], 'o') << "nothing may be written to unmapped memory";
  EXPECT_EQ(user[63], 'k') << "the valid prefix of a crossing copy is copied";

  // Memory of the program becomes user memory once mapped.
  ASSERT_EQ(u_map(outside, sizeof(outside)), 0);
  EXPECT_EQ(copy_from_user(kbuf, outside, 16), 0u);
  EXPECT_EQ(u_map(outside + 8, 8), -1) << "overlapping maps are refused";
  u_unmap(outside);
  EXPECT_EQ(copy_from_user(kbuf, outside, 16), 16u);
  u_free(user);
  EXPECT_EQ(copy_from_user(kbuf, user, 1), 1u);
}

TEST(CoreUaccess, AnotherProcessCannotReachTheMemory) {
  host_process *a = u_process_create("proc_a");
  host_process *b = u_process_create("proc_b");
  char *mem = nullptr;
  // 99 is neither 0 nor 128, so a copy that never ran fails its check below.
  unsigned long own = 99, other = 99, default_proc = 99;
  std::thread ta([&] {
    u_task_enter(a, "a");
    mem = (char *)u_alloc(128);
    char k[128] = {0};
    own = copy_to_user(mem, k, sizeof(k));
    u_task_leave();
  });
  // Joining before the second thread starts guarantees that mem is set when it is read there.
  ta.join();
  std::thread tb([&] {
    u_task_enter(b, "b");
    char k[128];
    other = copy_from_user(k, mem, sizeof(k));
    u_task_leave();
  });
  tb.join();
  char k[128];
  // This thread entered neither process, so the copy runs against the default process's map.
  default_proc = copy_from_user(k, mem, sizeof(k));
  EXPECT_EQ(own, 0u);
  EXPECT_EQ(other, 128u);
  EXPECT_EQ(default_proc, 128u);
  u_process_destroy(a);  // frees what the process allocated
  u_process_destroy(b);
}

TEST(CoreUaccess, FaultPointsFailTheWholeCopy) {
  char *user = (char *)u_alloc(32);
  char k[32] = {0};
  // The count of 1 fails just the next call: all 32 bytes are reported left over despite the valid
  // mapping, and the repeat succeeds.
  fault_inject("copy_from_user", 1);
  EXPECT_EQ(copy_from_user(k, user, 32), 32u);
  EXPECT_EQ(copy_from_user(k, user, 32), 0u);
  fault_inject("copy_to_user", 1);
  EXPECT_EQ(copy_to_user(user, k, 32), 32u);
  u_free(user);
}

}  // namespace
