// The daemon's requests and its own snapshots, in one process: the driver
// loaded, a memory disk "sdb" with two partitions served as "data" (sdb),
// "data1" (sdb1, the file-system stand-in mounted) and "data2" (sdb2, not
// mounted).
#include "agent/agent_internal.h"
#include "serve_fixture.h"

using nlohmann::json;

namespace {

using ServeRequestsTest = ServeFixture;

// A snapshot taken by request lives in the daemon: its replica shows the
// device at the start while the origin changes, it is listed with its
// details, and its stop removes every backing file.
TEST_F(ServeRequestsTest, SnapshotStartListStatusStop) {
  json r = ask({{"op", "snapshot.start"}, {"disk", "data1"}, {"threads", 2}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  int id = r["snapshot"]["id"];
  ASSERT_GT(id, 0);
  EXPECT_EQ(r["snapshot"]["replica_file"], dir_ + "/dev/kov" + std::to_string(id));
  EXPECT_EQ(r["snapshot"]["device_bytes"], kPartBytes);
  EXPECT_EQ(r["snapshot"]["threads"], 2);
  std::string base = "kov_backing." + std::to_string(id);
  EXPECT_EQ(backing_files(), (std::vector<std::string>{base, base + ".t0", base + ".t1"}));

  // Writes after the start go to the origin; the replica keeps the old data.
  for (uint64_t off = 0; off < kPartBytes; off += 1 << 20) write_origin(off, 7);
  ASSERT_EQ(fs_sync(fs_), 0);
  std::vector<uint8_t> rep = read_replica(id, kPartBytes);
  ASSERT_EQ(rep.size(), kPartBytes);
  EXPECT_TRUE(rep == initial_) << "the replica is not the device as it was at the start";

  json l = ask({{"op", "snapshot.list"}});
  ASSERT_TRUE(l["ok"].get<bool>()) << l.dump();
  ASSERT_EQ(l["snapshots"].size(), 1u);
  const json &s = l["snapshots"][0];
  EXPECT_EQ(s["id"], id);
  EXPECT_TRUE(s["daemon"].get<bool>());
  EXPECT_EQ(s["disk"], "data1");
  EXPECT_EQ(s["host_device"], "/dev/sdb1");
  EXPECT_EQ(s["error"], "");
  EXPECT_GE(s["chunks_preserved"].get<uint64_t>(), 16u);  // one chunk per 1 MiB written

  json st = ask({{"op", "snapshot.status"}, {"id", id}});
  ASSERT_TRUE(st["ok"].get<bool>()) << st.dump();
  EXPECT_EQ(st["snapshot"]["disk"], "data1");

  json stop = ask({{"op", "snapshot.stop"}, {"id", id}});
  ASSERT_TRUE(stop["ok"].get<bool>()) << stop.dump();
  EXPECT_EQ(released_, std::vector<int>{id});
  EXPECT_GT(stop["snapshot"]["backing_bytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(backing_files().empty());
  EXPECT_EQ(ask({{"op", "snapshot.list"}})["snapshots"].size(), 0u);
  EXPECT_EQ(ask({{"op", "snapshot.status"}, {"id", id}})["error"], "no_session");
}

// A replica that another program has open (mounted, say) keeps the driver
// from stopping its snapshot: the stop is refused and the snapshot stays
// whole, backing files and all, until the replica is let go.
TEST_F(ServeRequestsTest, StopRefusedWhileReplicaInUse) {
  json r = ask({{"op", "snapshot.start"}, {"disk", "data1"}, {"threads", 1}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  int id = r["snapshot"]["id"];
  host_process *p = u_process_create("mounter");
  int fd = -1;
  std::thread([&] {
    u_task_enter(p, "mounter");
    fd = u_open(("/dev/kov" + std::to_string(id)).c_str(), O_RDONLY);
    u_task_leave();
  }).join();
  ASSERT_GE(fd, 0);
  size_t files = backing_files().size();
  json busy = ask({{"op", "snapshot.stop"}, {"id", id}});
  EXPECT_EQ(busy["error"], "busy") << busy.dump();
  EXPECT_NE(busy["message"].get<std::string>().find("could not be stopped"), std::string::npos)
      << busy.dump();
  json st = ask({{"op", "snapshot.status"}, {"id", id}});
  EXPECT_TRUE(st["snapshot"]["daemon"].get<bool>()) << st.dump();
  EXPECT_EQ(st["snapshot"]["error"], "") << st.dump();
  EXPECT_EQ(backing_files().size(), files);
  // The snapshot still works: origin writes are preserved for it.
  write_origin(0, 9);
  ASSERT_EQ(fs_sync(fs_), 0);
  EXPECT_TRUE(read_replica(id, kPartBytes) == initial_);

  std::thread([&] {
    u_task_enter(p, "mounter");
    u_close(fd);
    u_task_leave();
  }).join();
  u_process_destroy(p);
  json stop = ask({{"op", "snapshot.stop"}, {"id", id}});
  EXPECT_TRUE(stop["ok"].get<bool>()) << stop.dump();
  EXPECT_TRUE(backing_files().empty());
}

TEST_F(ServeRequestsTest, DiskInfo) {
  json r = ask({{"op", "disk.info"}, {"disk", "data1"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["disk"]["host_path"], "/dev/sdb1");
  EXPECT_EQ(r["disk"]["major"], 8);
  EXPECT_EQ(r["disk"]["minor"], 17);
  EXPECT_EQ(r["disk"]["bytes"], kPartBytes);
  EXPECT_TRUE(r["disk"]["mounted"].get<bool>());
  json r2 = ask({{"op", "disk.info"}, {"disk", "data2"}});
  EXPECT_FALSE(r2["disk"]["mounted"].get<bool>());
  EXPECT_EQ(r2["disk"]["bytes"], 8ull << 20);
  EXPECT_EQ(r["instance"], r2["instance"]);
  json all = ask({{"op", "disk.list"}});
  ASSERT_EQ(all["disks"].size(), 3u);
  EXPECT_EQ(all["disks"][0]["name"], "data");
  EXPECT_EQ(all["disks"][0]["bytes"], 64ull << 20);
}

// Every refusal is an error reply with its code and a message that names
// the thing at fault; nothing is left behind.
TEST_F(ServeRequestsTest, Refusals) {
  std::filesystem::create_directories(dir_ + "/dev/sub");
  struct {
    std::string request;
    std::string code;
    std::string in_message;
  } cases[] = {
      {R"({"op": "snapshot.start", "disk": "nosuch"})", "no_disk",
       "no disk 'nosuch' (it serves: data, data1, data2)"},
      {R"({"op": "snapshot.start", "disk": "data2"})", "not_mounted",
       "data2 (/dev/sdb2) has no mounted file system"},
      {R"({"op": "disk.info", "disk": "sdb1"})", "no_disk", "no disk 'sdb1'"},
      {R"({"op": "snapshot.stop", "id": 7})", "no_session", "no snapshot 7"},
      {R"({"op": "snapshot.status", "id": 7})", "no_session", "no snapshot 7"},
      {R"({"op": "snapshot.stop", "id": "7"})", "bad_request", "\"id\" must be an integer"},
      {R"({"op": "snapshot.stop", "id": -1})", "bad_request", "\"id\" must be 1 to"},
      {R"({"op": "snapshot.stop"})", "bad_request", "no \"id\""},
      {R"({"op": "snapshot.start", "disk": "data1", "threads": 0})", "bad_request",
       "\"threads\" must be 1 to 64"},
      {R"({"op": "snapshot.start", "disk": "data1", "threads": 65})", "bad_request",
       "\"threads\" must be 1 to 64"},
      {R"({"op": "snapshot.start", "disk": "data1", "backing_dir": "rel/dir"})", "bad_request",
       "not an absolute path"},
      {R"({"op": "snapshot.start", "disk": "data1", "backing_dir": "/nonexistent/kov"})", "bad_backing_dir",
       "No such file"},
      {R"({"op": "snapshot.start", "disk": 5})", "bad_request", "\"disk\" must be a string"},
      {R"({"op": "snapshot.nothing"})", "bad_request", "unknown request 'snapshot.nothing'"},
      {R"({"disk": "data1"})", "bad_request", "no \"op\""},
      {R"([1, 2])", "bad_request", "a JSON object"},
      {R"({"op": "snapshot.start", "disk": "da)", "bad_request", "not a valid request"},
      {"", "bad_request", "not a valid request"},
      {R"({"op": "tracking.release"})", "no_lease", "holds no lease"},
  };
  for (const auto &c : cases) {
    json r = ask_text(c.request);
    EXPECT_FALSE(r["ok"].get<bool>()) << c.request;
    EXPECT_EQ(r["error"], c.code) << c.request << " -> " << r.dump();
    EXPECT_NE(r["message"].get<std::string>().find(c.in_message), std::string::npos)
        << c.request << " -> " << r["message"];
  }
  // A backing folder among the daemon's device files would be written
  // through the snapshot it backs.
  json r = ask({{"op", "snapshot.start"}, {"disk", "data1"}, {"backing_dir", dir_ + "/dev/sub"}});
  EXPECT_EQ(r["error"], "bad_backing_dir") << r.dump();
  EXPECT_EQ(ask({{"op", "snapshot.list"}})["snapshots"].size(), 0u);
  EXPECT_TRUE(backing_files().empty());
}

// The session of a backup that runs beside the daemon is listed under its
// disk, but only that backup may stop it.
TEST_F(ServeRequestsTest, OtherAgentsSessionListedNotStopped) {
  kov_agent *a = kov_agent_open();
  kov_backup_options o = options("image", 1);
  o.track_changes = false;
  json listed, stopped;
  o.snapshot_taken = [&](int id) {
    listed = ask({{"op", "snapshot.status"}, {"id", id}});
    stopped = ask({{"op", "snapshot.stop"}, {"id", id}});
  };
  kov_backup_result res = kov_full_backup(a, o);
  kov_agent_close(a);
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
  EXPECT_EQ(listed["snapshot"]["id"], res.session_id);
  EXPECT_FALSE(listed["snapshot"]["daemon"].get<bool>());
  EXPECT_EQ(listed["snapshot"]["disk"], "data1");
  EXPECT_EQ(listed["snapshot"]["host_device"], "/dev/sdb1");
  EXPECT_EQ(stopped["error"], "not_daemon") << stopped.dump();
}

// At exit every daemon snapshot is stopped and its files removed; later
// starts are refused.
TEST_F(ServeRequestsTest, StopAllEndsEverySnapshot) {
  for (const char *d : {"data1", "data1"}) {
    json r = ask({{"op", "snapshot.start"}, {"disk", d}, {"threads", 1}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  EXPECT_EQ(ask({{"op", "snapshot.list"}})["snapshots"].size(), 2u);
  EXPECT_EQ(backing_files().size(), 4u);
  serve_snapshots_stop_all();
  EXPECT_TRUE(backing_files().empty());
  EXPECT_FALSE(serve_snapshots_is_open());
  // A request that comes in while the daemon goes down opens nothing again.
  json late = ask({{"op", "snapshot.start"}, {"disk", "data1"}});
  EXPECT_EQ(late["error"], "closing") << late.dump();
  EXPECT_FALSE(serve_snapshots_is_open());
  // The driver has no session left.
  kov_agent *a = kov_agent_open();
  EXPECT_EQ(kov_agent_session_count(a), 0);
  kov_agent_close(a);
}

// A daemon snapshot neither takes change records off the queue nor clears
// a device's lost-tracking mark: an incremental backup made after one still
// sees every write, and still sees a loss that happened before it.
class ServeTrackingTest : public ServeFixture, public testing::WithParamInterface<bool> {};

TEST_P(ServeTrackingTest, DaemonSnapshotLeavesChangeTrackingAlone) {
  const bool lose_tracking = GetParam();
  kov_agent *a = kov_agent_open();
  kov_backup_options o = options("full", 2);
  kov_chain chain;
  kov_full_backup(a, o, &chain);
  ASSERT_TRUE(chain.valid);

  write_origin(4096 * 3, 11);
  ASSERT_EQ(fs_sync(fs_), 0);
  if (lose_tracking)
    kov_agent_impl::run_as_agent(a, [&] { kov_agent_impl::control(a, KOV_IOC_ERROR_CTS, nullptr); });
  write_origin(4096 * 500, 13);  // not recorded when tracking is lost
  ASSERT_EQ(fs_sync(fs_), 0);
  json r = ask({{"op", "snapshot.start"}, {"disk", "data1"}, {"threads", 1}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  write_origin(4096 * 900, 12);  // during the daemon's snapshot
  ASSERT_EQ(fs_sync(fs_), 0);
  ASSERT_TRUE(ask({{"op", "snapshot.stop"}, {"id", r["snapshot"]["id"]}})["ok"].get<bool>());

  o.image_path = dir_ + "/incr";
  kov_backup_result res = kov_incremental_backup(a, o, chain);
  kov_agent_close(a);
  if (lose_tracking) {
    EXPECT_FALSE(res.incremental);
    EXPECT_EQ(res.fallback_reason, "change tracking was lost since the earlier backup");
  } else {
    EXPECT_TRUE(res.incremental) << res.fallback_reason;
  }
  std::vector<uint8_t> want = initial_;
  for (auto [off, gen] : {std::pair<uint64_t, uint64_t>{4096 * 3, 11}, {4096 * 500, 13}, {4096 * 900, 12}}) {
    std::vector<uint8_t> blk = kov_env_pattern(off, 4096, gen);
    std::copy(blk.begin(), blk.end(), want.begin() + (ptrdiff_t)off);
  }
  std::vector<uint8_t> got(kPartBytes);
  int fd = open(o.image_path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0), (ssize_t)got.size());
  close(fd);
  EXPECT_TRUE(got == want) << "the incremental image is not the device";
}

INSTANTIATE_TEST_SUITE_P(, ServeTrackingTest, testing::Bool(), [](const testing::TestParamInfo<bool> &i) {
  return i.param ? "TrackingLost" : "TrackingIntact";
});

}  // namespace
