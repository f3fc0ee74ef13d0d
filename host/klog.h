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
// The whole log as text, one "<level>text" line each.
std::string klog_dump();
