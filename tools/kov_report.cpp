/*
 * Turns the results of a run into output: a text table, a JSON document, and messages in the
 * user's terms. print_table and print_json both read a run_summary and get their time spans from
 * window(), so the two agree on what they measure. The JSON path builds an ordered document from
 * document_head, adds the summary's keys, and hands it to print_document, which writes to stdout
 * and renders each value through inline_json. kernel_log_since collects the log lines that
 * print_json or print_kernel_log later prints. The functions at the end reword the agent's errors
 * and notes without the agent's session details.
 */
#include "tools/kov_report.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "host/klog.h"
#include "tools/kov_options.h"

namespace {

// Seconds from the second instant given to the first, each as seconds plus nanoseconds. Each
// instant becomes a double before the subtraction, so a smaller nanosecond part cannot wrap
// around: (6 s, 100000000 ns) less (5 s, 900000000 ns) is 0.2. With 0, 0 as the start, the first
// pair comes back as plain seconds.
double window(unsigned long s1, unsigned long n1, unsigned long s0, unsigned long n0) {
  return (double)s1 + (double)n1 / 1e9 - ((double)s0 + (double)n0 / 1e9);
}

// Local time of day without the date; "HH:MM:SS" and its terminator take 9 of the 16 bytes.
std::string clock_of(unsigned long t) {
  time_t tt = (time_t)t;
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A JSON string; bytes that are not UTF-8 (a file name can hold any) are
// replaced rather than passed on.
std::string json_string(const std::string &s) {
  // The library's default handler throws at such bytes, which would end the report halfway; an
  // indent of -1 keeps the result on one line.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "-" keeps a backup nobody asked to verify apart from one that failed, since `verified` is false
// in both.
std::string verify_text(const backup_row &r) {
  if (!r.verify_requested) return "-";
  return r.verified ? "ok" : "FAILED";
}

}  // namespace

// The widths in the heading's format and in the row's format must change together, or the columns
// no longer line up.
void print_table(const run_summary &s, FILE *to) {
  fprintf(to, "device %s (%s)%s%s\n", s.device.c_str(), format_bytes(s.device_bytes).c_str(),
          s.image.empty() ? "" : ", image ", s.image.c_str());
  fprintf(to, "%-13s %-8s %10s %10s %7s %11s %8s %11s %11s %9s %s\n", "backup", "freeze", "to freeze",
          "frozen", "chunks", "backing", "records", "copied", "allocated", "MiB/s", "verify");
  for (const backup_row &r : s.rows) {
    const kov_backup_result &b = r.result;
    char to_freeze[24], frozen[24];
    // The first pair is taken as a duration already, hence the zero start, while the frozen time
    // runs from that pair to the froze pair. With 2000000 ns in the first and 5500000 ns in the
    // second, and no whole seconds, the columns read "2.000 ms" and "3.500 ms".
    snprintf(to_freeze, sizeof to_freeze, "%.3f ms", window(b.sec_get_freez, b.nsec_get_freez, 0, 0) * 1e3);
    snprintf(frozen, sizeof frozen, "%.3f ms",
             window(b.sec_froze, b.nsec_froze, b.sec_get_freez, b.nsec_get_freez) * 1e3);
    // A backup sent to stdout has "-" as its `out` and no file to measure, so its allocated column
    // shows "-" and not a size of zero.
    fprintf(to, "%-13s %-8s %10s %10s %7llu %11s %8llu %11s %11s %9.1f %s\n", r.label.c_str(),
            clock_of(b.freeze_time).c_str(), to_freeze, frozen, (unsigned long long)b.chunks_preserved,
            format_bytes(b.backing_bytes).c_str(), (unsigned long long)b.records_fetched,
            format_bytes(b.bytes_copied).c_str(),
            r.out == "-" ? "-" : format_bytes(r.allocated_bytes).c_str(), b.mib_per_second,
            verify_text(r).c_str());
  }
  // The reasons are too long for a column, so they follow the table, one line per failed backup.
  for (const backup_row &r : s.rows)
    if (r.verify_requested && !r.verified)
      fprintf(to, "%s: verification failed: %s\n", r.label.c_str(), r.verify_detail.c_str());
  if (s.workload)
    fprintf(to, "workload: %llu writes, %d failed (seed %llu)\n", (unsigned long long)s.workload_writes,
            s.workload_errors, (unsigned long long)s.workload_seed);
  for (const std::string &n : s.notes) fprintf(to, "note: %s\n", n.c_str());
}

namespace {

using ojson = nlohmann::ordered_json;

// A value on one line, with the spaces after ',' and ':' that make the
// document easy to read and to grep.
std::string inline_json(const ojson &j) {
  // Builds the text recursively; an `o` that is still empty marks the first element, which gets no
  // separator. This works for arrays too because even an empty string renders as two quotes, never
  // as nothing. An object with a = 1 and b = [2,3] comes out as {"a": 1, "b": [2, 3]}, an empty
  // one as {}.
  std::string o;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      o += (o.empty() ? "" : ", ") + json_string(it.key()) + ": " + inline_json(it.value());
    return "{" + o + "}";
  }
  if (j.is_array()) {
    for (const ojson &e : j) o += (o.empty() ? "" : ", ") + inline_json(e);
    return "[" + o + "]";
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One key of the document per line; the elements of a long array (the
// backups, the kernel log) one per line.
void print_document(const ojson &doc) {
  printf("{\n");
  size_t n = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    printf("  %s: ", json_string(it.key()).c_str());
    const ojson &v = it.value();
    // An empty array takes the other branch and prints as [] on the key's own line. A new array
    // that should be spread over lines has to be named here.
    if (v.is_array() && !v.empty() && (it.key() == "backups" || it.key() == "kernel_log")) {
      printf("[");
      // The comma goes before the line break of the next element, so the last element has none
      // after it, as JSON requires.
      for (size_t i = 0; i < v.size(); i++) printf("%s\n    %s", i ? "," : "", inline_json(v[i]).c_str());
      printf("\n  ]");
    } else {
      printf("%s", inline_json(v).c_str());
    }
    printf(++n < doc.size() ? ",\n" : "\n");
  }
  printf("}\n");
}

// The keys every document starts with.
ojson document_head(const std::string &command, bool ok, const std::string &error, const std::string &code,
                    int exit_status) {
  // An ordered_json keeps its keys in the order they are first assigned, so the order of these
  // lines is the order in the output.
  ojson j;
  j["schema_version"] = kJsonSchemaVersion;
  j["command"] = command;
  j["ok"] = ok;
  j["error"] = error;
  // Null on success, whatever `code` holds, so a reader can test the key without knowing the
  // codes.
  j["error_code"] = ok ? ojson(nullptr) : ojson(code);
  j["exit_status"] = exit_status;
  return j;
}

}  // namespace

void print_json(const run_summary &s, const std::vector<std::string> *kernel_log) {
  ojson doc = document_head(s.command, s.ok, s.error, s.error_code, s.exit_status);
  doc["error_detail"] = s.error_detail;
  doc["device"] = s.device;
  doc["image"] = s.image;
  doc["device_bytes"] = s.device_bytes;
  ojson backups = ojson::array();
  for (const backup_row &r : s.rows) {
    const kov_backup_result &b = r.result;
    ojson j;
    j["label"] = r.label;
    j["out"] = r.out;
    j["session"] = b.session_id;
    j["incremental"] = b.incremental;
    j["fallback_reason"] = b.fallback_reason;
    j["freeze_time"] = b.freeze_time;
    // The same two spans as in the table, but in seconds instead of milliseconds.
    j["seconds_to_freeze"] = window(b.sec_get_freez, b.nsec_get_freez, 0, 0);
    j["seconds_frozen"] = window(b.sec_froze, b.nsec_froze, b.sec_get_freez, b.nsec_get_freez);
    j["threads"] = b.threads_started;
    j["chunks_preserved"] = b.chunks_preserved;
    j["backing_bytes"] = b.backing_bytes;
    j["records_fetched"] = b.records_fetched;
    j["ranges_copied"] = b.ranges_copied;
    j["bytes_copied"] = b.bytes_copied;
    j["bytes_allocated"] = r.allocated_bytes;
    j["seconds"] = b.seconds;
    j["mib_per_second"] = b.mib_per_second;
    j["freeze_seq"] = r.freeze_seq;
    // Null when no verification was asked for; false therefore means that one was asked for and
    // did not succeed.
    j["verified"] = r.verify_requested ? ojson(r.verified) : ojson(nullptr);
    j["verify_detail"] = r.verify_detail;
    backups.push_back(j);
  }
  doc["backups"] = backups;
  // The document describes the end of the run: a workload has stopped by
  // then ("running" false); "enabled" says whether there was one.
  doc["workload"] = {{"enabled", s.workload},
                     {"running", false},
                     {"writes", s.workload_writes},
                     {"errors", s.workload_errors},
                     {"seed", s.workload_seed}};
  doc["notes"] = s.notes;
  // A null pointer leaves the key out altogether, while an empty log gives an empty array.
  if (kernel_log) doc["kernel_log"] = *kernel_log;
  print_document(doc);
}

void print_json_error(const std::string &command, const std::string &code, const std::string &message,
                      int exit_status) {
  print_document(document_head(command, false, message, code, exit_status));
}

std::vector<std::string> kernel_log_since(size_t mark) {
  std::vector<std::string> out;
  for (const klog_line &l : klog_since(mark)) {
    // Works on a copy of the text, whose line ends are cut off because the printers add their own:
    // level 4 with "disk full\n" becomes "<4> disk full".
    std::string t = l.text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    out.push_back("<" + std::to_string(l.level) + "> " + t);
  }
  return out;
}

void print_kernel_log(const std::vector<std::string> &lines, FILE *to) {
  fprintf(to, "kernel log:\n");
  for (const std::string &l : lines) fprintf(to, "  %s\n", l.c_str());
}

std::string describe_agent_error(const kov_agent_error &e) {
  // Said in terms of the user's data and files; the agent's own account
  // (sessions, lent threads) is agent_error_detail's.
  std::string m = e.command() + ": " + e.detail();
  std::string driver = e.driver_text();
  // 15 is the length of the prefix tested for; the two must change together.
  if (driver.rfind("session error: ", 0) == 0) driver.erase(0, 15);
  if (!driver.empty()) m += "; the driver reported: " + driver;
  const std::string &a = e.action();
  // The outcome is recognised by phrases in the agent's action text, so rewording them there
  // silently drops the clause here. A snapshot that could not be stopped is tested first and wins
  // when the text also speaks of removed files.
  if (a.find("could NOT be stopped") != std::string::npos ||
      a.find("left in the driver") != std::string::npos)
    m += "; the snapshot could not be ended before kov exits, its backing files were removed";
  else if (a.find("backing files removed") != std::string::npos)
    m += "; the snapshot was ended and its backing files removed";
  return m;
}

std::string agent_error_detail(const kov_agent_error &e) { return e.what(); }

std::string user_note(const std::string &agent_message) {
  // "lent thread 2: RUN_IO_THREAD returned 1", said after the snapshot has
  // ended: the image was complete by then.
  if (agent_message.rfind("lent thread ", 0) == 0) {
    // Takes what follows the last " returned ", which is 10 characters long: the message above
    // gives status 1. Without that word the status is "?".
    size_t r = agent_message.rfind(" returned ");
    return "one of the snapshot's copy threads ended with status " +
           (r == std::string::npos ? std::string("?") : agent_message.substr(r + 10)) +
           "; the backup itself was complete";
  }
  // "kov3: incremental backup not possible ...": the session's name means
  // nothing to the user.
  size_t i = 0;
  if (agent_message.rfind("kov", 0) == 0) {
    i = 3;
    while (i < agent_message.size() && isdigit((unsigned char)agent_message[i])) i++;
    // At least one digit and then ": " must follow "kov". "kov3: text" stops at i = 4 and gives
    // "text"; "kov: text" has no digit and is returned whole.
    if (i > 3 && agent_message.compare(i, 2, ": ") == 0) return agent_message.substr(i + 2);
  }
  return agent_message;
}
