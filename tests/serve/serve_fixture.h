// The daemon's side in one process, for the tests of its requests: the
// driver loaded, a memory disk "sdb" with two partitions served as "data"
// (sdb), "data1" (sdb1, the file-system stand-in mounted) and "data2"
// (sdb2, not mounted), and the request handler's catalog pointing at them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/env.h"
#include "host/fs_standin.h"
#include "host/timekeeping.h"
#include "host/user.h"
#include "serve/requests.h"
#include "serve/snapshots.h"

inline constexpr uint64_t kPart1 = 16ull << 20;

class ServeFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(u_insmod("kov"), 0);
    host_set_time_scale(0.01);
    kov_env_disk_params p;
    p.partition_bytes = {kPart1, 8ull << 20};
    disk_ = kov_env_make_disk(p);
    initial_.resize(kPart1);
    for (uint64_t off = 0; off < kPart1; off += 1 << 20) {
      std::vector<uint8_t> blk = kov_env_pattern(off, 1 << 20, 0);
      kov_env_write_part(disk_, 1, off, blk.data(), blk.size());
      std::copy(blk.begin(), blk.end(), initial_.begin() + (ptrdiff_t)off);
    }
    fs_ = kov_env_mount(disk_, 1, 0);
    char tmpl[] = "/tmp/kov_serve_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    backing_ = dir_ + "/backing";
    serve_catalog c;
    c.dir = dir_;
    c.backing_dir = backing_;
    c.devices = [this] {
      std::vector<serve_device> v;
      for (int part = 0; part <= 2; part++) v.push_back(device(part));
      return v;
    };
    c.find = [this](const std::string &name, serve_device *out) {
      for (int part = 0; part <= 2; part++) {
        if (device(part).name != name) continue;
        *out = device(part);
        return true;
      }
      return false;
    };
    c.hooks.release_replica = [this](int id) { released_.push_back(id); };
    serve_requests_setup(c);
    reopen();
  }

  // Opens the daemon's control device as the daemon's start does (again
  // after a serve_snapshots_stop_all).
  void reopen() {
    serve_snapshot_hooks hooks;
    hooks.release_replica = [this](int id) { released_.push_back(id); };
    std::filesystem::create_directories(backing_);
    std::string error;
    ASSERT_EQ(serve_snapshots_open(dir_, backing_, hooks, &error), 0) << error;
  }

  void TearDown() override {
    serve_snapshots_stop_all();
    kov_env_umount(fs_);
    if (u_module_loaded("kov")) {
      EXPECT_EQ(u_rmmod("kov"), 0);
    }
    kov_env_destroy_disk(disk_);
    host_set_time_scale(1.0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  serve_device device(int part) const {
    serve_device d;
    d.name = part ? "data" + std::to_string(part) : "data";
    d.host_name = disk_.name + (part ? std::to_string(part) : "");
    d.major = disk_.major;
    d.minor = disk_.minor(part);
    return d;
  }

  nlohmann::json ask(const nlohmann::json &req) { return ask_text(req.dump()); }
  nlohmann::json ask_text(const std::string &text) {
    control_peer peer{getpid(), getuid(), getgid()};
    std::string reply = serve_handle_request(text, peer);
    nlohmann::json j = nlohmann::json::parse(reply);  // a reply is always JSON
    EXPECT_TRUE(j.contains("instance")) << reply;
    return j;
  }

  std::vector<std::string> backing_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(backing_, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The replica's bytes, read through the host's block layer.
  std::vector<uint8_t> read_replica(int id, size_t len) {
    std::vector<uint8_t> out(len);
    std::thread t([&] {
      host_process *p = u_process_create("qel-reader");
      u_task_enter(p, "qel-reader");
      int fd = u_open(("/dev/kov" + std::to_string(id)).c_str(), O_RDONLY);
      void *buf = u_alloc(len);
      ssize_t n = fd >= 0 ? u_pread(fd, buf, len, 0) : -1;
      if (n == (ssize_t)len)
        memcpy(out.data(), buf, len);
      else
        out.clear();
      u_free(buf);
      if (fd >= 0) u_close(fd);
      u_task_leave();
      u_process_destroy(p);
    });
    t.join();
    return out;
  }

  void write_origin(uint64_t off, uint64_t gen) {
    std::vector<uint8_t> blk = kov_env_pattern(off, 4096, gen);
    ASSERT_EQ(fs_write(fs_, off, blk.data(), blk.size()), 4096);
  }

  kov_env_disk disk_;
  fs_standin *fs_ = nullptr;
  std::string dir_, backing_;
  std::vector<uint8_t> initial_;
  std::vector<int> released_;  // replicas the daemon was asked to let go of
};
