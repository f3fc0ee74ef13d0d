// The race harness: writers of the origin, agents reading and writing the
// replicas, change-record fetches and faults, all driven from one seed.
//
// Every 512-byte block the harness writes names its absolute disk sector, a
// generation and its writer; writers of overlapping ranges are ordered by a
// harness-level range lock and every accepted write is logged with the
// ticket of its start and of its completion, so the frozen image of a device
// at a snapshot is known without reading the snapshot back: a block is the
// value of the last write that completed before the start command began, or
// of a later write that had begun before the start command returned.
//
// Two scenarios share it:
//   origin  - layouts of adjacent partitions (whole chunks and not, starts
//             off the chunk grid), a whole-disk session beside partition
//             sessions, cycles of starts and stops in random order, tracked
//             and untracked, 1 to 16 lent threads, every replica read whole
//             and compared, change records checked to cover every change
//             between two snapshots of a tracked device, and an unload with
//             writers and fetches running.
//   replica - sequential and random readers at odd sector offsets and
//             lengths, replica writers reading their writes back, and faults
//             at random moments (stop, invalidation, -28 from the backing
//             writes, a real ENOSPC, the quota, the no-thread shutdown and
//             the run command racing it, signals to lent threads).
//
// Every wait is bounded by a watchdog: past its deadline it prints the seed
// and the last operations of every thread and aborts.
#pragma once

#include <cstdint>
#include <string>

// Fault kinds, switchable one by one.
enum stress_fault : unsigned {
  SF_STOP = 1u << 0,          // stop the session while readers run
  SF_INVALIDATE = 1u << 1,    // an I/O error on a backing-file write
  SF_INJECT_ENOSPC = 1u << 2, // -28 from the backing-file writes for a while
  SF_REAL_ENOSPC = 1u << 3,   // a tmpfs of a few MiB as backing folder
  SF_QUOTA = 1u << 4,         // quota in the start record above what is free
  SF_NO_THREAD = 1u << 5,     // no-thread shutdown of a session without threads
  SF_RUN_RACE = 1u << 6,      // a run command racing the no-thread shutdown
  SF_THREAD_SIGNAL = 1u << 7, // signals sent to lent threads
  SF_UNLOAD = 1u << 8,        // unload with writers and fetches running
  SF_ALL = (1u << 9) - 1,
};

struct stress_config {
  uint64_t seed = 0;
  double seconds = 20;
  std::string scenario = "origin";  // "origin" or "replica"
  unsigned faults = SF_ALL;
  // "random" (from the seed), "aligned" (partitions on the chunk grid, whole
  // chunks) or "single" (one aligned partition; the disk itself is neither
  // written nor snapshotted): to tell a fault of the layout from others.
  std::string layout = "random";
  // Origin sessions: "random" (tracked or not), "all" tracked or "none".
  std::string track = "random";
  bool verbose = false;
};

struct stress_stats {
  uint64_t writes = 0, write_bytes = 0;
  uint64_t replica_writes = 0;
  uint64_t reads_checked = 0;   // replica reads whose every block was checked
  uint64_t read_errors = 0;     // replica reads that failed (accepted after a fault)
  uint64_t bytes_compared = 0;
  uint64_t cycles = 0, sessions = 0, threads_lent = 0;
  uint64_t fetches = 0, records = 0;
  uint64_t incrementals_checked = 0, incrementals_skipped = 0;
  uint64_t faults_injected[9] = {};
  uint64_t faults_skipped[9] = {};
  std::string session_errors;  // error texts of failed sessions, with counts
  uint64_t failures = 0;
  std::string first_failure;
};

// Parses "all", "none" or a comma list of kind names (stop, invalidate,
// enospc, real_enospc, quota, nothread, run_race, signal, unload).
// Returns false on an unknown name.
bool stress_parse_faults(const std::string &text, unsigned *out);
const char *stress_fault_name(int bit);

// Fills `cfg` from KOV_STRESS_SEED, KOV_STRESS_SECONDS, KOV_STRESS_SCENARIO,
// KOV_STRESS_FAULTS, KOV_STRESS_LAYOUT, KOV_STRESS_TRACK,
// KOV_STRESS_VERBOSE; the seed defaults to the clock.
stress_config stress_config_from_env(const std::string &scenario, double default_seconds);

// Runs one scenario; prints the seed first and a summary at the end.
// The driver must not be loaded; the harness loads and unloads it.
stress_stats stress_run(const stress_config &cfg);
void stress_print_stats(const stress_config &cfg, const stress_stats &st);
