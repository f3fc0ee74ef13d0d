// A snapshot driven the way the agent drives it: one host process
// "qel-agent" opens the control device, starts a session on sda1 with the
// start command, lends I/O threads (real threads entered as tasks of that
// process, each with its own backing file in a scratch directory and its own
// staging buffer) and stops the session with the stop command.
//
// sda1 carries a pattern written before the mount: every 8-byte word names
// its sector and a generation, so a wrong, stale or shifted block is named
// exactly when compared.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "host/klog.h"
#include "host/user.h"
#include "support/session_fixture.h"
#include "support/test_util.h"

inline constexpr uint64_t kChunk = 65536;
inline constexpr int kSessionId = 1;

// The pattern word of byte offset `off` (relative to sda1) for a generation.
inline uint64_t pattern_word(uint64_t off, uint32_t gen) {
  return ((uint64_t)gen << 48) | ((off / 512) << 8) | ((off % 512) / 8);
}

inline std::vector<uint8_t> pattern(uint64_t off, size_t len, uint32_t gen) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; i += 8) {
    uint64_t w = pattern_word(off + i, gen);
    memcpy(&out[i], &w, std::min<size_t>(8, len - i));
  }
  return out;
}

// Positional I/O with a buffer of this program: mapped into the calling
// task's process for the call, as user memory must be.
inline ssize_t upread(int fd, void *buf, size_t len, uint64_t off) {
  u_map(buf, len);
  ssize_t n = u_pread(fd, buf, len, off);
  int err = u_errno();
  u_unmap(buf);
  errno = err;
  return n;
}
inline ssize_t upwrite(int fd, const void *buf, size_t len, uint64_t off) {
  u_map(buf, len);
  ssize_t n = u_pwrite(fd, buf, len, off);
  int err = u_errno();
  u_unmap(buf);
  errno = err;
  return n;
}

// Bios the snapshot path sends to the origin can be parked here: while
// installed, the saved request function of the origin disk keeps every bio
// whose end function is `Held` until the test lets it go; all other bios pass
// at once. A request path that looked the function up while it was installed
// may still call it afterwards, so `real` stays set once uninstalled.
template <bio_end_io_t *Held>
struct origin_bio_parking {
  static inline std::mutex mu;
  static inline std::vector<std::pair<struct request_queue *, struct bio *>> parked;
  static inline std::atomic<bool> on{false};
  static inline make_request_fn *real = nullptr;

  static void mrf(struct request_queue *q, struct bio *bio) {
    if (on && bio->bi_end_io == Held) {
      std::lock_guard<std::mutex> g(mu);
      parked.push_back({q, bio});
      return;
    }
    real(q, bio);
  }
  static void install(struct cow_session *cs) {
    unsigned long flags;
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    real = cs->smrf->mrf;
    cs->smrf->mrf = mrf;
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    on = true;
  }
  // Puts the real function back and lets the parked bios go.
  static void uninstall(struct cow_session *cs) {
    if (!on) return;
    on = false;
    unsigned long flags;
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    cs->smrf->mrf = real;
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    release();
  }
  static size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return parked.size();
  }
  static std::vector<std::pair<struct request_queue *, struct bio *>> peek() {
    std::lock_guard<std::mutex> g(mu);
    return parked;
  }
  static void release() {
    std::vector<std::pair<struct request_queue *, struct bio *>> go;
    {
      std::lock_guard<std::mutex> g(mu);
      go.swap(parked);
    }
    for (auto &p : go) real(p.first, p.second);
  }
};

// Replica reads on their way to the origin; chunk-copy reads and origin
// writes pass.
using origin_parking = origin_bio_parking<vrt_bio_endIO>;

