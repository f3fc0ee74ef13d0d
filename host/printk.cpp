// The kernel log: printk and the test side of host/klog.h.
//
// Lines are kept in memory under the log's own mutex (a host lock, not a
// kernel one, so printk may be called from any context, completion context
// and spinlock sections included). Marks are absolute line numbers; when the
// log grows past its cap the oldest lines are dropped and marks stay valid.
#include "host/printk.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/klog.h"
#include "host/user_remote.h"

namespace {

constexpr size_t kLogCap = 1u << 20;

struct klog_state {
  std::mutex lock;
  std::deque<klog_line> lines;  // guarded by lock
  size_t base = 0;              // absolute number of lines[0]; guarded by lock
  klog_sink_fn sink = nullptr;  // guarded by lock
  void *sink_arg = nullptr;     // guarded by lock
};

// Never destroyed: threads that outlive main (a kernel thread nobody
// stopped) may still log while the program exits.
klog_state &klog() {
  static klog_state *s = new klog_state;
  return *s;
}

std::atomic<int> echo_state{-1};  // -1: not yet read from the environment

bool echo_on() {
  int e = echo_state.load(std::memory_order_relaxed);
  if (e < 0) {
    const char *env = getenv("KOV_KLOG_ECHO");
    e = (env && strcmp(env, "1") == 0) ? 1 : 0;
    int expected = -1;
    echo_state.compare_exchange_strong(expected, e);
    e = echo_state.load(std::memory_order_relaxed);
  }
  return e == 1;
}

void add_line(klog_state &s, int level, const char *text, size_t len, bool cont) {
  bool appended = cont && !s.lines.empty();
  if (appended) {
    s.lines.back().text.append(text, len);
  } else {
    s.lines.push_back(klog_line{level, std::string(text, len)});
    if (s.lines.size() > kLogCap) {
      size_t drop = kLogCap / 2;
      s.lines.erase(s.lines.begin(), s.lines.begin() + (long)drop);
      s.base += drop;
    }
  }
  if (s.sink) s.sink(level, text, len, appended, s.sink_arg);
  if (echo_on()) {
    const klog_line &l = s.lines.back();
    fprintf(stderr, "<%d>%s\n", l.level, l.text.c_str());
  }
}

}  // namespace

bool host_klog_echo_enabled(void) { return echo_on(); }

int vprintk(const char *fmt, __builtin_va_list args) {
  int level = 4;
  bool cont = false;
  // Level prefixes: KERN_SOH followed by a digit, 'd' (default) or 'c'.
  while (fmt[0] == '\001' && fmt[1] != '\0') {
    char c = fmt[1];
    if (c >= '0' && c <= '7')
      level = c - '0';
    else if (c == 'c')
      cont = true;
    else if (c != 'd')
      break;
    fmt += 2;
  }
  char stack_buf[1024];
  char *buf = stack_buf;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stack_buf, sizeof(stack_buf), fmt, args);
  if (n < 0) {
    va_end(copy);
    return n;
  }
  if ((size_t)n >= sizeof(stack_buf)) {
    buf = (char *)malloc((size_t)n + 1);
    if (!buf) {
      va_end(copy);
      return 0;
    }
    vsnprintf(buf, (size_t)n + 1, fmt, copy);
  }
  va_end(copy);

  size_t len = (size_t)n;
  if (len > 0 && buf[len - 1] == '\n') len--;
  klog_state &s = klog();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Embedded newlines start new lines at the same level.
    size_t start = 0;
    bool first = true;
    for (;;) {
      const char *nl = (const char *)memchr(buf + start, '\n', len - start);
      size_t end = nl ? (size_t)(nl - buf) : len;
      add_line(s, level, buf + start, end - start, first && cont);
      first = false;
      if (!nl) break;
      start = end + 1;
    }
  }
  if (buf != stack_buf) free(buf);
  return n;
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

std::vector<klog_line> klog_lines() {
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  return std::vector<klog_line>(s.lines.begin(), s.lines.end());
}

size_t klog_mark() {
  HOST_USER_REMOTE(klog_mark);
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  return s.base + s.lines.size();
}

std::vector<klog_line> klog_since(size_t mark) {
  HOST_USER_REMOTE(klog_since, mark);
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  size_t from = mark > s.base ? mark - s.base : 0;
  if (from > s.lines.size()) from = s.lines.size();
  return std::vector<klog_line>(s.lines.begin() + (long)from, s.lines.end());
}

void klog_clear() {
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  s.base += s.lines.size();
  s.lines.clear();
}

size_t klog_count(const std::string &text) {
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  size_t n = 0;
  for (const klog_line &l : s.lines)
    if (l.text == text) n++;
  return n;
}

size_t klog_count_prefix(const std::string &prefix) {
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  size_t n = 0;
  for (const klog_line &l : s.lines)
    if (l.text.compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

void klog_set_sink(klog_sink_fn fn, void *arg) {
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  s.sink = fn;
  s.sink_arg = arg;
}

void klog_echo(bool on) { echo_state.store(on ? 1 : 0, std::memory_order_relaxed); }

std::string klog_dump() {
  klog_state &s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  std::string out;
  for (const klog_line &l : s.lines) {
    out += '<';
    out += (char)('0' + l.level);
    out += '>';
    out += l.text;
    out += '\n';
  }
  return out;
}
