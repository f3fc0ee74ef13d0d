// The options of `kov backup`, for both of its sources: a disk image file
// (--image) and a disk of a running daemon (--from). One table: the options
// both take are read alike; those of one source are refused with the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kov_options.h"

struct backup_args {
  bool help = false;
  bool from_daemon = false;  // --from was given

  // Both sources.
  std::string out, backing_dir, incremental_from;
  int threads = 4;
  size_t buffer = 1u << 20;
  unsigned long long quota_blocks = 0;
  bool verify = false, json = false, quiet = false, log = false;

  // A disk image file.
  std::string image;
  int partition = 0;
  int workload_partition = -1;
  size_t fs_cache = 256u << 10;
  workload_spec load;
  bool sparse = true;
  bool progress = false;  // progress lines even when stderr is no terminal
  int cycles = 1;
  double interval = 0;
  uint64_t seed = 0;  // 0: from the process id

  // A disk of the daemon.
  std::string disk;  // --from
  std::string dir = "/run/kov";
  std::string hold_until;

  bool to_stdout() const { return out == "-"; }
};

// The command line after "kov backup". Throws usage_error; with --help only
// `help` is set.
backup_args parse_backup_args(int argc, char **argv);
