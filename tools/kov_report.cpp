#include "tools/kov_report.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "host/klog.h"
#include "tools/kov_options.h"

namespace {

double window(unsigned long s1, unsigned long n1, unsigned long s0, unsigned long n0) {
  return (double)s1 + (double)n1 / 1e9 - ((double)s0 + (double)n0 / 1e9);
}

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
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string verify_text(const backup_row &r) {
  if (!r.verify_requested) return "-";
  return r.verified ? "ok" : "FAILED";
}

}  // namespace

void print_table(const run_summary &s, FILE *to) {
  fprintf(to, "device %s (%s)%s%s\n", s.device.c_str(), format_bytes(s.device_bytes).c_str(),
          s.image.empty() ? "" : ", image ", s.image.c_str());
  fprintf(to, "%-13s %-8s %10s %10s %7s %11s %8s %11s %11s %9s %s\n", "backup", "freeze", "to freeze",
          "frozen", "chunks", "backing", "records", "copied", "allocated", "MiB/s", "verify");
  for (const backup_row &r : s.rows) {
    const kov_backup_result &b = r.result;
    char to_freeze[24], frozen[24];
    snprintf(to_freeze, sizeof to_freeze, "%.3f ms", window(b.sec_get_freez, b.nsec_get_freez, 0, 0) * 1e3);
    snprintf(frozen, sizeof frozen, "%.3f ms",
             window(b.sec_froze, b.nsec_froze, b.sec_get_freez, b.nsec_get_freez) * 1e3);
    fprintf(to, "%-13s %-8s %10s %10s %7llu %11s %8llu %11s %11s %9.1f %s\n", r.label.c_str(),
            clock_of(b.freeze_time).c_str(), to_freeze, frozen, (unsigned long long)b.chunks_preserved,
            format_bytes(b.backing_bytes).c_str(), (unsigned long long)b.records_fetched,
            format_bytes(b.bytes_copied).c_str(),
            r.out == "-" ? "-" : format_bytes(r.allocated_bytes).c_str(), b.mib_per_second,
            verify_text(r).c_str());
  }
  for (const backup_row &r : s.rows)
    if (r.verify_requested && !r.verified)
      fprintf(to, "%s: verification failed: %s\n", r.label.c_str(), r.verify_detail.c_str());
  if (s.workload)
    fprintf(to, "workload: %llu writes, %d failed (seed %llu)\n", (unsigned long long)s.workload_writes,
            s.workload_errors, (unsigned long long)s.workload_seed);
  for (const std::string &n : s.notes) fprintf(to, "note: %s\n", n.c_str());
}

