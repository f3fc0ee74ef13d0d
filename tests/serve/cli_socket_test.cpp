// `kov snapshot` and `kov backup --from` as separate processes against the
// daemon's control socket, served from this process (the daemon's side of
// serve_fixture.h, without the file system of device files).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "serve/control_server.h"
#include "serve_fixture.h"

using nlohmann::json;

extern char **environ;

namespace {

struct kov_run {
  int status = -1;  // exit status, -1 when it did not end in time
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KovCliTest : public ServeFixture {
 protected:
  void SetUp() override {
    const char *k = getenv("KOV");
    if (!k || !*k) GTEST_SKIP() << "KOV (the built kov) is not set";
    kov_ = k;
    ServeFixture::SetUp();
    std::string error;
    server_ = control_server_start(dir_ + "/control", serve_handle_request, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  void TearDown() override {
    if (kov_.empty()) return;
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    control_server_stop(server_);
    ServeFixture::TearDown();
  }

  // Starts kov with `args`; its output goes to files named after `tag`.
  pid_t spawn(const std::vector<std::string> &args, const std::string &tag) {
    std::vector<std::string> all{kov_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/" + tag + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/" + tag + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int r = posix_spawn(&pid, kov_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(r, 0) << "cannot start " << kov_;
    if (r == 0) children_.push_back(pid);
    return r == 0 ? pid : -1;
  }

  // Waits at most `seconds` for a spawned kov.
  kov_run finish(pid_t pid, const std::string &tag, int seconds = 60) {
    kov_run r;
    for (int i = 0; i < seconds * 100; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        std::erase(children_, pid);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      usleep(10000);
    }
    r.out = slurp(dir_ + "/" + tag + ".out");
    r.err = slurp(dir_ + "/" + tag + ".err");
    return r;
  }

  kov_run run(const std::vector<std::string> &args, const std::string &tag = "kov") {
    return finish(spawn(args, tag), tag);
  }

  // `kov backup --from DISK --out OUT [--incremental-from FROM] --verify`
  // into the scratch folder: it succeeds, and the image equals its replica.
  json backup(const std::string &disk, const std::string &out, const std::string &from) {
    std::vector<std::string> args{"backup", "--from", disk,       "--out",  dir_ + "/" + out,
                                  "--dir",  dir_,     "--verify", "--json", "--quiet"};
    if (!from.empty()) args.insert(args.end(), {"--incremental-from", dir_ + "/" + from});
    kov_run r = run(args, out);
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["backups"][0]["verified"], true) << out << ": " << r.out;
    return j;
  }

  // Waits (at most 60 s) until a held backup names its snapshot on stderr.
  int wait_held(const std::string &tag) {
    for (int i = 0; i < 6000; i++) {
      std::string err = slurp(dir_ + "/" + tag + ".err");
      size_t p = err.find("kov: held: snapshot ");
      if (p != std::string::npos) return atoi(err.c_str() + p + 20);
      usleep(10000);
    }
    return 0;
  }

  // One held backup: image compared with the replica it was read from,
  // while the snapshot is still live; then let go.
  json held_backup(const std::vector<std::string> &extra, const std::string &out, const std::string &tag) {
    std::string go = dir_ + "/" + tag + ".go";
    std::vector<std::string> args{"backup",    "--from", "data1",        "--out", out,      "--dir",  dir_,
                                  "--threads", "2",      "--hold-until", go,      "--json", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = spawn(args, tag);
    int id = wait_held(tag);
    EXPECT_GT(id, 0) << slurp(dir_ + "/" + tag + ".err");
    if (id > 0) {
      std::vector<uint8_t> replica = read_replica(id, kPartBytes);
      std::vector<uint8_t> image = file_bytes(out + ".partial");
      EXPECT_EQ(replica.size(), kPartBytes);
      EXPECT_TRUE(image == replica) << tag << ": the image is not the replica it was read from";
      compared_++;
    }
    std::ofstream(go).put('\n');
    kov_run r = finish(pid, tag);
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  static std::vector<uint8_t> file_bytes(const std::string &path) {
    std::string s = slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  std::string kov_;
  control_server *server_ = nullptr;
  std::vector<pid_t> children_;
  int compared_ = 0;
};

TEST_F(KovCliTest, SnapshotCommands) {
  kov_run start = run({"snapshot", "start", "data1", "--threads", "2", "--dir", dir_});
  ASSERT_EQ(start.status, 0) << start.err;
  int id = atoi(start.out.c_str());
  ASSERT_GT(id, 0) << start.out;
  EXPECT_NE(start.err.find("replica " + dir_ + "/dev/kov" + std::to_string(id)), std::string::npos)
      << start.err;

  // The snapshot outlives the command: the origin changes, the replica not.
  for (uint64_t off = 0; off < kPartBytes; off += 1 << 20) write_origin(off + 8192, 5);
  ASSERT_EQ(fs_sync(fs_), 0);
  EXPECT_TRUE(read_replica(id, kPartBytes) == initial_);

  kov_run list = run({"snapshot", "list", "--dir", dir_});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("data1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("daemon"), std::string::npos) << list.out;
  kov_run lj = run({"snapshot", "--dir", dir_, "list", "--json"});
  ASSERT_EQ(lj.status, 0) << lj.err;
  json l = json::parse(lj.out);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], id);
  EXPECT_EQ(l[0]["host_device"], "/dev/sdb1");

  kov_run st = run({"snapshot", "status", std::to_string(id), "--dir", dir_});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("data1 (/dev/sdb1)"), std::string::npos) << st.out;

  kov_run stop = run({"snapshot", "stop", std::to_string(id), "--dir", dir_});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(backing_files().empty());
  kov_run gone = run({"snapshot", "status", std::to_string(id), "--dir", dir_});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no snapshot " + std::to_string(id)), std::string::npos) << gone.err;
}

TEST_F(KovCliTest, Refusals) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string in_err;
  } cases[] = {
      {{"snapshot", "start", "nosuch", "--dir", dir_}, 1, "no disk 'nosuch'"},
      {{"snapshot", "start", "data2", "--dir", dir_}, 1, "has no mounted file system"},
      {{"snapshot", "stop", "9", "--dir", dir_}, 1, "no snapshot 9"},
      {{"snapshot", "list", "--dir", dir_ + "/none"}, 1, "no kov daemon at " + dir_ + "/none/control"},
      {{"snapshot", "start", "--dir", dir_}, 2, "DISK"},
      {{"snapshot", "start", "data1", "--threads", "0", "--dir", dir_}, 2, "--threads"},
      {{"snapshot", "frobnicate"}, 2, "frobnicate"},
      {{"backup", "--from", "nosuch", "--out", dir_ + "/x", "--dir", dir_}, 1, "no disk 'nosuch'"},
      {{"backup", "--from", "data2", "--out", dir_ + "/x", "--dir", dir_}, 1, "is not mounted"},
      {{"backup", "--from", "data1", "--out", dir_ + "/x", "--dir", dir_ + "/none"}, 1, "no kov daemon at"},
      {{"backup", "--from", "data1", "--out", dir_ + "/x", "--workload", "random4k:5"}, 2, "not with --from"},
      {{"backup", "--from", "data1"}, 2, "--out is required"},
  };
  int n = 0;
  for (const auto &c : cases) {
    kov_run r = run(c.args, "refusal" + std::to_string(n++));
    std::string cmd;
    for (const std::string &a : c.args) cmd += " " + a;
    EXPECT_EQ(r.status, c.status) << "kov" << cmd << "\n" << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << "kov" << cmd << "\n" << r.err;
  }
  EXPECT_EQ(ask({{"op", "snapshot.list"}})["snapshots"].size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
}

// Full and incremental backups of a disk that is being written, through the
// socket, each image compared with the replica it was read from before its
// snapshot ends. The daemon keeps the change records between the runs; once
// they are gone (its control device closed, as at a restart), the next
// incremental is made in full and says why.
TEST_F(KovCliTest, BackupFromFullIncrementalAndRestart) {
  kov_env_writers writers(fs_, kPartBytes, 2, 400, 7);
  const std::string img1 = dir_ + "/img1", img2 = dir_ + "/img2", img3 = dir_ + "/img3";
  json full = held_backup({}, img1, "full");
  ASSERT_EQ(full["backups"].size(), 1u) << full.dump();
  EXPECT_FALSE(full["backups"][0]["incremental"].get<bool>());
  json chain = json::parse(slurp(img1 + ".kovchain"));
  EXPECT_TRUE(chain["valid"].get<bool>());
  EXPECT_EQ(chain["major"], 8);
  EXPECT_EQ(chain["minor"], 17);

  uint64_t w = writers.writes();
  for (int i = 0; i < 1000 && writers.writes() < w + 50; i++) usleep(10000);
  json incr = held_backup({"--incremental-from", img1}, img2, "incr");
  ASSERT_EQ(incr["backups"].size(), 1u) << incr.dump();
  EXPECT_TRUE(incr["backups"][0]["incremental"].get<bool>()) << incr.dump();
  EXPECT_EQ(incr["backups"][0]["fallback_reason"], "");
  EXPECT_LT(incr["backups"][0]["bytes_copied"].get<uint64_t>(), kPartBytes);

  // An image without its chain file gives nothing to build on.
  std::filesystem::copy_file(img2, dir_ + "/nochain");
  kov_run nc = run({"backup", "--from", "data1", "--out", dir_ + "/nc.img", "--dir", dir_,
                    "--incremental-from", dir_ + "/nochain", "--json", "--quiet"},
                   "nochain");
  ASSERT_EQ(nc.status, 0) << nc.err;
  json ncj = json::parse(nc.out);
  EXPECT_FALSE(ncj["backups"][0]["incremental"].get<bool>()) << nc.out;
  EXPECT_NE(ncj["notes"].dump().find("has no chain file " + dir_ + "/nochain.kovchain"), std::string::npos)
      << nc.out;

  // The daemon's control device closes (as at its exit): its records end.
  serve_snapshots_stop_all();
  reopen();
  json after = held_backup({"--incremental-from", img2}, img3, "after");
  writers.stop();
  ASSERT_EQ(after["backups"].size(), 1u) << after.dump();
  EXPECT_FALSE(after["backups"][0]["incremental"].get<bool>());
  std::string notes = after["notes"].dump();
  EXPECT_NE(notes.find("the daemon has restarted since"), std::string::npos) << notes;
  EXPECT_EQ(compared_, 3);
  EXPECT_EQ(writers.errors(), 0);
}

// Change records of another device that a backup fetched end with that
// backup's process: the agent marks tracking as lost at its close, so the
// other device's next incremental is made in full (and says why) instead
// of missing the writes behind those records. --verify compares each image
// with its replica, which an incremental that missed a write would fail.
TEST_F(KovCliTest, RecordsOfOtherDevicesEndWithTheBackup) {
  fs_standin *fs2 = kov_env_mount(disk_, 2, 0);
  backup("data2", "d2.full", "");
  backup("data1", "d1.full", "");
  std::vector<uint8_t> blk = kov_env_pattern(8192, 4096, 21);
  ASSERT_EQ(fs_write(fs2, 8192, blk.data(), blk.size()), 4096);
  ASSERT_EQ(fs_sync(fs2), 0);

  json d1 = backup("data1", "d1.incr", "d1.full");
  EXPECT_EQ(d1["backups"][0]["incremental"], true) << d1.dump();
  EXPECT_NE(d1["notes"].dump().find("change records of other devices (8,18)"), std::string::npos)
      << d1.dump();
  json d2 = backup("data2", "d2.incr", "d2.full");
  EXPECT_EQ(d2["backups"][0]["incremental"], false) << d2.dump();
  EXPECT_EQ(d2["backups"][0]["fallback_reason"], "change tracking was lost since the earlier backup")
      << d2.dump();
  std::vector<uint8_t> got = file_bytes(dir_ + "/d2.incr");
  ASSERT_GE(got.size(), 8192u + 4096u);
  EXPECT_TRUE(std::equal(blk.begin(), blk.end(), got.begin() + 8192))
      << "the write to data2 is not in its backup";
  kov_env_umount(fs2);
}

// A backup killed after it took another device's records off the queue
// cannot mark tracking as lost itself: its lease does it, before the next
// request is answered.
TEST_F(KovCliTest, KilledBackupMarksTrackingLost) {
  fs_standin *fs2 = kov_env_mount(disk_, 2, 0);
  backup("data2", "d2.full", "");
  backup("data1", "d1.full", "");
  std::vector<uint8_t> blk = kov_env_pattern(8192, 4096, 31);
  ASSERT_EQ(fs_write(fs2, 8192, blk.data(), blk.size()), 4096);
  ASSERT_EQ(fs_sync(fs2), 0);

  // The incremental of data1 has fetched data2's record when it holds.
  pid_t pid = spawn({"backup", "--from", "data1", "--out", dir_ + "/d1.incr", "--dir", dir_,
                     "--incremental-from", dir_ + "/d1.full", "--hold-until", dir_ + "/never", "--quiet"},
                    "killed");
  ASSERT_GT(wait_held("killed"), 0) << slurp(dir_ + "/killed.err");
  kill(pid, SIGKILL);
  EXPECT_EQ(finish(pid, "killed").status, 128 + SIGKILL);

  json d2 = backup("data2", "d2.incr", "d2.full");
  EXPECT_EQ(d2["backups"][0]["incremental"], false) << d2.dump();
  EXPECT_EQ(d2["backups"][0]["fallback_reason"], "change tracking was lost since the earlier backup")
      << d2.dump();
  kov_env_umount(fs2);
}

}  // namespace
