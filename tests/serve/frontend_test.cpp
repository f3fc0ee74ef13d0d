// The FUSE frontend over the driver, in this process: the machine's kernel
// reads and writes the files, the frontend's threads turn that into host
// I/O. Needs root and /dev/fuse (skipped with the reason otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backupdriver/agent_fixture.h"
#include "host/disk.h"
#include "serve/frontend.h"
#include "serve/replica_files.h"

namespace {

// Aligned memory of the machine (not host user memory): what a program
// using O_DIRECT on the files passes to the machine's kernel.
struct aligned_buf {
  explicit aligned_buf(size_t n) : len(n) {
    void *q = nullptr;
    EXPECT_EQ(posix_memalign(&q, 4096, n ? n : 1), 0);
    p = (uint8_t *)q;
  }
  ~aligned_buf() { free(p); }
  uint8_t *p;
  size_t len;
};

std::string why_not_fuse() {
  if (geteuid() != 0) return "needs root (mounts FUSE)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  return "";
}

// The generation-0 pattern's bytes [off, off + len), for any offset.
std::vector<uint8_t> pattern_at(uint64_t off, size_t len) {
  uint64_t first = off & ~7ull;
  std::vector<uint8_t> all = pattern(first, (size_t)(off - first) + len, 0);
  return std::vector<uint8_t>(all.begin() + (long)(off - first), all.end());
}

class FuseFrontendTest : public AgentTest {
 protected:
  void SetUp() override {
    if (std::string why = why_not_fuse(); !why.empty()) GTEST_SKIP() << why;
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/kov_fuse_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mnt_ = tmpl;
    fuse_proc_ = u_process_create("kov_fuse");
    fe_.reset(fuse_frontend_create(fuse_proc_));
    disk_bytes_ = host_disk_backend(disk_)->size_bytes();
    part_bytes_ = kSda1Sects * 512;
    ASSERT_EQ(fe_->add_device({"data", kSda, disk_bytes_, false}), 0);
    ASSERT_EQ(fe_->add_device({"data1", kSda1, part_bytes_, false}), 0);
    ASSERT_EQ(fe_->add_device({"data1ro", kSda1, part_bytes_, true}), 0);
    ASSERT_EQ(fe_->add_device({"data1", kSda1, part_bytes_, false}), -EEXIST);
    replica_files_follow(fe_.get());
    std::string error;
    ASSERT_EQ(fe_->start(mnt_, &error), 0) << error;
    started_fe_ = true;
  }

  void TearDown() override {
    if (fe_) {
      fe_->stop();
      replica_files_unfollow();
      fe_.reset();
    }
    if (fuse_proc_) u_process_destroy(fuse_proc_);
    if (!mnt_.empty()) rmdir(mnt_.c_str());
    if (!why_not_fuse().empty()) return;
    AgentTest::TearDown();
  }

  std::string file(const std::string &name) { return mnt_ + "/" + name; }
  bool exists(const std::string &name) {
    struct stat st;
    return stat(file(name).c_str(), &st) == 0;
  }
  std::set<std::string> listing() {
    std::set<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(mnt_)) names.insert(e.path().filename().string());
    return names;
  }

