// The staging buffer of a lent thread: write-back of pieces that follow each
// other, read-ahead on a miss, and the failures of the file beneath it.
//
// Each test runs as a task of its own host process, with a staging buffer in
// that process's memory and a real temporary file opened through the user
// side, as a lent thread has them. File accesses are counted through the
// "file_read" and "file_write" fault points.
#include "backupdriver/kfc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/kernel.h"
#include "host/klog.h"
#include "host/user.h"

namespace {

constexpr int kBufSize = 8192;

// The byte a piece written at file offset `off` carries in generation `gen`.
uint8_t pattern(loff_t off, uint8_t gen) { return (uint8_t)((off * 7 + (off >> 8)) ^ gen); }

class StagingTest : public testing::Test {
 protected:
  void SetUp() override {
    proc_ = u_process_create("qelagent");
    u_task_enter(proc_, "qel_io");
    char tmpl[] = "/tmp/kov_kfc_XXXXXX";
    int mfd = mkstemp(tmpl);
    ASSERT_GE(mfd, 0);
    ::close(mfd);
    path_ = tmpl;
    fd_ = u_open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    file_ = fget((unsigned)fd_);
    ASSERT_NE(file_, nullptr);
    buf_ = u_alloc(kBufSize);
    ASSERT_NE(buf_, nullptr);
    ub_ = {};
    ub_.addr = (u64)(uintptr_t)buf_;
    ub_.size = kBufSize;
    page_ = alloc_page(GFP_KERNEL);
    ASSERT_NE(page_, nullptr);
    mark_ = klog_mark();
  }

  void TearDown() override {
    if (page_) __free_page(page_);
    if (file_) fput(file_);
    if (fd_ >= 0) u_close(fd_);
    if (buf_) u_free(buf_);
    u_task_leave();
    u_process_destroy(proc_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  // A piece of `len` bytes at page offset `page_off`, carrying the pattern of
  // file offset `pos` and generation `gen`; the model follows it.
  struct bio_vec piece(loff_t pos, unsigned len, uint8_t gen = 1, unsigned page_off = 0) {
    uint8_t *p = (uint8_t *)page_address(page_) + page_off;
    for (unsigned i = 0; i < len; i++) p[i] = pattern(pos + i, gen);
    return {page_, len, page_off};
  }

  long write(loff_t pos, unsigned len, uint8_t gen = 1) {
    struct bio_vec bv = piece(pos, len, gen);
    long r = bvec_buffered_write(file_, &ub_, &bv, pos);
    if (r == (long)len) model_put(pos, len, gen);
    return r;
  }

  void model_put(loff_t pos, unsigned len, uint8_t gen) {
    if (model_.size() < (size_t)(pos + len)) model_.resize((size_t)(pos + len), 0);
    for (unsigned i = 0; i < len; i++) model_[(size_t)pos + i] = pattern(pos + i, gen);
  }

  // Puts bytes into the file directly, outside the driver.
  void seed_file(size_t len, uint8_t gen) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; i++) data[i] = pattern((loff_t)i, gen);
    int mfd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(mfd, 0);
    ASSERT_EQ(::pwrite(mfd, data.data(), len, 0), (ssize_t)len);
    ::close(mfd);
    model_.assign(data.begin(), data.end());
  }

  std::vector<uint8_t> file_bytes() {
    std::vector<uint8_t> out(1 << 16);
    int mfd = ::open(path_.c_str(), O_RDONLY);
    ssize_t n = ::pread(mfd, out.data(), out.size(), 0);
    ::close(mfd);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
  }

  // Reads a piece and checks it against the model.
  void expect_read(loff_t pos, unsigned len) {
    struct bio_vec bv = {page_, len, 0};
    memset(page_address(page_), 0xEE, PAGE_SIZE);
    ASSERT_EQ(bvec_to_file_f_op(0, file_, &ub_, &bv, pos), (long)len) << "read at " << pos;
    const uint8_t *p = (const uint8_t *)page_address(page_);
    for (unsigned i = 0; i < len; i++)
      ASSERT_EQ(p[i], model_[(size_t)pos + i]) << "byte " << pos + i << " of a read at " << pos;
  }

  size_t logged(const std::string &text, int level = 3) {
    size_t n = 0;
    for (const klog_line &l : klog_since(mark_))
      if (l.text == text && l.level == level) n++;
    return n;
  }

