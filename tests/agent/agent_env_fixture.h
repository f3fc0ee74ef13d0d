// A machine to back up: the driver loaded, the disk "sdb" (8,16) with an MBR
// and two partitions, sdb1 (16 MiB) filled with generation-0 pattern blocks
// and mounted, an agent open, a scratch folder for backing files and images.
// The driver's long waits run at 1/100 of real time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/env.h"
#include "host/fs_standin.h"
#include "host/timekeeping.h"
#include "host/user.h"

inline constexpr uint64_t kPartBytes = 16ull << 20;

class AgentEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(u_insmod("kov"), 0);
    host_set_time_scale(0.01);
    kov_env_disk_params p;
    p.partition_bytes = {kPartBytes, 8ull << 20};
    disk_ = kov_env_make_disk(p);
    std::vector<uint8_t> init(kPartBytes);
    for (uint64_t off = 0; off < kPartBytes; off += 1 << 20) {
      std::vector<uint8_t> blk = kov_env_pattern(off, 1 << 20, 0);
      kov_env_write_part(disk_, 1, off, blk.data(), blk.size());
      std::copy(blk.begin(), blk.end(), init.begin() + (ptrdiff_t)off);
    }
    initial_ = std::move(init);
    char tmpl[] = "/tmp/kov_agent_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    agent_ = kov_agent_open();
  }

  void TearDown() override {
    writers_.reset();
    kov_agent_close(agent_);
    kov_env_umount(fs_);
    // The driver goes before the disk: change tracking keeps its take-over
    // of the disk installed until the unload gives it back.
    if (u_module_loaded("kov")) {
      EXPECT_EQ(u_rmmod("kov"), 0);
    }
    kov_env_destroy_disk(disk_);
    host_set_time_scale(1.0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Mounts sdb1; a cache limit of 0 writes every accepted write through.
  void mount(size_t cache_limit = 8u << 20) { fs_ = kov_env_mount(disk_, 1, cache_limit); }

  void start_writers(int threads, double rate, uint64_t seed = 1) {
    writers_ = std::make_unique<kov_env_writers>(fs_, kPartBytes, threads, rate, seed);
  }

  // Waits (real time, at most 10 s) until the writers made `n` writes.
  bool wait_writes(uint64_t n) {
    for (int i = 0; i < 10000 && writers_->writes() < n; i++) usleep(1000);
    return writers_->writes() >= n;
  }

  kov_backup_options options(const std::string &image, int threads = 4) {
    kov_backup_options o;
    o.major = disk_.major;
    o.minor = disk_.minor(1);
    o.device_path = disk_.path(1);
    o.backing_folder = dir_;
    o.backing_dev = "tmpfs";
    o.image_path = dir_ + "/" + image;
    o.threads = threads;
    o.message = [this](const std::string &m) { messages_.push_back(m); };
    return o;
  }

  static std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Compares an image with the expected contents, naming the first wrong
  // 8-byte word by what it holds and what it should hold.
  static testing::AssertionResult same_image(const std::vector<uint8_t> &got,
                                             const std::vector<uint8_t> &want) {
    if (got.size() != want.size())
      return testing::AssertionFailure() << "image has " << got.size() << " bytes, want " << want.size();
    for (size_t i = 0; i + 8 <= got.size(); i += 8) {
      uint64_t g, w;
      memcpy(&g, &got[i], 8);
      memcpy(&w, &want[i], 8);
      if (g == w) continue;
      uint64_t go, gg, wo, wg;
      kov_env_decode(g, &go, &gg);
      kov_env_decode(w, &wo, &wg);
      return testing::AssertionFailure() << "byte " << i << ": holds offset " << go << " gen " << gg
                                         << ", want offset " << wo << " gen " << wg;
    }
    return testing::AssertionSuccess();
  }

  // Files left in the scratch folder besides the images.
  std::vector<std::string> leftover_backing_files() {
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind("kov_backing", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  kov_env_disk disk_;
  fs_standin *fs_ = nullptr;
  kov_agent *agent_ = nullptr;
  std::string dir_;
  std::vector<uint8_t> initial_;
  std::unique_ptr<kov_env_writers> writers_;
  std::vector<std::string> messages_;
};