  // Machine-side direct I/O on a file of the frontend.
  void write_file(const std::string &name, uint64_t off, const std::vector<uint8_t> &data) {
    int fd = ::open(file(name).c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    aligned_buf b(data.size());
    memcpy(b.p, data.data(), data.size());
    EXPECT_EQ(::pwrite(fd, b.p, data.size(), (off_t)off), (ssize_t)data.size()) << strerror(errno);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  std::vector<uint8_t> read_file(const std::string &name, uint64_t off, size_t len) {
    int fd = ::open(file(name).c_str(), O_RDONLY | O_DIRECT);
    EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
    if (fd < 0) return {};
    aligned_buf b(len);
    ssize_t n = ::pread(fd, b.p, len, (off_t)off);
    ::close(fd);
    if (n != (ssize_t)len) return {};
    return std::vector<uint8_t>(b.p, b.p + len);
  }

  std::string mnt_;
  host_process *fuse_proc_ = nullptr;
  std::unique_ptr<frontend> fe_;
  bool started_fe_ = false;
  uint64_t disk_bytes_ = 0, part_bytes_ = 0;
};

// The origin's files carry the machine's writes through the driver (a
// write after the snapshot is preserved first, so the replica still shows
// the old data), the replica's file exists exactly while its session runs,
// its writes land in the backing storage, and each open of it by the
// machine counts as one open of another process, gone at the close.
TEST_F(FuseFrontendTest, ReplicaFileFollowsItsSessionAndOriginWritesPassTheDriver) {
  struct stat st;
  ASSERT_EQ(stat(file("data").c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, disk_bytes_);
  ASSERT_EQ(stat(file("data1").c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, part_bytes_);
  EXPECT_FALSE(exists("kov1"));

  start();
  lend_started(1);
  ASSERT_TRUE(eventually([&] { return exists("kov1"); })) << "no replica file after the start";
  EXPECT_EQ(listing(), (std::set<std::string>{"data", "data1", "data1ro", "kov1"}));
  ASSERT_EQ(stat(file("kov1").c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, part_bytes_);

  // Origin writes through the file: on the disk, and preserved first.
  const uint64_t offs[] = {0, 5 * kChunk + 4096};
  for (uint64_t off : offs) write_file("data1", off, pattern(off, 8192, 1));
  for (uint64_t off : offs) {
    EXPECT_EQ(read_origin_raw(off, 8192), pattern(off, 8192, 1)) << "origin at " << off;
    EXPECT_EQ(read_file("data1", off, 8192), pattern(off, 8192, 1)) << "origin file at " << off;
    EXPECT_EQ(read_file("kov1", off, 8192), pattern(off, 8192, 0)) << "replica at " << off;
  }

  // A replica write stays in the snapshot's storage.
  const uint64_t roff = 9 * kChunk;
  write_file("kov1", roff, pattern(roff, 4096, 7));
  EXPECT_EQ(read_file("kov1", roff, 4096), pattern(roff, 4096, 7));
  EXPECT_EQ(read_origin_raw(roff, 4096), pattern(roff, 4096, 0));

  // Opens of the file are opens of the replica by another process.
  struct blkdev_replica *r = get_blkdev_replica(kSessionId);
  ASSERT_NE(r, nullptr);
  // The machine's close returns before its release reaches the frontend.
  ASSERT_TRUE(eventually([&] { return atomic_read(&r->users) == 0; }))
      << "the earlier opens of the replica's file are still counted";
  int fd = ::open(file("kov1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(atomic_read(&r->users), 1);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return atomic_read(&r->users) == 0; }))
      << "the frontend still holds the replica open after the machine closed it";

  stop();
  EXPECT_TRUE(eventually([&] { return !exists("kov1"); })) << "the replica file outlived its session";
  EXPECT_EQ(listing(), (std::set<std::string>{"data", "data1", "data1ro"}));
}

// Requests at places the host's block files do not take as they are (not
// on a sector, past the end) and on a read-only device.
TEST_F(FuseFrontendTest, OddRequestsAreCutOrRefusedAtTheFilesEdge) {
  const uint64_t size = part_bytes_;
  struct read_case {
    uint64_t off;
    size_t len;
    ssize_t expect;
  } reads[] = {
      {size - 100, 4096, 100},  // cut at the end
      {size, 512, 0},           // at the end: nothing
      {size + 4096, 512, 0},    // past it
      {1001, 10, 10},           // inside a sector
      {511, 1030, 1030},        // across three sectors
  };
  int fd = ::open(file("data1").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const read_case &c : reads) {
    std::vector<uint8_t> got(c.len);
    ssize_t n = ::pread(fd, got.data(), c.len, (off_t)c.off);
    EXPECT_EQ(n, c.expect) << "read of " << c.len << " at " << c.off;
    if (n > 0) {
      got.resize((size_t)n);
      EXPECT_EQ(got, pattern_at(c.off, (size_t)n)) << "bytes of the read at " << c.off;
    }
  }

  struct write_case {
    uint64_t off;
    size_t len;
    ssize_t expect;
    int err;
  } writes[] = {
      {size, 512, -1, ENOSPC},          // at the end
      {size - 412, 1000, 412, 0},       // cut at the end (not on a sector)
      {1001, 3, 3, 0},                  // inside a sector: its neighbours stay
      {2 * kChunk + 510, 4, 4, 0},      // across a sector boundary
  };
  for (const write_case &c : writes) {
    std::vector<uint8_t> data(c.len, 0xa5);
    errno = 0;
    ssize_t n = ::pwrite(fd, data.data(), c.len, (off_t)c.off);
    EXPECT_EQ(n, c.expect) << "write of " << c.len << " at " << c.off;
    if (c.expect < 0) {
      EXPECT_EQ(errno, c.err) << "write at " << c.off;
      continue;
    }
    // The sectors around it: written bytes 0xa5, the rest as before.
    uint64_t first = c.off & ~511ull;
    uint64_t end = std::min<uint64_t>((c.off + (uint64_t)n + 511) & ~511ull, size);
    std::vector<uint8_t> want = pattern_at(first, (size_t)(end - first));
    for (uint64_t i = c.off; i < c.off + (uint64_t)n; i++) want[i - first] = 0xa5;
    EXPECT_EQ(read_origin_raw(first, (size_t)(end - first)), want) << "sectors around the write at " << c.off;
  }
  EXPECT_EQ(::ftruncate(fd, (off_t)size), 0) << "a truncate to the device's size is no change";
  EXPECT_EQ(::ftruncate(fd, 4096), -1);
  EXPECT_EQ(errno, EPERM);
  ::close(fd);

  errno = 0;
  EXPECT_EQ(::open(file("data1ro").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EROFS);
  int ro = ::open(file("data1ro").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  std::vector<uint8_t> got(4096);
  EXPECT_EQ(::pread(ro, got.data(), got.size(), 8192), 4096);
  EXPECT_EQ(got, pattern(8192, 4096, 0));
  ::close(ro);
  EXPECT_FALSE(exists("nothing"));
}

}  // namespace
