// What kov tells the operator at the end: the summary table, the JSON
// summary, the driver's errors and the kernel log.
#pragma once

#include <cstdint>
#include <cstdio>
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
  uint64_t allocated_bytes = 0;  // what the image file takes on its file system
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
  std::string error_detail;        // the agent's own account of it, if any
  // Set with `error`: "usage", "input", "backup_failed", "verify_failed",
  // "workload_failed", "interrupted".
  std::string error_code;
  int exit_status = 1;
  bool ok = false;
};

// Version of the JSON documents kov prints; raised when a key changes its
// meaning or goes away (new keys do not raise it).
constexpr int kJsonSchemaVersion = 1;

void print_table(const run_summary &s, FILE *to = stdout);
void print_json(const run_summary &s, const std::vector<std::string> *kernel_log);
// The document of a run that ended before it made a summary (a bad command
// line, a bad input file): the same keys as a summary's head.
void print_json_error(const std::string &command, const std::string &code, const std::string &message,
                      int exit_status);
// The kernel log since a mark, one "<level> text" line each.
std::vector<std::string> kernel_log_since(size_t mark);
void print_kernel_log(const std::vector<std::string> &lines, FILE *to);
// An agent error as one message for the user: what failed, the driver's
// reason, what became of the snapshot and its files.
std::string describe_agent_error(const kov_agent_error &e);
// The agent's own full account of it (session, lent threads), for --log.
std::string agent_error_detail(const kov_agent_error &e);
// A note of the agent's, without the session's name.
std::string user_note(const std::string &agent_message);
