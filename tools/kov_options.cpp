/*
 * Turns the text of option values into checked numbers, and byte counts back into text. Each
 * parser first checks the shape of the text, then converts it with the C library, then tests the
 * range, and leaves through bad_value with a usage_error at the first mismatch. A returned value
 * is therefore within its limits. The size parser also uses format_bytes to word its limits in the
 * message.
 */
#include "tools/kov_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void bad_value(const std::string &opt, const std::string &text, const std::string &expected) {
  throw usage_error(opt + ": invalid value '" + text + "' (expected " + expected + ")");
}

std::string range_text(uint64_t min, uint64_t max) {
  return std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

uint64_t parse_uint(const std::string &opt, const std::string &text, uint64_t min, uint64_t max) {
  const std::string expected = range_text(min, max);
  // Digits only, because strtoull would skip leading blanks and accept a sign, turning "-1" into a
  // huge number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    bad_value(opt, text, expected);
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a new one.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < min || v > max) bad_value(opt, text, expected);
  return v;
}

uint64_t parse_size(const std::string &opt, const std::string &text, uint64_t min, uint64_t max) {
  const std::string expected = "a size from " + format_bytes(min) + " to " + format_bytes(max) +
                               ", in bytes or with K, M, G or T (also KiB ... TiB, or lowercase)";
  // The index of the first character after the number: 2 for "64K", npos for "4096", and 0 when no
  // number leads.
  size_t digits = text.find_first_not_of("0123456789");
  if (text.empty() || digits == 0) bad_value(opt, text, expected);
  std::string suffix = digits == std::string::npos ? "" : text.substr(digits);
  uint64_t mult = 1;
  static const struct {
    const char *forms[4];
    unsigned shift;
  } units[] = {
      {{"B", "b", nullptr, nullptr}, 0},
      {{"K", "k", "KiB", "kib"}, 10},
      {{"M", "m", "MiB", "mib"}, 20},
      {{"G", "g", "GiB", "gib"}, 30},
      {{"T", "t", "TiB", "tib"}, 40},
  };
  bool known = suffix.empty();
  for (const auto &u : units)
    for (const char *f : u.forms)
      if (f && suffix == f) {
        mult = 1ull << u.shift;
        known = true;
      }
  if (!known) bad_value(opt, text, expected);
  errno = 0;
  unsigned long long v = strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  // Dividing max first keeps the products that follow from overflowing. With max 1 MiB, "2M" has v
  // = 2 and max / mult = 1, so it is refused before any multiplication.
  if (errno == ERANGE || v > max / mult || v * mult < min || v * mult > max) bad_value(opt, text, expected);
  return v * mult;
}

double parse_duration(const std::string &opt, const std::string &text, double min, double max) {
  char expected[128];
  snprintf(expected, sizeof expected, "a duration from %gs to %gs, such as 2, 1.5s, 500ms, 5m or 1h", min, max);
  // The first character is checked because strtod would also take blanks, signs, "inf" and "nan".
  if (text.empty() || !(isdigit((unsigned char)text[0]) || text[0] == '.')) bad_value(opt, text, expected);
  char *end = nullptr;
  double v = strtod(text.c_str(), &end);
  // Whatever strtod left unread is the unit. For a lone "." it reads nothing, so the dot itself
  // ends up here and is refused as an unknown unit.
  std::string suffix = end;
  if (suffix == "ms")
    v /= 1000;
  else if (suffix == "m")
    v *= 60;
  else if (suffix == "h")
    v *= 3600;
  else if (!suffix.empty() && suffix != "s")
    bad_value(opt, text, expected);
  // Limits apply to seconds, after the unit: "500ms" is tested as 0.5. An overflowing number such
  // as "1e999" becomes infinite and stops here.
  if (!std::isfinite(v) || v < min || v > max) bad_value(opt, text, expected);
  return v;
}

workload_spec parse_workload(const std::string &opt, const std::string &text) {
  const char *expected =
      "random4k:RATE[:THREADS] (RATE 1 to 1000000 writes per second, THREADS 1 to 16) or burst4k:COUNT "
      "(COUNT 1 to "
      "1000000)";
  workload_spec w;
  const std::string burst = "burst4k:";
  if (text.rfind(burst, 0) == 0) {
    std::string n = text.substr(burst.size());
    // Seven digits are enough for 1000000, and the cap keeps the conversion below from
    // overflowing.
    if (n.empty() || n.size() > 7 || n.find_first_not_of("0123456789") != std::string::npos)
      bad_value(opt, text, expected);
    w.count = strtoull(n.c_str(), nullptr, 10);
    if (w.count < 1 || w.count > 1000000) bad_value(opt, text, expected);
    w.type = workload_spec::kind::burst;
    w.enabled = true;
    return w;
  }
  const std::string kind = "random4k:";
  if (text.rfind(kind, 0) != 0) bad_value(opt, text, expected);
  std::string rest = text.substr(kind.size());
  std::string rate = rest, threads;
  // "500:4" splits into rate "500" and threads "4"; without a colon the whole rest is the rate and
  // the default of one thread stays.
  if (size_t c = rest.find(':'); c != std::string::npos) {
    rate = rest.substr(0, c);
    threads = rest.substr(c + 1);
  }
  if (rate.empty() || rate.find_first_not_of("0123456789") != std::string::npos)
    bad_value(opt, text, expected);
  unsigned long long r = strtoull(rate.c_str(), nullptr, 10);
  if (r < 1 || r > 1000000 || rate.size() > 7) bad_value(opt, text, expected);
  w.rate = (double)r;
  // The colon is looked for again so that "500:" is refused instead of passing as one thread.
  if (!threads.empty() || rest.find(':') != std::string::npos) {
    if (threads.empty() || threads.find_first_not_of("0123456789") != std::string::npos || threads.size() > 2)
      bad_value(opt, text, expected);
    w.threads = atoi(threads.c_str());
    if (w.threads < 1 || w.threads > 16) bad_value(opt, text, expected);
  }
  w.enabled = true;
  return w;
}

std::string format_bytes(uint64_t bytes) {
  char buf[32];
  // GiB is used only for exact multiples, so no digits are lost to rounding: 1.5 GiB comes out as
  // "1536 MiB".
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
    snprintf(buf, sizeof buf, "%llu GiB", (unsigned long long)(bytes >> 30));
  else if (bytes >= (1ull << 20))
    snprintf(buf, sizeof buf, "%.1f MiB", (double)bytes / (1 << 20));
  else if (bytes >= (1ull << 10))
    snprintf(buf, sizeof buf, "%.1f KiB", (double)bytes / (1 << 10));
  else
    snprintf(buf, sizeof buf, "%llu B", (unsigned long long)bytes);
  std::string s = buf;
  // "64.0 KiB" reads better as "64 KiB".
  if (size_t p = s.find(".0 "); p != std::string::npos) s.erase(p, 2);
  return s;
}