void print_json(const run_summary &s, const std::vector<std::string> *kernel_log) {
  printf("{\n  \"schema_version\": %d,\n", kJsonSchemaVersion);
  printf(
      "  \"command\": %s,\n  \"ok\": %s,\n  \"device\": %s,\n  \"image\": %s,\n  \"device_bytes\": "
      "%llu,\n",
      json_string(s.command).c_str(), s.ok ? "true" : "false", json_string(s.device).c_str(),
      json_string(s.image).c_str(), (unsigned long long)s.device_bytes);
  printf(
      "  \"error\": %s,\n  \"error_detail\": %s,\n  \"error_code\": %s,\n  \"exit_status\": %d,\n  "
      "\"backups\": [",
      json_string(s.error).c_str(), json_string(s.error_detail).c_str(),
      s.ok ? "null" : json_string(s.error_code).c_str(), s.exit_status);
  for (size_t i = 0; i < s.rows.size(); i++) {
    const backup_row &r = s.rows[i];
    const kov_backup_result &b = r.result;
    printf(
        "%s\n    {\"label\": %s, \"out\": %s, \"session\": %d, \"incremental\": %s, \"fallback_reason\": "
        "%s,\n",
        i ? "," : "", json_string(r.label).c_str(), json_string(r.out).c_str(), b.session_id,
        b.incremental ? "true" : "false", json_string(b.fallback_reason).c_str());
    printf(
        "     \"freeze_time\": %lu, \"seconds_to_freeze\": %.9f, \"seconds_frozen\": %.9f, \"threads\": "
        "%d,\n",
        b.freeze_time, window(b.sec_get_freez, b.nsec_get_freez, 0, 0),
        window(b.sec_froze, b.nsec_froze, b.sec_get_freez, b.nsec_get_freez), b.threads_started);
    printf(
        "     \"chunks_preserved\": %llu, \"backing_bytes\": %llu, \"records_fetched\": %llu, "
        "\"ranges_copied\": %llu,\n",
        (unsigned long long)b.chunks_preserved, (unsigned long long)b.backing_bytes,
        (unsigned long long)b.records_fetched, (unsigned long long)b.ranges_copied);
    printf(
        "     \"bytes_copied\": %llu, \"bytes_allocated\": %llu, \"seconds\": %.3f, \"mib_per_second\": "
        "%.1f, "
        "\"freeze_seq\": %llu,\n",
        (unsigned long long)b.bytes_copied, (unsigned long long)r.allocated_bytes, b.seconds,
        b.mib_per_second, (unsigned long long)r.freeze_seq);
    printf("     \"verified\": %s, \"verify_detail\": %s}",
           r.verify_requested ? (r.verified ? "true" : "false") : "null",
           json_string(r.verify_detail).c_str());
  }
  printf("%s],\n", s.rows.empty() ? "" : "\n  ");
  // The document describes the end of the run: a workload has stopped by
  // then ("running" false); "enabled" says whether there was one.
  printf(
      "  \"workload\": {\"enabled\": %s, \"running\": false, \"writes\": %llu, \"errors\": %d, \"seed\": "
      "%llu},\n",
      s.workload ? "true" : "false", (unsigned long long)s.workload_writes, s.workload_errors,
      (unsigned long long)s.workload_seed);
  printf("  \"notes\": [");
  for (size_t i = 0; i < s.notes.size(); i++) printf("%s%s", i ? ", " : "", json_string(s.notes[i]).c_str());
  printf("]");
  if (kernel_log) {
    printf(",\n  \"kernel_log\": [");
    for (size_t i = 0; i < kernel_log->size(); i++)
      printf("%s\n    %s", i ? "," : "", json_string((*kernel_log)[i]).c_str());
    printf("%s]", kernel_log->empty() ? "" : "\n  ");
  }
  printf("\n}\n");
}

void print_json_error(const std::string &command, const std::string &code, const std::string &message,
                      int exit_status) {
  nlohmann::ordered_json j;
  j["schema_version"] = kJsonSchemaVersion;
  j["command"] = command;
  j["ok"] = false;
  j["error"] = message;
  j["error_code"] = code;
  j["exit_status"] = exit_status;
  printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

std::vector<std::string> kernel_log_since(size_t mark) {
  std::vector<std::string> out;
  for (const klog_line &l : klog_since(mark)) {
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
  if (driver.rfind("session error: ", 0) == 0) driver.erase(0, 15);
  if (!driver.empty()) m += "; the driver reported: " + driver;
  const std::string &a = e.action();
  if (a.find("could NOT be stopped") != std::string::npos ||
      a.find("left in the driver") != std::string::npos)
    m += "; the snapshot could not be ended before kov exits, its backing files were removed";
  else if (a.find("backing files removed") != std::string::npos)
    m += "; the snapshot was ended and its backing files removed";
  return m;
}

std::string agent_error_detail(const kov_agent_error &e) { return e.what(); }

std::string user_note(const std::string &agent_message) {
  // "kov3: incremental backup not possible ...": the session's name means
  // nothing to the user.
  size_t i = 0;
  if (agent_message.rfind("kov", 0) == 0) {
    i = 3;
    while (i < agent_message.size() && isdigit((unsigned char)agent_message[i])) i++;
    if (i > 3 && agent_message.compare(i, 2, ": ") == 0) return agent_message.substr(i + 2);
  }
  return agent_message;
}
