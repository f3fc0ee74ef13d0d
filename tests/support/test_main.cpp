// The tests' main: runs every test with the host's debug checks watched.
//
// A test fails when the host reported a BUG while it ran (sleeping in atomic
// context, releasing a lock that is not held, BUG_ON, ...). Tests that
// provoke a report on purpose consume it with host_bug_reset() before they
// return. Fault rules armed by a test are cleared after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/debug.h"
#include "host/faults.h"
#include "host/klog.h"

namespace {

class HostCheckListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo &) override {
    // Reported since the last test ended (a thread it left running, a
    // suite's set-up): charged to this test rather than lost.
    if (unsigned long stray = host_bug_count())
      ADD_FAILURE() << "the host reported " << stray << " BUG(s) before the test started:\n" << bug_lines();
    host_bug_reset();
    bugs_at_start_ = host_bug_count();
    log_mark_ = klog_mark();
  }

  void OnTestEnd(const testing::TestInfo &) override {
    unsigned long bugs = host_bug_count();
    if (bugs > bugs_at_start_) {
      ADD_FAILURE() << "the host reported " << (bugs - bugs_at_start_) << " BUG(s) during the test:\n"
                    << bug_lines();
    }
    fault_clear_all();
    host_bug_reset();
    log_mark_ = klog_mark();
  }

 private:
  std::string bug_lines() const {
    std::string text;
    for (const klog_line &l : klog_since(log_mark_))
      if (l.text.compare(0, 4, "BUG:") == 0) text += "  " + l.text + "\n";
    return text;
  }

  unsigned long bugs_at_start_ = 0;
  size_t log_mark_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const char *echo = getenv("KOV_KLOG_ECHO");
  klog_echo(echo && strcmp(echo, "1") == 0);
  // Appended after the default printer: end-of-test events run in reverse
  // order, so the failure is in place before the printer reports the test.
  testing::UnitTest::GetInstance()->listeners().Append(new HostCheckListener);
  return RUN_ALL_TESTS();
}
