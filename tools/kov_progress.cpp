/*
 * Shows on stderr how far a long job has come, as a bar redrawn in place on a terminal or as
 * separate lines elsewhere. Callers report through update(), which stores the figures and draws
 * only when enough time has passed, then call finish() for a closing line. Both build their text
 * with line().
 */
#include "tools/kov_progress.h"

#include <unistd.h>

#include <cstdio>

#include "tools/kov_options.h"

namespace {

constexpr double kBarInterval = 0.1;   // seconds between redraws of the bar
constexpr double kLineInterval = 2.0;  // seconds between plain lines
constexpr int kBarWidth = 30;

std::string clock_text(double secs) {
  char buf[32];
  // Rounds to the nearest second: 89.6 becomes 90 and prints as "1:30".
  long s = (long)(secs + 0.5);
  snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

progress_meter::style progress_meter::for_stderr(bool quiet) {
  if (quiet) return style::none;
  return isatty(STDERR_FILENO) ? style::bar : style::lines;
}

progress_meter::progress_meter(style s, std::string label)
    : style_(s), label_(std::move(label)), start_(std::chrono::steady_clock::now()), last_(start_) {}

progress_meter::~progress_meter() {
  // A bar left open by an exception still gets its line ended.
  if (style_ == style::bar && drawn_ && !finished_) fputc('\n', stderr);
}

std::string progress_meter::line(uint64_t done, uint64_t total, double secs) const {
  // The average since the start, not the current speed, so the time left reacts slowly when the
  // pace changes.
  double rate = secs > 0 ? (double)done / secs : 0;
  std::string s = label_ + " " + format_bytes(done) + " / " + format_bytes(total);
  char buf[96];
  snprintf(buf, sizeof buf, "  %5.1f%%  %s/s", total ? 100.0 * (double)done / (double)total : 100.0,
           format_bytes((uint64_t)rate).c_str());
  s += buf;
  if (done < total && rate > 0)
    s += "  " + clock_text((double)(total - done) / rate) + " left";
  else if (done >= total)
    s += "  " + clock_text(secs) + " total";
  return s;
}

void progress_meter::update(uint64_t done, uint64_t total) {
  // Stored before the early returns, so finish() shows the latest figures even if this call draws
  // nothing.
  done_ = done;
  total_ = total;
  if (style_ == style::none) return;
  auto now = std::chrono::steady_clock::now();
  double since = std::chrono::duration<double>(now - last_).count();
  double secs = std::chrono::duration<double>(now - start_).count();
  if (style_ == style::bar) {
    // The first call and one that reaches the total are drawn regardless of the interval.
    if (drawn_ && since < kBarInterval && done < total) return;
    // Rounded down: 15 of 60 fills 7 of 30 cells. done must not exceed total, or the count of dots
    // below turns negative.
    int fill = total ? (int)((double)kBarWidth * (double)done / (double)total) : kBarWidth;
    std::string bar =
        "[" + std::string((size_t)fill, '#') + std::string((size_t)(kBarWidth - fill), '.') + "] ";
    fprintf(stderr, "\r\033[K%s%s", bar.c_str(), line(done, total, secs).c_str());
    fflush(stderr);
  } else {
    // last_ begins as the start time, so a job shorter than the interval prints only its closing
    // line.
    if (since < kLineInterval) return;
    fprintf(stderr, "%s\n", line(done, total, secs).c_str());
  }
  drawn_ = true;
  last_ = now;
}

void progress_meter::finish() {
  if (finished_) return;
  finished_ = true;
  if (style_ == style::none) return;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (style_ == style::bar) {
    int fill = kBarWidth;
    std::string bar = "[" + std::string((size_t)fill, '#') + "] ";
    fprintf(stderr, "\r\033[K%s%s\n", bar.c_str(), line(done_, total_, secs).c_str());
  } else {
    fprintf(stderr, "%s\n", line(done_, total_, secs).c_str());
  }
}
