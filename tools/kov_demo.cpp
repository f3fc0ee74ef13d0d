// `kov demo`: the driver's main job on a machine of its own. A memory disk
// with two partitions, the file-system stand-in on the first with writers
// busy throughout; snapshot 1 and a full backup, more writes, snapshot 2 and
// an incremental backup from the change records; both images checked
// against the partition at their freezes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/klog.h"
#include "tools/kov_command_line.h"
#include "tools/kov_commands.h"
#include "tools/kov_machine.h"
#include "tools/kov_options.h"
#include "tools/kov_report.h"
#include "tools/kov_run.h"
#include "tools/kov_signals.h"

const char kDemoUsage[] =
    "usage: kov demo [--json] [--quiet] [--log]\n"
    "\n"
    "Loads the driver on a machine of its own: a 512 MiB memory disk \"sdb\" with an\n"
    "MBR and two partitions, the file-system stand-in mounted on sdb1 (256 MiB)\n"
    "and writers busy on it throughout. Takes snapshot 1 and a full backup, lets\n"
    "the writers go on, takes snapshot 2 and an incremental backup from the\n"
    "driver's change records, and checks both images byte for byte against the\n"
    "partition at their freezes (rebuilt from the writers' log, not read from the\n"
    "snapshots). Backing files and images live in a temporary folder that is\n"
    "removed at the end.\n"
    "\n"
    "options:\n"
    "  --json    print a machine-readable summary on stdout\n"
    "  --quiet   no progress and no summary table\n"
    "  --log     show the kernel log of the run\n"
    "  --help    show this text\n"
    "\n"
    "exit status: 0 when both backups verify, 1 otherwise, 2 for a bad command line,\n"
    "128 + the signal when interrupted (SIGINT, SIGTERM).\n";

