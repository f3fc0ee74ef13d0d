#include "tools/kov_run.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fs_standin.h"
#include "tools/kov_options.h"
#include "tools/kov_signals.h"

namespace {

// How long a writer may take between the file system accepting its write
// and logging it.
constexpr int kLogWaitMs = 5000;

}  // namespace

backup_row run_backup(machine &m, const backup_plan &plan, kov_chain &chain, bool incremental,
                      const std::string &out, const std::string &label, std::vector<std::string> &notes) {
  backup_row row;
  row.label = label;
  row.out = out;
  const std::string partial = out + ".partial";

  kov_backup_options o;
  o.major = plan.disk->major;
  o.minor = plan.disk->minor(plan.partno);
  o.device_path = plan.disk->path(plan.partno);
  o.backing_folder = plan.backing_dir;
  o.backing_dev = "machine";
  o.bfree = plan.quota_blocks;
  o.image_path = partial;
  o.threads = plan.threads;
  o.staging_bytes = plan.staging_bytes;
  progress_meter meter(plan.progress, label);
  o.progress = [&meter](uint64_t done, uint64_t total) {
    // The agent takes its session down when a callback throws.
    interrupt_check();
    meter.update(done, total);
  };
  o.message = [&](const std::string &msg) {
    notes.push_back(msg);
    if (!plan.quiet) fprintf(stderr, "kov: %s\n", msg.c_str());
  };
  fs_standin *fs = plan.fs;
  o.snapshot_taken = [&](int) {
    row.freeze_seq = fs_freeze_seq(fs);
    // Before the agent lends its threads: the burst's chunk copies wait
    // for them.
    if (plan.burst) plan.burst->burst();
  };

  try {
    row.result =
        incremental ? kov_incremental_backup(m.agent(), o, chain) : kov_full_backup(m.agent(), o, &chain);
  } catch (...) {
    unlink(partial.c_str());
    throw;
  }
  meter.finish();
  if (rename(partial.c_str(), out.c_str()) != 0) {
    int err = errno;
    unlink(partial.c_str());
    chain.valid = false;
    throw failure("cannot rename " + partial + " to " + out + ": " + strerror(err));
  }
  chain.image_path = out;

  if (plan.verify) {
    row.verify_requested = true;
    std::vector<kov_env_writers::entry> writes;
    bool sound = true;
    if (plan.load) {
      if (!plan.load->log_complete_upto(row.freeze_seq, kLogWaitMs)) {
        sound = false;
        row.verify_detail = "the workload's log of writes up to the freeze is incomplete (" +
                            std::to_string(plan.load->failed_writes()) + " writes failed)";
      }
      writes = plan.load->writers->log();
    }
    if (sound) {
      verify_outcome v = verify_image(out, row.result.device_bytes, plan.base, writes, row.freeze_seq);
      row.verified = v.ok;
      row.verify_detail = v.detail;
      if (v.ok && plan.load)
        row.verify_detail +=
            " (" + std::to_string(v.pattern_blocks) + " blocks of workload writes up to the freeze)";
    }
  }
  return row;
}
