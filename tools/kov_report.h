// What kov tells the operator at the end: the summary table, the JSON
// summary, the driver's errors and the kernel log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.h"

// One backup as the summary shows it.
struct backup_row {
  std::string label;  // "full", "incremental", "snapshot 1", ...
  std::string out;    // image file
  kov_backup_result result;
  bool verify_requested = false;
  bool verified = false;
  std::string verify_detail;
  uint64_t freeze_seq = 0;  // the workload's last write in the snapshot
};

struct run_summary {
  std::string command;  // "demo", "backup"
  std::string device;   // "/dev/sda1"
  std::string image;    // origin image file, when there is one
  uint64_t device_bytes = 0;
  std::vector<backup_row> rows;
  bool workload = false;
  uint64_t workload_writes = 0;
  int workload_errors = 0;
  uint64_t workload_seed = 0;
  std::vector<std::string> notes;  // fallbacks and other remarks
  std::string error;               // set when the run failed
  bool ok = false;
};

void print_table(const run_summary &s);
void print_json(const run_summary &s, const std::vector<std::string> *kernel_log);
// The kernel log since a mark, one "<level> text" line each.
std::vector<std::string> kernel_log_since(size_t mark);
void print_kernel_log(const std::vector<std::string> &lines, FILE *to);
// An agent error as one message: command, detail, the driver's text, what
// was cleaned up.
std::string describe_agent_error(const kov_agent_error &e);
