// Regular files of the machine through the user side and the kernel's file
// calls: positional I/O on user memory, references and vfs_statfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/faults.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

// mkstemp fills in the X's of path in place, which is why path is a writable array. Its descriptor
// is closed at once, leaving an empty file that each test opens again by name through u_open.
struct temp_file {
  char path[64];
  temp_file() {
    strcpy(path, "/tmp/kov_core_files_XXXXXX");
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
  }
  ~temp_file() { unlink(path); }
};

TEST(CoreFiles, KernelReadWriteUseTheGivenPositionAndUserMemory) {
  temp_file tf;
  int fd = u_open(tf.path, O_RDWR);
  ASSERT_GE(fd, 0);
  struct file *f = fget((unsigned int)fd);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->f_path.dentry->d_name, tf.path);

  char *buf = (char *)u_alloc(8192);
  // Multiplying by the odd 7 runs through all 256 byte values before repeating, so data shifted by
  // anything but a multiple of 256 bytes fails the comparison below.
  for (int i = 0; i < 8192; i++) buf[i] = (char)(i * 7);
  // Starting past the end of the empty file leaves a hole of 4096 bytes, so the size becomes 12288
  // although only 8192 bytes are written.
  loff_t pos = 4096;
  EXPECT_EQ(f->f_op->write(f, buf, 8192, &pos), 8192);
  EXPECT_EQ(pos, 4096 + 8192);
  EXPECT_EQ(f->f_pos, 0) << "the file's own position is not involved";
  EXPECT_EQ(u_size(fd), 4096 + 8192);

  char *back = (char *)u_alloc(8192);
  // The write advanced pos to 12288, the end of the file; without this reset the read would find
  // nothing.
  pos = 4096;
  EXPECT_EQ(f->f_op->read(f, back, 8192, &pos), 8192);
  EXPECT_EQ(memcmp(buf, back, 8192), 0);

  // Memory that is not the caller's user memory is refused.
  char kernel_buf[16];
  // At position 0 the file has bytes to read, so -EFAULT can only come from the buffer, not from
  // reaching the end. A refused call must also leave pos alone.
  pos = 0;
  EXPECT_EQ(f->f_op->read(f, kernel_buf, sizeof(kernel_buf), &pos), -EFAULT);
  EXPECT_EQ(f->f_op->write(f, kernel_buf, sizeof(kernel_buf), &pos), -EFAULT);
  EXPECT_EQ(pos, 0);

  EXPECT_EQ(f->f_op->fsync(f, 0, LLONG_MAX, 0), 0);
  fput(f);
  EXPECT_EQ(u_close(fd), 0);
  u_free(buf);
  u_free(back);
}

TEST(CoreFiles, UserCallsReportErrorsThroughErrno) {
  temp_file tf;
  EXPECT_EQ(u_open("/tmp/kov_core_no_such_dir/x", O_RDONLY), -1);
  EXPECT_EQ(u_errno(), ENOENT);
  int fd = u_open(tf.path, O_RDWR);
  ASSERT_GE(fd, 0);
  char *buf = (char *)u_alloc(16);
  memcpy(buf, "0123456789abcdef", 16);
  EXPECT_EQ(u_write(fd, buf, 10), 10);
  // No position is passed, so this write has to continue at 10, where the first one left the
  // descriptor; the pread from 0 then sees all 16 bytes in order.
  EXPECT_EQ(u_write(fd, buf + 10, 6), 6);
  memset(buf, 0, 16);
  EXPECT_EQ(u_pread(fd, buf, 16, 0), 16);
  EXPECT_EQ(std::string(buf, 16), "0123456789abcdef");
  EXPECT_EQ(u_ioctl(fd, 1, 0), -1);
  EXPECT_EQ(u_errno(), ENOTTY);
  EXPECT_EQ(u_fsync(fd), 0);
  EXPECT_EQ(u_close(fd), 0);
  // Nothing has been opened since the close, so the number is still unused and must fail here and
  // in fget.
  EXPECT_EQ(u_pread(fd, buf, 16, 0), -1);
  EXPECT_EQ(u_errno(), EBADF);
  EXPECT_EQ(fget((unsigned int)fd), nullptr);
  u_free(buf);
}

TEST(CoreFiles, DescriptorsBelongToTheirProcess) {
  temp_file tf;
  int fd = u_open(tf.path, O_RDONLY);
  ASSERT_GE(fd, 0);
  host_process *other = u_process_create("other");
  // A non-null start value makes the final nullptr proof that fget in the other process returned
  // it.
  struct file *seen = (struct file *)1;
  std::thread t([&] {
    u_task_enter(other, "other");
    seen = fget((unsigned int)fd);
    u_task_leave();
  });
  t.join();
  EXPECT_EQ(seen, nullptr);
  // The injected failure covers one call: the next fget returns nullptr although fd is open, and
  // the one after it succeeds. Only the successful call has a reference to drop.
  fault_inject("fget", 1);
  EXPECT_EQ(fget((unsigned int)fd), nullptr);
  struct file *f = fget((unsigned int)fd);
  ASSERT_NE(f, nullptr);
  fput(f);
  u_close(fd);
  u_process_destroy(other);
}

TEST(CoreFiles, StatfsReportsTheFileSystemAndItsOverride) {
  temp_file tf;
  int fd = u_open(tf.path, O_RDONLY);
  ASSERT_GE(fd, 0);
  struct file *f = fget((unsigned int)fd);
  ASSERT_NE(f, nullptr);
  struct kstatfs st;
  ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
  EXPECT_GT(st.f_bsize, 0);
  EXPECT_GT(st.f_blocks, 0u);

  // The override is matched by the start of the path, which temp_file's names share. -1 takes it
  // away again, and f_bavail comes from the real file system.
  u_statfs_override("/tmp/kov_core_files_", 17);
  ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
  EXPECT_EQ(st.f_bavail, 17u);
  u_statfs_override("/tmp/kov_core_files_", -1);
  ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
  EXPECT_NE(st.f_bavail, 17u);

  fault_inject("vfs_statfs", 1);
  EXPECT_LT(vfs_statfs(&f->f_path, &st), 0);
  fput(f);
  u_close(fd);
}

}  // namespace
