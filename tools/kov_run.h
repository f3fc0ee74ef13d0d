// One backup of a device on the machine, as both `kov demo` and
// `kov backup` make it: options for the agent, progress, the freeze's place
// in the workload, the image written under a temporary name and renamed
// when complete, and the verification.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/agent.h"
#include "agent/env.h"
#include "tools/kov_machine.h"
#include "tools/kov_progress.h"
#include "tools/kov_report.h"
#include "tools/kov_verify.h"

struct backup_plan {
  const kov_env_disk *disk = nullptr;
  int partno = 0;             // 0: the whole disk
  fs_standin *fs = nullptr;   // mounted on the backed-up device
  workload *load = nullptr;   // a workload writing to the backed-up device, if any
  workload *burst = nullptr;  // a burst workload, run as each snapshot is taken
  std::string backing_dir;
  unsigned long long quota_blocks = 0;
  int threads = 4;
  size_t staging_bytes = 1u << 20;
  bool verify = false;
  bool sparse = true;  // zeros become holes of the image file
  image_base base;  // the device before the workload touched it
  progress_meter::style progress = progress_meter::style::lines;
  bool quiet = false;
  // What another program changed in the origin during the backup (empty:
  // nothing); such a backup may mix old and new data and is not kept.
  std::function<std::string()> origin_changed;
};

// Makes one backup into `out` (full, or incremental on `chain`) and, when
// asked, verifies it before it takes the place of `out`: a backup that fails
// its verification is removed and `out` stays as it was. Notes (fallbacks) go into `notes` and, unless quiet,
// to stderr. Throws kov_agent_error when the agent fails, failure when the
// image cannot be put in place; `out` is then left as it was.
backup_row run_backup(machine &m, const backup_plan &plan, kov_chain &chain, bool incremental,
                      const std::string &out, const std::string &label, std::vector<std::string> &notes);
// A full backup written to stdout as it is read (no file: no rename, no
// verification). Throws as run_backup does.
backup_row run_backup_to_stdout(machine &m, const backup_plan &plan, const std::string &label,
                                std::vector<std::string> &notes);
