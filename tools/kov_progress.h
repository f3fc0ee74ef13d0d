// Progress of a long copy on stderr: a bar with bytes, rate and time left
// when stderr is a terminal, a plain line every few seconds otherwise,
// nothing when quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class progress_meter {
 public:
  enum class style { bar, lines, none };
  // The style for this process's stderr: bar on a terminal, lines otherwise.
  static style for_stderr(bool quiet);

  progress_meter(style s, std::string label);
  ~progress_meter();
  // Bytes done out of total. Cheap when called often: output is throttled.
  void update(uint64_t done, uint64_t total);
  // Ends the bar's line (or prints the last plain line).
  void finish();

 private:
  std::string line(uint64_t done, uint64_t total, double secs) const;

  style style_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  uint64_t done_ = 0, total_ = 0;
  bool drawn_ = false, finished_ = false;
};
