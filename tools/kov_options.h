// Command-line parsing for kov: the two kinds of error and the parsers of
// option values (the options themselves are read by command_line, in
// kov_command_line.h).
//
// Every parser names the option and the offending text in its message
// ("--threads: invalid value 'x' (expected 1 to 64)"), so main only has to
// prefix "kov: " and pick the exit status.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Bad command line: exit status 2.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The work could not be done (bad input file, driver failure, failed
// verification): exit status 1.
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint64_t parse_uint(const std::string &opt, const std::string &text, uint64_t min, uint64_t max);
// Bytes with an optional binary suffix: 4096, 64K, 64k, 64KiB, 1M, 1MiB, 2G,
// 1T (SI forms such as "KB" are refused: they would be read wrongly).
uint64_t parse_size(const std::string &opt, const std::string &text, uint64_t min, uint64_t max);
// Seconds: 2, 1.5, 2s, 500ms, 1m, 1h.
double parse_duration(const std::string &opt, const std::string &text, double min, double max);

// A built-in workload of 4 KiB pattern writes at random places: either
// steady, at a given rate for the whole run, or a burst of a given number of
// writes right after each snapshot is taken (an application let go by the
// snapshot), written back at once.
struct workload_spec {
  enum class kind { random, burst };
  bool enabled = false;
  kind type = kind::random;
  double rate = 0;     // random: writes per second, in total
  int threads = 1;     // random: writer threads
  uint64_t count = 0;  // burst: writes per snapshot
};
// "random4k:RATE", "random4k:RATE:THREADS" or "burst4k:COUNT".
workload_spec parse_workload(const std::string &opt, const std::string &text);

// "1.5 MiB", "512 KiB", "17 B".
std::string format_bytes(uint64_t bytes);
