// The daemon's side in one process, for the tests of its requests: the
// machine of AgentEnvTest (the driver loaded, a memory disk "sdb" with two
// partitions, sdb1 filled) served as "data" (sdb), "data1" (sdb1, the
// file-system stand-in mounted) and "data2" (sdb2, not mounted), and the
// request handler's catalog pointing at them. The daemon's own control
// device is the only one open, as in the daemon.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env_fixture.h"
#include "serve/requests.h"
#include "serve/snapshots.h"

class ServeFixture : public AgentEnvTest {
 protected:
  void SetUp() override {
    AgentEnvTest::SetUp();
    if (HasFatalFailure()) return;
    kov_agent_close(agent_);
    agent_ = nullptr;
    mount(0);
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
    AgentEnvTest::TearDown();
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

  std::string backing_;
  std::vector<int> released_;  // replicas the daemon was asked to let go of
};