class AgentTest : public SessionTest {
 protected:
  struct lent_thread {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<long> result{-100};
    std::atomic<pid_t> tid{0};
    std::atomic<struct task_struct *> task{nullptr};
    std::string path;
    int fd = -1;
  };

  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    for (uint64_t off = 0; off < kSda1Sects * 512; off += kChunk) {
      std::vector<uint8_t> p = pattern(off, kChunk, 0);
      ASSERT_EQ(host_disk_write_raw(disk_, kSda1Start + off / 512, p.data(), p.size()), 0);
    }
    ASSERT_NE(mount_fs(kSda1), nullptr);
    char tmpl[] = "/tmp/kov_agent_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    proc_ = u_process_create("qel-agent");
    u_task_enter(proc_, "qel_ctl");
    entered_ = true;
    ctl_ = u_open("/dev/kovdriver", O_RDWR);
    ASSERT_GE(ctl_, 0);
    ssr_ = (struct snap_shot_request *)u_alloc(sizeof(*ssr_));
  }

  void TearDown() override {
    if (started_) stop();
    for (auto &t : threads_)
      if (t->thread.joinable()) t->thread.join();
    if (replica_fd_ >= 0) u_close(replica_fd_);
    if (ctl_ >= 0) u_close(ctl_);
    if (entered_) u_task_leave();
    if (proc_) u_process_destroy(proc_);
    if (other_) u_process_destroy(other_);
    host_set_time_scale(1.0);
    if (!dir_.empty()) {
      u_statfs_override(dir_.c_str(), -1);
      std::filesystem::remove_all(dir_);
    }
    SessionTest::TearDown();
  }

  // Starts the session on sda1 with the start command.
  void start(unsigned long long bfree = 0) {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->major = 8;
    ssr_->minor = 1;
    ssr_->mode = KOV_MODE_USER_SPACE_FILE;
    ssr_->bfree = bfree;
    snprintf(ssr_->device_name, sizeof(ssr_->device_name), "sda1");
    snprintf(ssr_->device_path, sizeof(ssr_->device_path), "/dev/sda1");
    snprintf(ssr_->backing_file, sizeof(ssr_->backing_file), "%s/snap", dir_.c_str());
    ASSERT_EQ(u_ioctl(ctl_, KOV_IOC_START, (unsigned long)ssr_), 0);
    ASSERT_EQ(ssr_->id, kSessionId);
    started_ = true;
    down(&workLock);
    cs_ = get_cow_session_by_id(kSessionId);
    up(&workLock);
    ASSERT_NE(cs_, nullptr);
  }

  // Stops it with the stop command and waits for every lent thread.
  void stop() {
    origin_parking::uninstall(cs_);
    if (replica_fd_ >= 0) u_close(replica_fd_);
    replica_fd_ = -1;
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = kSessionId;
    EXPECT_EQ(u_ioctl(ctl_, KOV_IOC_STOP, (unsigned long)ssr_), 0);
    started_ = false;
    cs_ = nullptr;
    for (auto &t : threads_)
      if (t->thread.joinable()) t->thread.join();
  }

  // Lends one thread: the run command on a thread of the agent process.
  // `fd` < -1 lends a fresh backing file, anything else is used as given.
  lent_thread *lend(int buffer_size = (int)kChunk, int fd = -2, int session_id = kSessionId) {
    auto t = std::make_unique<lent_thread>();
    int n = (int)threads_.size();
    if (fd < -1) {
      t->path = dir_ + "/io_" + std::to_string(n);
      fd = u_open(t->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      EXPECT_GE(fd, 0);
    }
    t->fd = fd;
    void *buf = u_alloc((size_t)std::max(buffer_size, 1));
    auto *ti = (struct z9_thread_info *)u_alloc(sizeof(struct z9_thread_info));
    ti->id = n;
    ti->session_id = session_id;
    ti->file_fd = fd;
    ti->buffer_size = buffer_size;
    ti->user_addr = (unsigned long)buf;
    lent_thread *raw = t.get();
    int ctl = ctl_;
    host_process *proc = proc_;
    raw->thread = std::thread([raw, ctl, proc, ti] {
      u_task_enter(proc, "qel_io");
      raw->tid = u_gettid();
      raw->task = u_current_task();
      raw->result = u_ioctl(ctl, KOV_IOC_RUN_IO_THREAD, (unsigned long)ti);
      raw->done = true;
      u_task_leave();
    });
    threads_.push_back(std::move(t));
    return raw;
  }

  // Lends `n` threads and confirms each start with the thread-wait command.
  void lend_started(int n, int buffer_size = (int)kChunk) {
    for (int i = 0; i < n; i++) {
      lend(buffer_size);
      ASSERT_EQ(thread_wait(), 0);
    }
  }

  long thread_wait(int id = kSessionId) {
    memset(ssr_, 0, sizeof(*ssr_));
    ssr_->id = id;
    return u_ioctl(ctl_, KOV_IOC_THREAD_WAIT, (unsigned long)ssr_);
  }

  struct io_thread *queue(int i) {
    return cs_->thread_info->io_threads[i];
  }

  // Origin writes through the block layer, so through the take-over.
  void write_origin(uint64_t off, size_t len, uint32_t gen) {
    std::vector<uint8_t> p = pattern(off, len, gen);
    int fd = u_open_blkdev(kSda1, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(upwrite(fd, p.data(), p.size(), off), (ssize_t)len);
    u_close(fd);
  }
  std::vector<uint8_t> read_origin_raw(uint64_t off, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_EQ(host_disk_read_raw(disk_, kSda1Start + off / 512, out.data(), len), 0);
    return out;
  }

  int replica() {
    if (replica_fd_ < 0) replica_fd_ = u_open("/dev/kov1", O_RDWR);
    EXPECT_GE(replica_fd_, 0);
    return replica_fd_;
  }
  // A replica read by the agent; empty when it failed.
  std::vector<uint8_t> read_replica(uint64_t off, size_t len) {
    std::vector<uint8_t> out(len);
    if (upread(replica(), out.data(), len, off) != (ssize_t)len) return {};
    return out;
  }

  // The backing file of lent thread `t` as it is on the machine's disk.
  std::vector<uint8_t> read_backing(int t, uint64_t off, size_t len) {
    std::vector<uint8_t> out(len);
    int fd = ::open(threads_[t]->path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, out.data(), len, (off_t)off), (ssize_t)len);
    ::close(fd);
    return out;
  }
  uint64_t backing_size(int t) { return std::filesystem::file_size(threads_[t]->path); }

  struct cow_chunk chunk_of(sector_t chunk) {
    struct cow_chunk copy = {};
    unsigned long flags;
    spin_lock_irqsave(&cs_->chunk_lock, flags);
    struct cow_chunk *cc = get_cow_chunk(&cs_->chunk_table, chunk);
    if (cc) copy = *cc;
    spin_unlock_irqrestore(&cs_->chunk_lock, flags);
    if (!cc) copy.thread = -2;
    return copy;
  }

  std::string error_text() { return cs_->errorMsg ? std::string(cs_->errorMsg) : std::string(); }

  // Whether `chunk` has an in-flight record (a copy of it is being made).
  bool in_flight(sector_t chunk) {
    struct if_chunk *ic = get_and_inc_if(cs_, chunk);
    if (ic) put_and_dec_if(cs_, ic);
    return ic != nullptr;
  }

  // A replica request on a thread of its own.
  struct pending_read {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<ssize_t> result{-100};
    std::atomic<int> err{0};
    std::vector<uint8_t> data;
  };
  // A replica read through the block layer by the agent (`agent`), or by
  // another process, which opens and closes the replica itself.
  std::unique_ptr<pending_read> read_replica_async(uint64_t off, size_t len, bool agent = true) {
    auto r = std::make_unique<pending_read>();
    r->data.resize(len);
    pending_read *raw = r.get();
    int fd = agent ? replica() : -1;
    host_process *proc = agent ? proc_ : other_process();
    raw->thread = std::thread([raw, fd, proc, off, len, agent] {
      u_task_enter(proc, agent ? "qel_reader" : "dd");
      int rfd = agent ? fd : u_open("/dev/kov1", O_RDONLY);
      raw->result = upread(rfd, raw->data.data(), len, off);
      raw->err = errno;
      if (!agent) u_close(rfd);
      raw->done = true;
      u_task_leave();
    });
    return r;
  }

  // A host process that is not the agent's ("dd"), made once.
  host_process *other_process() {
    if (!other_) other_ = u_process_create("dd");
    return other_;
  }
  // Runs `fn` on a thread of another host process (not the agent's).
  void as_other(const std::function<void()> &fn) {
    host_process *p = other_process();
    std::thread t([&fn, p] {
      u_task_enter(p, "dd");
      fn();
      u_task_leave();
    });
    t.join();
  }

  std::string dir_;
  host_process *proc_ = nullptr;
  host_process *other_ = nullptr;
  bool entered_ = false;
  bool started_ = false;
  int ctl_ = -1;
  int replica_fd_ = -1;
  struct snap_shot_request *ssr_ = nullptr;
  struct cow_session *cs_ = nullptr;
  std::vector<std::unique_ptr<lent_thread>> threads_;
};
