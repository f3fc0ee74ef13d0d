// Test and tool side of the kernel log (not for driver code).
#pragma once

#include <string>
#include <vector>

struct klog_line {
  int level;  // 0 (emergency) to 7 (debug)
  std::string text;
};

std::vector<klog_line> klog_lines();
// Lines logged since the mark returned by klog_mark().
size_t klog_mark();
std::vector<klog_line> klog_since(size_t mark);
void klog_clear();
// Number of lines whose text equals `text` exactly.
size_t klog_count(const std::string &text);
// Number of lines whose text starts with `prefix`.
size_t klog_count_prefix(const std::string &prefix);
// Echo every new line to stderr (default: off, or on when KOV_KLOG_ECHO=1).
void klog_echo(bool on);
// A sink that gets every line as it is logged, for a daemon's log: the line's
// level and text (without the trailing newline), or a continuation piece
// (KERN_CONT, `cont` true) of the line before it. Called under the log's
// lock in the printing context, completion context and spinlock sections
// included: it must neither sleep on kernel locks nor print. Once the call
// that replaces it (none removes it) returns, the old sink is not called.
typedef void (*klog_sink_fn)(int level, const char *text, size_t len, bool cont, void *arg);
void klog_set_sink(klog_sink_fn fn, void *arg);
// The whole log as text, one "<level>text" line each.
std::string klog_dump();