namespace {

constexpr uint64_t kDiskBytes = 512ull << 20;
constexpr uint64_t kPart1Bytes = 256ull << 20;
// Together with the first partition this takes 456 of the disk's 512 MiB, which leaves room for
// the MBR.
constexpr uint64_t kPart2Bytes = 200ull << 20;
constexpr int kWriters = 2;
constexpr double kWritesPerSecond = 1000;  // in total
constexpr uint64_t kWritesBefore = 300;    // before each snapshot, at least

// Waits until the writers' count reaches n, looking once a millisecond. After 10000 sleeps, at
// least ten seconds, it gives up and returns false, so writers that have stopped cannot hang the
// demo.
bool wait_writes(const workload &w, uint64_t n) {
  for (int i = 0; i < 10000 && w.writers->writes() < n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return w.writers->writes() >= n;
}

}  // namespace

int cmd_demo(int argc, char **argv) {
  bool json = false, quiet = false, log = false;
  command_line cl("kov demo");
  cl.flag("--json", &json);
  cl.flag("-q,--quiet", &quiet);
  cl.flag("--log", &log);
  if (!cl.parse(argc, argv)) {
    fputs(kDemoUsage, stdout);
    return 0;
  }

  run_summary s;
  s.command = "demo";
  // Taken before the machine exists and read after the block below has ended, so the log covers
  // the machine from its start to its teardown.
  const size_t log_mark = klog_mark();
  {
    // The machine lives only in this block, and disk, fs and load are used inside it alone; s lies
    // outside because it is completed and printed afterwards.
    machine m;
    if (!m.removed_leftovers().empty()) {
      std::string list;
      for (const std::string &l : m.removed_leftovers()) list += (list.empty() ? "" : ", ") + l;
      s.notes.push_back("removed what runs that are gone left behind: " + list);
      fprintf(stderr, "kov: %s\n", s.notes.back().c_str());
    }
    kov_env_disk_params p;
    p.name = "sdb";
    p.major = 8;
    // The numbers Linux gives sdb: 8:16 for the whole disk, so 8:17 for sdb1.
    p.first_minor = 16;
    p.size_bytes = kDiskBytes;
    p.partition_bytes = {kPart1Bytes, kPart2Bytes};
    kov_env_disk &disk = m.add_memory_disk(p);
    s.device = disk.path(1);
    s.device_bytes = disk.part_bytes(1);

    version_info v = kov_agent_version(m.agent());
    if (!quiet && !json)
      printf("kov driver %llu.%llu.%llu build %llu; disk %s: %s, %s1 %s, %s2 %s\n", v.major, v.minor, v.maint,
             v.build, disk.name.c_str(), format_bytes(kDiskBytes).c_str(), disk.name.c_str(),
             format_bytes(kPart1Bytes).c_str(), disk.name.c_str(), format_bytes(kPart2Bytes).c_str());

    // A small write-back cache: the writers' data reaches the partition in
    // bursts throughout each backup, so chunks have to be preserved.
    fs_standin *fs = m.mount(disk, 1, 256u << 10);
    workload_spec spec;
    spec.enabled = true;
    spec.rate = kWritesPerSecond;
    spec.threads = kWriters;
    s.workload_seed = (uint64_t)getpid();
    workload &load = m.start_workload(fs, s.device_bytes, spec, s.workload_seed);
    s.workload = true;

    backup_plan plan;
    plan.disk = &disk;
    plan.partno = 1;
    plan.fs = fs;
    plan.load = &load;
    plan.backing_dir = m.scratch();
    plan.verify = true;
    plan.base = image_base{};  // a fresh memory disk reads as zeros
    plan.progress =
        json && !isatty(STDERR_FILENO) ? progress_meter::style::none : progress_meter::for_stderr(quiet);
    plan.quiet = quiet;

    // One chain serves both rounds, so it is declared outside the loop: the incremental backup of
    // round 2 builds on what the full backup of round 1 left in it.
    kov_chain chain;
    try {
      for (int i = 1; i <= 2; i++) {
        interrupt_check();
        // The target is relative to the count at this moment: if round 2 begins at 450 writes, it
        // waits for 750. Writes made during the first backup therefore do not count, and there are
        // fresh changes before each snapshot.
        if (!wait_writes(load, load.writers->writes() + kWritesBefore))
          throw failure("the writers stopped writing (" + std::to_string(load.failed_writes()) +
                        " failed writes)");
        std::string out = m.scratch() + "/backup" + std::to_string(i) + ".img";
        backup_row row = run_backup(m, plan, chain, i > 1, out, "snapshot " + std::to_string(i), s.notes);
        row.label = "snapshot " + std::to_string(i);
        s.rows.push_back(row);
      }
      // Reached only when both rounds have returned a row; a failure inside the loop goes to the
      // handlers below instead.
      s.ok = true;
      for (const backup_row &row : s.rows)
        if (!row.verified) {
          s.ok = false;
          s.error = row.label + ": verification failed: " + row.verify_detail;
        }
      // An incremental backup can fall back to a full one, whose image may well verify, so that
      // case needs its own test. rows[1] exists because both rounds have added their row, and a
      // verification error found above keeps its place.
      if (s.ok && !s.rows[1].result.incremental) {
        s.ok = false;
        s.error = "snapshot 2 was not backed up incrementally: " + s.rows[1].result.fallback_reason;
      }
    } catch (const kov_agent_error &e) {
      s.error = "backup failed: " + describe_agent_error(e);
      s.error_detail = agent_error_detail(e);
    } catch (const failure &e) {
      s.error = e.what();
    }
    // The writers are stopped after a failure too, and before their counters are read, so that the
    // totals no longer change.
    m.stop_workloads();
    s.workload_writes = load.writers->writes();
    s.workload_errors = load.failed_writes();
    // The snapshot must never fail the origin's writers.
    if (s.workload_errors > 0 && s.ok) {
      // Only a run that was good so far gets this error; an earlier one keeps its text.
      s.ok = false;
      s.error = std::to_string(s.workload_errors) + " writes to " + s.device + " failed";
    }
  }
  std::vector<std::string> klog = kernel_log_since(log_mark);
  // The first match wins, and an interrupt comes before whatever error it led to. The second test
  // searches the error text, so it depends on the words "verification failed" set above; rewording
  // them there would change the code reported here. Writers that stop with failed writes end as
  // "workload_failed", without any as "backup_failed".
  if (!s.ok)
    s.error_code = interrupt_signal()                                         ? "interrupted"
                   : s.error.find("verification failed") != std::string::npos ? "verify_failed"
                   : s.workload_errors > 0                                    ? "workload_failed"
                                                                              : "backup_failed";
  // Set before the summary is printed, by the same rule as the return value at the end; the two
  // must stay in step.
  s.exit_status = interrupt_signal() ? interrupt_status() : s.ok ? 0 : 1;
  if (!s.error.empty()) fprintf(stderr, "kov: demo: %s\n", s.error.c_str());
  if (json) {
    print_json(s, log ? &klog : nullptr);
  } else {
    if (!quiet) print_table(s);
    if (log) print_kernel_log(klog, stdout);
  }
  if (interrupt_signal()) return interrupt_status();
  return s.ok ? 0 : 1;
}
