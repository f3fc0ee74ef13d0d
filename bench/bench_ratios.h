// The benchmarks' side-by-side figures: each run's rate kept by name as the
// console reports it, and ratios of two runs collected over the rounds and
// printed as medians with their spread (this kind of machine varies a lot
// from one run to the next, so a single figure says little).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Keeps one counter of each run ("bytes_per_second", "items_per_second"),
// by run name.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find(counter_);
      if (it != r.counters.end()) rate_[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Rate of run `a`; 0 when it is missing.
  double rate(const std::string &a) const {
    auto it = rate_.find(a);
    return it == rate_.end() ? 0 : it->second;
  }

  // Rate of run `a` over rate of run `b`; 0 when either is missing or b is 0.
  double ratio(const std::string &a, const std::string &b) const {
    auto ia = rate_.find(a), ib = rate_.find(b);
    if (ia == rate_.end() || ib == rate_.end() || ib->second == 0) return 0;
    return ia->second / ib->second;
  }

 private:
  std::string counter_;
  std::map<std::string, double> rate_;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ratios by label, in the order the labels were first added.
class RatioTable {
 public:
  void add(const std::string &label, double ratio) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto &r) { return r.first == label; });
    if (it == rows_.end()) it = rows_.insert(rows_.end(), {label, {}});
    it->second.push_back(ratio);
  }

  void print(const char *title) const {
    printf("\n%s:\n", title);
    for (const auto &[label, v] : rows_) {
      if (v.empty()) continue;
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      printf("  %s %.3f  (%zu figures, %.3f to %.3f)\n", label.c_str(), median(v), v.size(), *lo, *hi);
    }
  }

 private:
  std::vector<std::pair<std::string, std::vector<double>>> rows_;
};

}  // namespace bench
