// Failed backups: the error names the command, the session and what the
// driver said, and nothing is left running.
#include <thread>

#include "host/faults.h"
#include "tests/agent/agent_env_fixture.h"

namespace {

class FailureTest;

struct failure_case {
  const char *name;
  std::function<void(FailureTest *, kov_backup_options &)> spoil;
  const char *command;  // kov_agent_error::command() starts with this
  bool session;         // a session had been started
  const char *action;   // part of kov_agent_error::action()
  const char *driver;   // part of kov_agent_error::driver_text(), "" for none
};
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class FailureTest : public AgentEnvTest, public testing::WithParamInterface<failure_case> {
 public:
  // Once the replica is being read: preserves the last four chunks of the
  // partition, lets the lent threads write them to their backing files (the
  // idle write comes within 50 ms at this time scale), then makes every
  // read of a backing file fail. The next replica read of a chunk kept in a
  // backing file (those four at the latest) fails, which fails the session.
  void fail_backing_reads(kov_backup_options &o) {
    o.progress = [this, armed = false](uint64_t, uint64_t) mutable {
      if (armed) return;
      armed = true;
      std::thread t([this] {
        u_task_enter(u_process_default(), "app");
        for (uint64_t off = kPartBytes - 4 * 65536; off < kPartBytes; off += 65536)
          EXPECT_TRUE(writers_->write_block(off));
        u_task_leave();
      });
      t.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fault_inject("file_read", 1, true, -5);
    };
  }
};

TEST_P(FailureTest, ReportsAndCleansUp) {
  const failure_case &c = GetParam();
  mount(0);
  start_writers(2, 1000);
  ASSERT_TRUE(wait_writes(50));
  kov_backup_options o = options("full.img");
  c.spoil(this, o);
  try {
    kov_full_backup(agent_, o);
    ADD_FAILURE() << "the backup succeeded";
  } catch (const kov_agent_error &e) {
    EXPECT_EQ(e.command().rfind(c.command, 0), 0u) << e.what();
    EXPECT_EQ(e.session_id() > 0, c.session) << e.what();
    EXPECT_NE(e.action().find(c.action), std::string::npos) << e.what();
    EXPECT_NE(e.driver_text().find(c.driver), std::string::npos) << e.what();
    printf("%s\n", e.what());
  }
  fault_clear_all();
  EXPECT_EQ(kov_agent_session_count(agent_), 0);
  EXPECT_TRUE(leftover_backing_files().empty());
  // The driver and the agent are fit for the next backup.
  kov_backup_result r = kov_full_backup(agent_, options("again.img"));
  uint64_t seq = fs_freeze_seq(fs_);
  writers_->stop();
  EXPECT_TRUE(same_image(read_file(dir_ + "/again.img"), writers_->image_at(initial_, seq)));
  EXPECT_EQ(r.threads_started, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    testing::Values(
        failure_case{"BackingFolderMissing",
                     [](FailureTest *, kov_backup_options &o) { o.backing_folder += "/no/such/dir"; },
                     "set backing file (nr 37)", true, "shut down with the no-thread shutdown (nr 41)", ""},
        failure_case{"DeviceNotMounted",
                     [](FailureTest *, kov_backup_options &o) {
                       o.minor += 1;  // sdb2 carries no file system
                       o.device_path = "/dev/sdb2";
                     },
                     "start (nr 38)", false, "no session was started", "could not create new session"},
        failure_case{"ImageFolderMissing",
                     [](FailureTest *, kov_backup_options &o) { o.image_path = "/no/such/dir/x.img"; },
                     "open image", true, "4 lent threads joined, backing files removed", ""},
        failure_case{"SessionFailsDuringTheRead",
                     [](FailureTest *t, kov_backup_options &o) { t->fail_backing_reads(o); },
                     "read of /dev/kov1", true,
                     "session kov1 stopped, 4 lent threads joined, backing files removed",
                     "session error: FILE IO ERROR"}),
    [](const testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

}  // namespace
