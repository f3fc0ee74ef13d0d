// What kov tells the user about a failed backup: what happened to the data
// and the files, without the agent's inner words (sessions, lent threads),
// which stay in the agent's own account for --log.
#include <gtest/gtest.h>

#include <string>

#include "tools/kov_report.h"

namespace {

struct error_case {
  const char *action;  // what the agent did about the failure
  const char *want;
};

TEST(UserTexts, AgentErrorsSayWhatBecameOfTheSnapshot) {
  const error_case cases[] = {
      {"session kov1 stopped, 4 lent threads joined, backing files removed",
       "read of /dev/kov1: short read; the driver reported: FILE IO ERROR; the snapshot was ended and its "
       "backing files removed"},
      {"session kov1 could NOT be stopped: 4 lent threads joined",
       "read of /dev/kov1: short read; the driver reported: FILE IO ERROR; the snapshot could not be ended "
       "before kov exits, its backing files were removed"},
      {"no session was started", "read of /dev/kov1: short read; the driver reported: FILE IO ERROR"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.action);
    kov_agent_error e("read of /dev/kov1", 1, "short read", "session error: FILE IO ERROR", c.action);
    std::string text = describe_agent_error(e);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(text.find("lent"), std::string::npos);
    EXPECT_EQ(text.find("session"), std::string::npos);
    // The agent's own account keeps all of it.
    EXPECT_NE(agent_error_detail(e).find(c.action), std::string::npos) << agent_error_detail(e);
  }
}

TEST(UserTexts, NotesLoseTheSessionsName) {
  const struct {
    const char *note, *want;
  } cases[] = {
      {"lent thread 2: RUN_IO_THREAD returned 1",
       "one of the snapshot's copy threads ended with status 1; the backup itself was complete"},
      {"kov3: incremental backup not possible (tracking lost)",
       "incremental backup not possible (tracking lost)"},
      {"kov12: x", "x"},
      {"kov: no digits, no session", "kov: no digits, no session"},
      {"kovx3: not a session", "kovx3: not a session"},
      {"a plain note", "a plain note"},
  };
  for (const auto &c : cases) EXPECT_EQ(user_note(c.note), c.want) << c.note;
}

}  // namespace
