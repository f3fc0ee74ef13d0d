// Replicas of partition 1 of a memory disk, and openers that are tasks of
// host processes, so that their process ids and command names are those of
// real openers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/session.h"
#include "host/disk.h"
#include "host/kernel.h"
#include "host/klog.h"
#include "host/user.h"

// A task on a thread of its own that runs what it is given, one job at a
// time; its pid stays the same for all jobs. It is either the one task of a
// process of its own, destroyed with it, or one more task of a process the
// caller owns.
class Actor {
 public:
  explicit Actor(const char *comm) : Actor(u_process_create(comm), comm, true) {}
  Actor(host_process *proc, const char *comm) : Actor(proc, comm, false) {}
  ~Actor() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (owns_proc_) u_process_destroy(proc_);
  }
  Actor(const Actor &) = delete;
  Actor &operator=(const Actor &) = delete;

  void run(std::function<void()> fn) {
    std::unique_lock<std::mutex> g(lock_);
    job_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(g, [this] { return !job_; });
  }
  int open(const char *path) {
    int fd = -1;
    run([&] { fd = u_open(path, O_RDONLY); });
    return fd;
  }
  int close(int fd) {
    int r = -1;
    run([&] { r = u_close(fd); });
    return r;
  }
  void rename(const char *comm) {
    run([&] { u_set_comm(comm); });
  }
  pid_t pid() {
    pid_t p = 0;
    run([&] { p = u_gettid(); });
    return p;
  }
  pid_t process_id() const { return u_process_pid(proc_); }
  // The name the task started with.
  const std::string &comm() const { return comm_; }

 private:
  Actor(host_process *proc, const char *comm, bool owns_proc)
      : comm_(comm), proc_(proc), owns_proc_(owns_proc), thread_([this] { loop(); }) {}

  void loop() {
    u_task_enter(proc_, comm_.c_str());
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || job_; });
      if (!job_) break;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
    g.unlock();
    u_task_leave();
  }

  std::string comm_;
  host_process *proc_;
  bool owns_proc_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

// Fills what a request reads with zeros.
inline void zero_segments(struct bio *bio) {
  struct bio_vec *bv;
  int i;
  bio_for_each_segment(bv, bio, i) memset((char *)page_address(bv->bv_page) + bv->bv_offset, 0, bv->bv_len);
}

// Completes every request with zeros.
inline void zero_request(struct request_queue *, struct bio *bio) {
  zero_segments(bio);
  bio_endio(bio, 0);
}

// The driver loaded (if it was not), a 16 MiB memory disk with partition 1
// at 2048+8192 sectors, and a session record with that partition for
// clone() to make replicas of. Each derived fixture names its own disk and
// major, so that their logs tell them apart, and the request function its
// replicas get.
class ReplicaFixture : public testing::Test {
 protected:
  static constexpr sector_t kPartStart = 2048;
  static constexpr sector_t kPartSects = 8192;

  ReplicaFixture(const char *disk_name, int origin_major, make_request_fn *request)
      : disk_name_(disk_name), origin_major_(origin_major), request_(request) {}

  void SetUp() override {
    if (!u_module_loaded("kov")) {
      ASSERT_EQ(u_insmod("kov"), 0);
      loaded_module_ = true;
    }
    host_disk_params p;
    p.name = disk_name_;
    p.major = origin_major_;
    p.minors = 4;
    p.size_bytes = 16ull << 20;
    p.partitions = {{kPartStart, kPartSects}};
    origin_ = host_disk_create(p);
    ASSERT_NE(origin_, nullptr);
    dev_ = host_disk_devt(origin_, 1);
    cs_ = (struct cow_session *)kzalloc(sizeof(*cs_), GFP_KERNEL);
    ASSERT_NE(cs_, nullptr);
    cs_->part.start_sect = kPartStart;
    cs_->part.nr_sects = kPartSects;
    ASSERT_EQ(atomic_read(&clone_count), 0);
    mark_ = klog_mark();
  }

  void TearDown() override {
    for (int slot = 1; slot < CLONE_SLOTS; slot++)
      if (get_blkdev_replica(slot)) blkdev_unclone(slot);
    // Whatever a failed test left listed.
    free_device_users();
    kfree(cs_);
    if (origin_) host_disk_destroy(origin_);
    if (loaded_module_) {
      EXPECT_EQ(u_rmmod("kov"), 0);
    }
  }

  int clone() { return blkdev_clone(dev_, cs_, request_); }

  std::vector<klog_line> log_since_mark() { return klog_since(mark_); }

  const char *disk_name_;
  int origin_major_;
  make_request_fn *request_;
  bool loaded_module_ = false;
  host_disk *origin_ = nullptr;
  dev_t dev_ = 0;
  struct cow_session *cs_ = nullptr;
  size_t mark_ = 0;
};
