// Character devices opened through the user side keep their module loaded;
// the release runs on the last close only.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>

#include "host/faults.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

// Loads a small module that registers a character device, then opens, controls and closes the
// device to see when the module is pinned and when its release handler runs. The handlers and the
// tests share these counters and open_result, so a test that makes opens fail must set open_result
// back to 0 for later ones. Each test that loads the module unloads it again, which lets the next
// one load it afresh. Further tests cover overlapping minor ranges and a module whose init fails.
std::atomic<int> opens{0}, releases{0};
std::atomic<int> open_result{0};
constexpr unsigned int kMajor = 231;

int test_open(struct inode *inode, struct file *f) {
  EXPECT_EQ(MAJOR(inode->i_rdev), kMajor);
  // A marker that test_release looks for, to show that the release gets the same file that was
  // opened.
  f->private_data = (void *)0x1234;
  int r = open_result.load();
  if (r == 0) opens++;
  return r;
}

int test_release(struct inode *, struct file *f) {
  EXPECT_EQ(f->private_data, (void *)0x1234);
  releases++;
  return 0;
}

long test_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  return cmd == 7 ? (long)arg * 2 : -EINVAL;
}

// Declared ahead because test_fops names the module as its owner, while the module's init function
// needs test_fops.
extern struct module test_module;

const struct file_operations test_fops = {
    &test_module, nullptr, nullptr,   nullptr,      nullptr, test_ioctl,
    nullptr,      nullptr, test_open, test_release, nullptr,
};

int test_init(void) { return register_chrdev(kMajor, "core_chr", &test_fops); }
void test_exit(void) { unregister_chrdev(kMajor, "core_chr"); }

struct module test_module = {"core_chr_mod", test_init, test_exit,      nullptr,
                             nullptr,        nullptr,   ATOMIC_INIT(0), MODULE_STATE_UNLOADED,
                             nullptr};
// Runs during static initialization, so the module is known by name before a test calls u_insmod;
// it is not loaded yet.
const int registered = host_register_module(&test_module);

int failing_init(void) { return -ENOMEM; }
struct module failing_module = {"core_failing_mod", failing_init,          nullptr, nullptr, nullptr, nullptr,
                                ATOMIC_INIT(0),     MODULE_STATE_UNLOADED, nullptr};
const int registered2 = host_register_module(&failing_module);

TEST(CoreChrdev, OpenFilesPinTheModuleAndReleaseOnLastClose) {
  (void)registered;
  opens = 0;
  releases = 0;
  ASSERT_EQ(u_insmod("core_chr_mod"), 0);
  EXPECT_EQ(u_insmod("core_chr_mod"), -EEXIST);
  EXPECT_TRUE(u_module_loaded("core_chr_mod"));

  int fd1 = u_open("/dev/core_chr", O_RDWR);
  ASSERT_GE(fd1, 0);
  int fd2 = u_open("/dev/core_chr", O_RDONLY);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(opens.load(), 2);
  // Each open makes its own file, and each file holds one reference on the module.
  EXPECT_EQ(module_refcount(&test_module), 2);
  EXPECT_EQ(u_rmmod("core_chr_mod"), -EBUSY);

  EXPECT_EQ(u_ioctl(fd1, 7, 21), 42);
  EXPECT_EQ(u_ioctl(fd1, 8, 0), -1);
  EXPECT_EQ(u_errno(), EINVAL);

  // A kernel reference outlives the descriptor: the release waits for it.
  struct file *f = fget((unsigned int)fd1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(u_close(fd1), 0);
  EXPECT_EQ(releases.load(), 0);
  fput(f);
  EXPECT_EQ(releases.load(), 1);
  // The descriptor went with the first close, even though the fget reference kept the file alive
  // until fput.
  EXPECT_EQ(u_close(fd1), -1);
  EXPECT_EQ(u_errno(), EBADF);

  EXPECT_EQ(u_rmmod("core_chr_mod"), -EBUSY);
  EXPECT_EQ(u_close(fd2), 0);
  EXPECT_EQ(releases.load(), 2);
  EXPECT_EQ(module_refcount(&test_module), 0);
  EXPECT_EQ(u_rmmod("core_chr_mod"), 0);
  EXPECT_FALSE(u_module_loaded("core_chr_mod"));
  EXPECT_EQ(u_rmmod("core_chr_mod"), -ENOENT);
  EXPECT_EQ(u_open("/dev/core_chr", O_RDWR), -1) << "unregistered by the module's exit";

  // The module can be loaded again.
  ASSERT_EQ(u_insmod("core_chr_mod"), 0);
  EXPECT_EQ(u_rmmod("core_chr_mod"), 0);
}

TEST(CoreChrdev, FailedOpenDropsTheModuleReference) {
  ASSERT_EQ(u_insmod("core_chr_mod"), 0);
  open_result = -EBUSY;
  EXPECT_EQ(u_open("/dev/core_chr", O_RDWR), -1);
  EXPECT_EQ(u_errno(), EBUSY);
  open_result = 0;
  // A failed open has to give back the module reference it took, or the unload below would return
  // -EBUSY.
  EXPECT_EQ(module_refcount(&test_module), 0);
  EXPECT_EQ(u_rmmod("core_chr_mod"), 0);
}

TEST(CoreChrdev, RegistrationRanges) {
  static const struct file_operations fops = {};
  EXPECT_EQ(__register_chrdev(232, 0, 16, "core_r1", &fops), 0);
  // Minors 8 to 23 overlap the registered 0 to 15, while 16 to 31 in the next call only adjoin
  // them.
  EXPECT_EQ(__register_chrdev(232, 8, 16, "core_r2", &fops), -EBUSY);
  EXPECT_EQ(__register_chrdev(232, 16, 16, "core_r3", &fops), 0);
  // Major 0 asks for a free major, which is the return value and is needed to unregister.
  int dyn = register_chrdev(0, "core_dyn", &fops);
  EXPECT_GT(dyn, 0);
  EXPECT_NE(dyn, 232);
  fault_inject("register_chrdev", 1);
  EXPECT_LT(register_chrdev(233, "core_fault", &fops), 0);
  __unregister_chrdev(232, 0, 16, "core_r1");
  __unregister_chrdev(232, 16, 16, "core_r3");
  unregister_chrdev((unsigned int)dyn, "core_dyn");
  // The range refused above fits once both of its neighbours are gone.
  EXPECT_EQ(__register_chrdev(232, 8, 16, "core_r2", &fops), 0);
  __unregister_chrdev(232, 8, 16, "core_r2");
}

TEST(CoreModule, FailedInitLeavesTheModuleUnloaded) {
  (void)registered2;
  EXPECT_EQ(u_insmod("core_failing_mod"), -ENOMEM);
  EXPECT_FALSE(u_module_loaded("core_failing_mod"));
  EXPECT_FALSE(try_module_get(&failing_module));
  EXPECT_EQ(u_insmod("no_such_module"), -ENOENT);
  // A null module stands for built-in code, which needs no pinning, so taking a reference
  // succeeds.
  EXPECT_TRUE(try_module_get(nullptr));
}

}  // namespace
