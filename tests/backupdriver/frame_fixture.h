// Loads the driver for one test and reads the kernel log it produced.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/faults.h"
#include "host/klog.h"
#include "host/user.h"

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_ = klog_mark();
    if (load_in_setup_) {
      ASSERT_EQ(u_insmod("kov"), 0);
    }
  }

  void TearDown() override {
    fault_clear_all();
    if (u_module_loaded("kov")) {
      EXPECT_EQ(u_rmmod("kov"), 0);
    }
  }

  // Lines logged since the test started (or since the last since_now()).
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const klog_line &l : klog_since(mark_)) out.push_back(l.text);
    return out;
  }
  size_t count(const std::string &text) const {
    size_t n = 0;
    for (const std::string &l : log()) n += l == text;
    return n;
  }
  size_t count_prefix(const std::string &prefix) const {
    size_t n = 0;
    for (const std::string &l : log()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  void since_now() { mark_ = klog_mark(); }

  // Waits (real time) until `text` has been logged `n` times.
  bool wait_for_line(const std::string &text, size_t n = 1, int timeout_ms = 5000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count(text) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool load_in_setup_ = true;
  size_t mark_ = 0;
};

// A started change-tracking session of a device; freed by the unload.
inline struct ct_session *make_started_cts(dev_t dev, int major, int first_minor, sector_t start,
                                           sector_t nr) {
  struct ct_session *cts = alloc_cts_session();
  cts->dev = dev;
  cts->major = major;
  cts->first_minor = first_minor;
  cts->start_sect = start;
  cts->nr_sects = nr;
  start_cts(cts);
  return cts;
}

inline size_t queued_records() {
  size_t n = 0;
  struct list_head *p;
  list_for_each(p, &record_list) n++;
  return n;
}
