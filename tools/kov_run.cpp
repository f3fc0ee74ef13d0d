#include "tools/kov_run.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fs_standin.h"
#include "tools/kov_options.h"
#include "tools/kov_output.h"
#include "tools/kov_signals.h"

namespace {

// How long a writer may take between the file system accepting its write
// and logging it.
constexpr int kLogWaitMs = 5000;

// The agent's options for one backup of the plan into `image`.
kov_backup_options agent_options(const backup_plan &plan, const std::string &image, progress_meter &meter,
                                 backup_row &row, std::vector<std::string> &notes) {
  kov_backup_options o;
  o.major = plan.disk->major;
  o.minor = plan.disk->minor(plan.partno);
  o.device_path = plan.disk->path(plan.partno);
  o.backing_folder = plan.backing_dir;
  o.backing_dev = "machine";
  o.bfree = plan.quota_blocks;
  o.image_path = image;
  o.sparse = plan.sparse;
  o.threads = plan.threads;
  o.staging_bytes = plan.staging_bytes;
  o.progress = [&meter](uint64_t done, uint64_t total) {
    // The agent takes its session down when a callback throws.
    interrupt_check();
    meter.update(done, total);
  };
  o.message = [&notes, quiet = plan.quiet](const std::string &agent_msg) {
    std::string msg = user_note(agent_msg);
    notes.push_back(msg);
    if (!quiet) fprintf(stderr, "kov: %s\n", msg.c_str());
  };
  fs_standin *fs = plan.fs;
  workload *burst = plan.burst;
  o.snapshot_taken = [&row, fs, burst](int) {
    row.freeze_seq = fs_freeze_seq(fs);
    // Before the agent lends its threads: the burst's chunk copies wait
    // for them.
    if (burst) burst->burst();
  };
  return o;
}

// Writes all of `len` bytes to stdout; false with errno set otherwise.
bool write_stdout(const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len) {
    ssize_t n = write(STDOUT_FILENO, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

}  // namespace

backup_row run_backup_to_stdout(machine &m, const backup_plan &plan, const std::string &label,
                                std::vector<std::string> &notes) {
  backup_row row;
  row.label = label;
  row.out = "-";
  progress_meter meter(plan.progress, label);
  kov_backup_options o = agent_options(plan, "stdout", meter, row, notes);
  o.image_stream = write_stdout;
  row.result = kov_full_backup(m.agent(), o);
  meter.finish();
  return row;
}

backup_row run_backup(machine &m, const backup_plan &plan, kov_chain &chain, bool incremental,
                      const std::string &out, const std::string &label, std::vector<std::string> &notes) {
  backup_row row;
  row.label = label;
  row.out = out;
  const std::string partial = out + ".partial";
  progress_meter meter(plan.progress, label);
  kov_backup_options o = agent_options(plan, partial, meter, row, notes);

  try {
    row.result =
        incremental ? kov_incremental_backup(m.agent(), o, chain) : kov_full_backup(m.agent(), o, &chain);
  } catch (...) {
    unlink(partial.c_str());
    throw;
  }
  meter.finish();
  // From here on a failure leaves `out` as it was: the chain must not build
  // on the partial file, which is removed.
  auto drop = [&](const std::string &why) {
    unlink(partial.c_str());
    chain.valid = false;
    throw failure(why);
  };
  if (plan.origin_changed) {
    std::string why = plan.origin_changed();
    if (!why.empty()) drop(why);
  }

  // Checked before it replaces anything: a backup that does not verify
  // never takes the place of an earlier FILE.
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
      verify_outcome v = verify_image(partial, row.result.device_bytes, plan.base, writes, row.freeze_seq,
                                      plan.load != nullptr);
      row.verified = v.ok;
      row.verify_detail = v.detail;
      if (v.ok && plan.load)
        row.verify_detail +=
            " (" + std::to_string(v.pattern_blocks) + " blocks of workload writes up to the freeze)";
      else if (v.ok && plan.base.path.empty())
        row.verify_detail += " (to a device of zeros)";
    }
    if (!row.verified) {
      unlink(partial.c_str());
      chain.valid = false;
      return row;
    }
  }
  if (rename(partial.c_str(), out.c_str()) != 0)
    drop("cannot rename " + partial + " to " + out + ": " + strerror(errno));
  chain.image_path = out;
  try {
    sync_file_and_folder(out);
  } catch (...) {
    chain.valid = false;
    throw;
  }
  row.allocated_bytes = allocated_bytes(out);
  return row;
}
