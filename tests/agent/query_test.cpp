// The agent's queries, seen during and after a backup.
#include "tests/agent/agent_env_fixture.h"

namespace {

// Runs one change-tracking full backup and questions the agent twice: from inside the progress
// callback, while the session is live, and again after kov_full_backup has returned. The
// callback's answers are kept in locals, because the session id they must match is known only from
// the returned result.
class QueryTest : public AgentEnvTest {};

TEST_F(QueryTest, ReportsTheRunningSessionAndNothingAfterIt) {
  version_info v = kov_agent_version(agent_);
  EXPECT_EQ(std::vector<unsigned long long>({v.major, v.minor, v.maint, v.build}),
            std::vector<unsigned long long>({4, 6, 0, 270}));
  mount();
  kov_backup_options o = options("full.img", 2);
  std::vector<session_list> during;
  // The "unset" start value tells a query that answered with an empty string from a callback that
  // never got that far.
  std::string path, backing, error = "unset";
  o.progress = [&](uint64_t done, uint64_t) {
    if (done != o.read_bytes) return;
    during = kov_agent_sessions(agent_);
    path = kov_agent_session_string(agent_, during.at(0).id, kov_session_text::device_path);
    backing = kov_agent_session_string(agent_, during.at(0).id, kov_session_text::backing_file);
    error = kov_agent_session_string(agent_, during.at(0).id, kov_session_text::error);
  };
  // Marked before the backup, so a start line logged by an earlier session can't be counted.
  size_t mark = kov_agent_log_mark();
  kov_backup_result r = kov_full_backup(agent_, o);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].id, r.session_id);
  // Only these two mode bits are compared; others may be set without failing the test.
  EXPECT_EQ(during[0].mode & (KOV_MODE_TRACK_CHANGES | KOV_MODE_USER_SPACE_FILE),
            KOV_MODE_TRACK_CHANGES | KOV_MODE_USER_SPACE_FILE);
  EXPECT_EQ(during[0].block_size, 65536u);
  EXPECT_EQ(during[0].error, 0);
  EXPECT_EQ(path, "/dev/sdb1");
  EXPECT_EQ(backing, dir_ + "/kov_backing." + std::to_string(r.session_id));
  EXPECT_EQ(error, "");
  // The driver's log of the backup, as the agent shows it.
  std::vector<std::string> log = kov_agent_log_since(mark);
  std::string started =
      "kov: INFO: session started for device:(8,17) with session id: kov" + std::to_string(r.session_id);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string &l) { return l.find(started) != std::string::npos; }),
            1);

  EXPECT_TRUE(kov_agent_sessions(agent_).empty());
  // For a stopped session the error query still answers, while the device path query throws.
  EXPECT_EQ(kov_agent_session_string(agent_, r.session_id, kov_session_text::error), "NO ERROR");
  try {
    kov_agent_session_string(agent_, r.session_id, kov_session_text::device_path);
    ADD_FAILURE() << "no error for a stopped session";
  } catch (const kov_agent_error &e) {
    EXPECT_EQ(e.command(), "device path query (nr 26)");
    EXPECT_EQ(e.detail(), "no such session");
  }
}

}  // namespace