  host_process *proc_ = nullptr;
  std::string path_;
  int fd_ = -1;
  struct file *file_ = nullptr;
  void *buf_ = nullptr;
  struct user_buffer ub_ = {};
  struct page *page_ = nullptr;
  std::vector<uint8_t> model_;
  size_t mark_ = 0;
};

struct Span {
  loff_t pos;
  unsigned len;
};

struct WindowCase {
  const char *name;
  std::vector<Span> setup;  // written first (the window they leave is dirty)
  Span piece;
  unsigned long file_writes;  // caused by `piece`
  int pos;                    // then the window
  loff_t file_pos;
};

// Where a piece goes relative to a dirty window. In every case the file
// ends up holding exactly what was written once the buffer is written out.
TEST_F(StagingTest, PieceJoinsOrReplacesTheDirtyWindow) {
  const WindowCase cases[] = {
      {"appended at the window end", {{4096, 2048}}, {6144, 1024}, 0, 3072, 7168},
      {"starts inside, runs past the end", {{4096, 2048}}, {5120, 2048}, 0, 3072, 7168},
      {"wholly inside", {{4096, 2048}}, {4608, 512}, 0, 2048, 6144},
      {"before the window", {{4096, 2048}}, {3072, 1024}, 1, 1024, 4096},
      {"after a gap past the end", {{4096, 2048}}, {8192, 1024}, 1, 1024, 9216},
      {"would overflow the buffer", {{4096, 4096}, {8192, 2048}}, {10240, 4096}, 1, 4096, 14336},
  };
  for (const WindowCase &c : cases) {
    SCOPED_TRACE(c.name);
    ub_ = {};
    ub_.addr = (u64)(uintptr_t)buf_;
    ub_.size = kBufSize;
    model_.clear();
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    for (const Span &s : c.setup) ASSERT_EQ(write(s.pos, s.len), (long)s.len);
    ASSERT_EQ(ub_.dirty, 1);
    unsigned long writes = fault_calls("file_write");
    ASSERT_EQ(write(c.piece.pos, c.piece.len, 2), (long)c.piece.len);
    EXPECT_EQ(fault_calls("file_write") - writes, c.file_writes);
    EXPECT_EQ(ub_.pos, c.pos);
    EXPECT_EQ(ub_.file_pos, c.file_pos);
    EXPECT_EQ(ub_.dirty, 1);
    ASSERT_EQ(flush_ub(file_, &ub_, 1), c.pos);
    EXPECT_EQ(file_bytes(), model_);
  }
}

// A window that reaches the buffer's size is written at once and kept: reads
// of it need no file access, a write inside it is written out with it, and a
// write beyond it starts a new window.
TEST_F(StagingTest, FullWindowIsWrittenAtOnceAndKept) {
  ASSERT_EQ(write(0, 4096), 4096);
  unsigned long writes = fault_calls("file_write");
  ASSERT_EQ(write(4096, 4096), 4096);
  EXPECT_EQ(fault_calls("file_write") - writes, 1u);
  EXPECT_EQ(ub_.dirty, 0);
  EXPECT_EQ(ub_.pos, kBufSize);
  EXPECT_EQ(ub_.file_pos, kBufSize);
  EXPECT_EQ(file_bytes(), model_);

  unsigned long reads = fault_calls("file_read");
  expect_read(0, 4096);
  expect_read(2048, 4096);
  expect_read(7680, 512);
  EXPECT_EQ(fault_calls("file_read"), reads);

  // A write inside leaves the window full, so it is written out again.
  writes = fault_calls("file_write");
  ASSERT_EQ(write(1024, 1024, 3), 1024);
  EXPECT_EQ(fault_calls("file_write") - writes, 1u);
  EXPECT_EQ(ub_.dirty, 0);
  EXPECT_EQ(ub_.pos, kBufSize);
  EXPECT_EQ(file_bytes(), model_);
  expect_read(0, 4096);
  writes = fault_calls("file_write");

  ASSERT_EQ(write(kBufSize, 1024, 4), 1024);  // the clean window is dropped
  EXPECT_EQ(fault_calls("file_write"), writes);
  EXPECT_EQ(ub_.pos, 1024);
  EXPECT_EQ(ub_.file_pos, kBufSize + 1024);
  EXPECT_EQ(fault_calls("file_read"), reads);
  ASSERT_EQ(flush_ub(file_, &ub_, 1), 1024);
  EXPECT_EQ(file_bytes(), model_);
}

// A clean window that is left behind is dropped, not written again.
TEST_F(StagingTest, CleanWindowIsDroppedWithoutWrite) {
  seed_file(3 * kBufSize, 5);
  expect_read(0, 4096);  // refill: a clean window [0, 8192)
  ASSERT_EQ(ub_.pos, kBufSize);
  unsigned long writes = fault_calls("file_write");
  ASSERT_EQ(write(20000, 1000), 1000);
  EXPECT_EQ(fault_calls("file_write"), writes);
  EXPECT_EQ(ub_.pos, 1000);
  EXPECT_EQ(ub_.file_pos, 21000);
  ASSERT_EQ(flush_ub(file_, &ub_, 1), 1000);
  EXPECT_EQ(file_bytes(), model_);
}

TEST_F(StagingTest, ReadInsideDirtyWindowReturnsUnwrittenData) {
  seed_file(kBufSize, 5);
  ASSERT_EQ(write(1024, 4096, 9), 4096);
  unsigned long reads = fault_calls("file_read"), writes = fault_calls("file_write");
  expect_read(2048, 2048);
  expect_read(1024, 4096);
  EXPECT_EQ(fault_calls("file_read"), reads);
  EXPECT_EQ(fault_calls("file_write"), writes);
  EXPECT_EQ(ub_.dirty, 1);
}

// A miss writes the dirty window out, then reads up to a whole buffer from
// the piece's position. Less than a buffer is enough when it covers the
// piece; less than the piece fails the read.
TEST_F(StagingTest, ReadMissWritesOutThenRefillsFromThePiece) {
  const size_t file_len = 3 * kBufSize + 2000;  // 26576
  seed_file(file_len, 5);
  ASSERT_EQ(write(0, 2048, 9), 2048);
  unsigned long reads = fault_calls("file_read"), writes = fault_calls("file_write");

  expect_read(12288, 4096);
  EXPECT_EQ(fault_calls("file_write") - writes, 1u);
  EXPECT_EQ(fault_calls("file_read") - reads, 1u);
  EXPECT_EQ(ub_.dirty, 0);
  EXPECT_EQ(ub_.pos, kBufSize);
  EXPECT_EQ(ub_.file_pos, 12288 + kBufSize);
  EXPECT_EQ(file_bytes(), model_);  // the window reached the file
  expect_read(16384, 4096);         // read ahead
  EXPECT_EQ(fault_calls("file_read") - reads, 1u);

  expect_read(24576, 1024);  // only 2000 bytes left in the file: enough
  EXPECT_EQ(ub_.pos, 2000);
  EXPECT_EQ(ub_.file_pos, (loff_t)file_len);

  struct bio_vec bv = {page_, 4096, 0};
  EXPECT_EQ(bvec_buffered_read(file_, &ub_, &bv, 24576), -1);
  EXPECT_EQ(
      logged("kov: ERROR: An error occurred while reading from file: offset 26576, length 8192, got 2000, "
             "needed 4096"),
      1u);
  EXPECT_EQ(fault_calls("file_write") - writes, 1u);
}

// A refill that fails has already overwritten the buffer: the clean window
// it held must not be served afterwards.
TEST_F(StagingTest, FailedRefillDropsTheOldWindow) {
  seed_file(3 * kBufSize, 5);
  expect_read(0, 4096);
  ASSERT_EQ(ub_.pos, kBufSize);
  fault_inject("file_read", 1, false, 100);  // the next read moves only 100 bytes
  struct bio_vec bv = {page_, 4096, 0};
  EXPECT_EQ(bvec_to_file_f_op(0, file_, &ub_, &bv, 16384), 0);
  EXPECT_EQ(ub_.pos, 0);
  unsigned long reads = fault_calls("file_read");
  expect_read(0, 4096);
  EXPECT_EQ(fault_calls("file_read") - reads, 1u);
}

struct WriteFailure {
  const char *name;
  long value;  // armed on "file_write"
  const char *message;
};

// The file refuses the write-out of a window: the piece fails, the window is
// given up (not retried), and a short write is not continued.
TEST_F(StagingTest, FailedWriteOutFailsThePiece) {
  const WriteFailure cases[] = {
      {"out of space", -28, "kov: ERROR: Out of space on file: offset 4096, length 2048"},
      {"short write", 100,
       "kov: ERROR: An error occurred while writing to file: offset 4196, length 2048, got 100"},
      {"i/o error", -5,
       "kov: ERROR: An error occurred while writing to file: offset 4096, length 2048, got -5"},
  };
  for (const WriteFailure &c : cases) {
    SCOPED_TRACE(c.name);
    ub_ = {};
    ub_.addr = (u64)(uintptr_t)buf_;
    ub_.size = kBufSize;
    ASSERT_EQ(write(4096, 2048), 2048);
    fault_inject("file_write", 1, false, c.value);
    unsigned long writes = fault_calls("file_write");
    size_t mark = klog_mark();
    struct bio_vec bv = piece(0, 1024);
    EXPECT_EQ(bvec_buffered_write(file_, &ub_, &bv, 0), -1);
    EXPECT_EQ(fault_calls("file_write") - writes, 1u);
    EXPECT_EQ(ub_.dirty, 0);
    EXPECT_EQ(ub_.pos, 0);
    std::vector<std::string> texts;
    for (const klog_line &l : klog_since(mark))
      if (l.level == 3) texts.push_back(l.text);
    EXPECT_EQ(texts, std::vector<std::string>{c.message});
    fault_clear("file_write");
  }

  // Through the entry point the failure is 0 and logged once more.
  ASSERT_EQ(write(4096, 2048), 2048);
  fault_inject("file_write", 1, false, -28);
  struct bio_vec bv = piece(0, 1024);
  EXPECT_EQ(bvec_to_file_f_op(1, file_, &ub_, &bv, 0), 0);
  EXPECT_EQ(logged("kov: ERROR: An error occurred while writing to backing buffer!"), 1u);
}

// Transfers that fail before any file access, each with its message.
TEST_F(StagingTest, RefusedTransfers) {
  struct bio_vec empty = {page_, 0, 0};
  EXPECT_EQ(bvec_buffered_write(file_, &ub_, &empty, 0), 0);
  EXPECT_EQ(bvec_to_file_f_op(1, file_, &ub_, &empty, 0), 0);
  EXPECT_EQ(ub_.dirty, 0);

  struct bio_vec bv = piece(0, 1024);
  EXPECT_EQ(bvec_to_file_f_op(2, file_, &ub_, &bv, 0), 0);
  EXPECT_EQ(logged("kov: ERROR: I/O on file was not a READ or a WRITE!"), 1u);

  // No file: the thread never got its backing file.
  EXPECT_EQ(bvec_to_file_f_op(0, nullptr, &ub_, &bv, 0), 0);
  EXPECT_EQ(logged("kov: ERROR: An IO error occurred: file no longer exisist."), 1u);
  EXPECT_EQ(logged("kov: ERROR: An error occurred while reading from backing buffer!"), 1u);

  // A buffer address outside the lending process's memory.
  struct user_buffer bad = {};
  bad.addr = 0x1000;
  bad.size = kBufSize;
  EXPECT_EQ(bvec_buffered_write(file_, &bad, &bv, 0), 0);
  EXPECT_EQ(logged("kov: ERROR: Error copying 1024 bytes to user space at address 0x1000!"), 1u);
  EXPECT_EQ(bad.dirty, 0);
  EXPECT_EQ(file_bytes().size(), 0u);
}

// A buffer smaller than the piece is never written past its end, nor read.
TEST_F(StagingTest, PieceLargerThanTheBufferIsRefused) {
  struct user_buffer small = {};
  small.addr = ub_.addr;
  small.size = 2048;
  struct bio_vec bv = piece(0, 4096);
  unsigned long copies_to = fault_calls("copy_to_user"), copies_from = fault_calls("copy_from_user");
  unsigned long reads = fault_calls("file_read");
  EXPECT_EQ(bvec_buffered_write(file_, &small, &bv, 0), 0);
  EXPECT_EQ(bvec_buffered_read(file_, &small, &bv, 0), 0);
  EXPECT_EQ(logged("kov: ERROR: staging buffer of 2048 bytes cannot hold a 4096 byte piece."), 2u);
  EXPECT_EQ(fault_calls("copy_to_user"), copies_to);
  EXPECT_EQ(fault_calls("copy_from_user"), copies_from);
  EXPECT_EQ(fault_calls("file_read"), reads);
  EXPECT_EQ(small.pos, 0);
  EXPECT_EQ(small.dirty, 0);
}

TEST_F(StagingTest, KernelCloseFileDropsOneReference) {
  size_t mark = klog_mark();
  kernel_close_file(nullptr);
  EXPECT_TRUE(klog_since(mark).empty());

  struct file *extra = fget((unsigned)fd_);
  ASSERT_EQ(extra, file_);
  long before = atomic_long_read(&file_->f_count);
  kernel_close_file(extra);
  EXPECT_EQ(atomic_long_read(&file_->f_count), before - 1);
}

}  // namespace
