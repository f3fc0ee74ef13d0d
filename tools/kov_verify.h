// Checking a backup image against what the device held at the freeze.
//
// The expected image is built without looking at the snapshot: a base
// (zeros, or a file holding the device as it was before any workload wrote
// to it) with the workload's logged pattern writes up to the freeze applied
// in their order. The comparison streams both, so images larger than memory
// are fine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/env.h"

struct image_base {
  std::string path;     // empty: the device started out as zeros
  uint64_t offset = 0;  // where the device starts in `path`
};

struct verify_outcome {
  bool ok = false;
  std::string detail;           // "identical" or what differs first
  uint64_t pattern_blocks = 0;  // blocks expected to hold a workload write
};

// Compares `size` bytes of `image` with base + `writes` (every write with
// seq <= freeze_seq; later ones are ignored). A difference is told as the
// number of bytes that differ and the first of them; words are named as the
// workload's patterns only with `workload_data` (the device held data the
// workload wrote), never for data of unknown origin.
verify_outcome verify_image(const std::string &image, uint64_t size, const image_base &base,
                            const std::vector<kov_env_writers::entry> &writes, uint64_t freeze_seq,
                            bool workload_data = true);

// Copies `len` bytes at `offset` of file `from` into a new file `to`: shared
// with `from` where the file system can clone (true), else copied in pieces,
// with `progress(done, total)` before each (it may throw to stop the copy).
// Throws failure.
bool copy_file_range_to(const std::string &from, uint64_t offset, uint64_t len, const std::string &to,
                        const std::function<void(uint64_t, uint64_t)> &progress = {});
