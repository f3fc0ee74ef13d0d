// The machine kov runs on: the host kernel with the driver loaded, the disks
// to back up, the file-system stand-in mounted on them, the built-in
// workload and the agent. One object owns all of it and takes it down in the
// order the driver needs (agent, workload and mounts first, then the driver,
// the disks last: change tracking keeps its take-over of a disk until the
// driver is unloaded).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/env.h"
#include "tools/kov_options.h"
#include "tools/kov_output.h"

struct fs_standin;

// A workload writing through one mounted file system.
struct workload {
  fs_standin *fs = nullptr;
  uint64_t device_bytes = 0;
  workload_spec spec;
  uint64_t seed = 0;
  uint64_t bursts = 0;
  int burst_errors = 0;
  std::unique_ptr<kov_env_writers> writers;
  // Every accepted write up to `seq` is in the log; false when the log
  // stays short (a write failed, so its sequence number is missing) after
  // waiting up to `timeout_ms`.
  bool log_complete_upto(uint64_t seq, int timeout_ms) const;
  // A burst workload's writes, from a thread of the machine, then written
  // back to the device; a failure counts as a failed write. Other kinds:
  // nothing.
  void burst();
  // Writes the file system refused (a snapshot must never cause any).
  int failed_writes() const { return writers->errors() + burst_errors; }
};

class machine {
 public:
  // Loads the driver and makes a scratch folder ("$TMPDIR/kov.XXXXXX"),
  // after removing the scratch folders of runs that are gone.
  machine();
  ~machine();
  machine(const machine &) = delete;
  machine &operator=(const machine &) = delete;

  // A memory disk with an MBR and partitions.
  kov_env_disk &add_memory_disk(const kov_env_disk_params &params);
  // A disk backed by an image file; its partition table (MBR with its
  // logical partitions, or GPT; host/partitions.h) gives the partitions.
  kov_env_disk &add_image_disk(const std::string &path, bool read_only);

  // Mounts the file-system stand-in on partition `partno` (0: the whole
  // disk). `cache_limit` is its write-back cache.
  fs_standin *mount(const kov_env_disk &disk, int partno, size_t cache_limit);
  workload &start_workload(fs_standin *fs, uint64_t device_bytes, const workload_spec &spec, uint64_t seed);
  void stop_workloads();

  kov_agent *agent();
  const std::string &scratch() const { return scratch_; }
  // The leftovers of earlier runs removed when this machine was made.
  const std::vector<std::string> &removed_leftovers() const { return leftovers_; }

 private:
  std::string scratch_;
  std::unique_ptr<scratch_owner> owner_;
  std::vector<std::string> leftovers_;
  bool driver_loaded_ = false;
  kov_agent *agent_ = nullptr;
  std::vector<std::unique_ptr<kov_env_disk>> disks_;
  std::vector<fs_standin *> mounts_;
  std::vector<std::unique_ptr<workload>> workloads_;
};

// Bytes of partition `partno` of a disk (0: the whole disk).
uint64_t device_bytes(const kov_env_disk &disk, int partno);
