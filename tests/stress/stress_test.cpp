// The race harness under gtest: a short run of each scenario. Longer runs,
// other seeds and subsets of the faults come from the environment
// (KOV_STRESS_SEED, KOV_STRESS_SECONDS, KOV_STRESS_SCENARIO,
// KOV_STRESS_FAULTS); scripts/stress.sh sets them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "stress/stress_harness.h"

namespace {

void run_scenario(const std::string &scenario, double default_seconds) {
  const char *only = getenv("KOV_STRESS_SCENARIO");
  if (only && *only && scenario != only) GTEST_SKIP() << "KOV_STRESS_SCENARIO=" << only;
  stress_config cfg = stress_config_from_env(scenario, default_seconds);
  stress_stats st = stress_run(cfg);
  stress_print_stats(cfg, st);
  EXPECT_EQ(st.failures, 0u) << "seed " << cfg.seed << ": " << st.first_failure;
  // A run that checked nothing proves nothing.
  EXPECT_GT(st.writes, 0u) << "seed " << cfg.seed;
  EXPECT_GT(st.reads_checked, 0u) << "seed " << cfg.seed;
  EXPECT_GT(st.bytes_compared, 0u) << "seed " << cfg.seed;
  EXPECT_GT(st.sessions, 0u) << "seed " << cfg.seed;
}

TEST(Stress, OriginLayoutsCyclesAndUnload) { run_scenario("origin", 12); }

TEST(Stress, ReplicaReadersWritersAndFaults) { run_scenario("replica", 12); }

}  // namespace
