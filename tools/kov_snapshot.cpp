// `kov snapshot start|stop|list|status`: snapshots kept by a running
// `kov serve`, through daemon-level requests on its control socket.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/client.h"
#include "tools/kov_commands.h"
#include "tools/kov_options.h"

using nlohmann::json;

namespace {

const char kSnapshotFooter[] =
    "Snapshots live in the daemon (`kov serve`), which keeps the backing files\n"
    "and lends the I/O threads, until `kov snapshot stop` or the daemon's exit.\n"
    "A replica is the file <dir>/dev/kov<ID> while its snapshot lives.\n"
    "\n"
    "exit status: 0 on success, 1 when the daemon refused or is not running,\n"
    "2 for a bad command line.";

// One request; the reply's "ok" checked. Throws failure with the daemon's
// message.
json ask(const std::string &dir, const json &req) {
  // A reply passes three checks in turn: the request got through, the text is a JSON object, and
  // its "ok" is true. Callers therefore only handle granted requests; every refusal arrives as an
  // exception.
  std::string reply, error;
  if (int r = kovd_request(dir, req.dump(), &reply, &error); r != 0)
    throw failure(error.empty() ? "cannot reach the kov daemon at " + dir + "/control" : error);
  // With exceptions turned off, bad text gives a discarded value instead of a parse error, so the
  // message below can quote the reply.
  json j = json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw failure("the daemon sent a reply that is not JSON: " + reply);
  // A reply without "ok" counts as a refusal.
  if (!j.value("ok", false)) throw failure(j.value("message", std::string("the daemon refused the request")));
  return j;
}

// Milliseconds with one decimal and no unit, which the callers supply: 0.0123 gives "12.3".
std::string ms(double seconds) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", seconds * 1e3);
  return b;
}

std::string clock_of(unsigned long t) {
  // Callers pass 0 when the reply has no freeze time; without this test it would show as the clock
  // time of the epoch.
  if (!t) return "-";
  time_t tt = (time_t)t;
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Each field is read with a default, so a key missing from an entry gives an empty, zero or "-"
// column instead of an exception that cuts the table short.
void print_table(const json &list) {
  printf("%-4s %-12s %-12s %-7s %-8s %10s %8s %-26s %s\n", "ID", "DISK", "DEVICE", "OWNER", "FREEZE",
         "FROZEN ms", "CHUNKS", "REPLICA", "STATE");
  for (const json &s : list) {
    std::string disk = s.value("disk", std::string());
    std::string err = s.value("error", std::string());
    // The strings built in this call live until printf returns, which is what keeps their c_str()
    // pointers valid.
    printf("%-4d %-12s %-12s %-7s %-8s %10s %8llu %-26s %s\n", s.value("id", 0),
           disk.empty() ? "-" : disk.c_str(), s.value("host_device", std::string()).c_str(),
           s.value("daemon", false) ? "daemon" : "agent", clock_of(s.value("freeze_time", 0ul)).c_str(),
           ms(s.value("seconds_frozen", 0.0)).c_str(), (unsigned long long)s.value("chunks_preserved", 0ull),
           s.value("replica_file", std::string()).c_str(), err.empty() ? "ok" : ("FAILED: " + err).c_str());
  }
}

// Takes the single object of a status reply, with the same defaults for missing keys as the table.
void print_status(const json &s) {
  auto line = [](const char *k, const std::string &v) { printf("%-18s %s\n", k, v.c_str()); };
  std::string disk = s.value("disk", std::string());
  line("snapshot", std::to_string(s.value("id", 0)));
  line("disk", (disk.empty() ? std::string("-") : disk) + " (" + s.value("host_device", std::string()) + ")");
  line("owner",
       s.value("daemon", false) ? "daemon (kov snapshot start)" : "another agent (a running backup)");
  line("replica", s.value("replica_file", std::string()));
  line("device size", format_bytes(s.value("device_bytes", 0ull)));
  line("frozen at", clock_of(s.value("freeze_time", 0ul)));
  line("to freeze", ms(s.value("seconds_to_freeze", 0.0)) + " ms");
  line("frozen for", ms(s.value("seconds_frozen", 0.0)) + " ms");
  line("chunks preserved", std::to_string(s.value("chunks_preserved", 0ull)));
  // Shown only for the daemon's own snapshots; for another agent's session the defaults would
  // print as 0 threads and an empty folder.
  if (s.value("daemon", false)) {
    line("lent threads", std::to_string(s.value("threads", 0)));
    line("backing folder", s.value("backing_dir", std::string()));
  }
  std::string err = s.value("error", std::string());
  line("state", err.empty() ? "ok" : "FAILED: " + err);
}

}  // namespace

// Parses the words after `kov snapshot`, sends one request for the chosen subcommand and prints
// the reply. Bad usage leaves as usage_error and a refused request as failure, so the return at
// the end is reached only on success.
int cmd_snapshot(int argc, char **argv) {
  CLI::App app{"Snapshots kept by the kov daemon.", "kov snapshot"};
  app.footer(kSnapshotFooter);
  app.require_subcommand(1);
  app.fallthrough();  // --dir after the subcommand too
  std::string dir = "/run/kov";
  // One variable serves the --json flag of all four subcommands, as `id` serves both stop and
  // status; that works because exactly one subcommand is required.
  bool as_json = false;
  app.add_option("--dir", dir, "the daemon's folder (kov serve --dir)")->capture_default_str();

  CLI::App *start = app.add_subcommand("start", "take a snapshot of a disk or partition and keep it");
  std::string disk, backing_dir;
  int threads = 4;
  start->add_option("DISK", disk, "the daemon's name of the disk or partition: data, data1")->required();
  start->add_option("--threads", threads, "I/O threads the daemon lends to the driver")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  start->add_option("--backing-dir", backing_dir, "folder for the backing files (default: the daemon's)");
  start->add_flag("--json", as_json, "print the daemon's reply as JSON");

  int id = 0;
  CLI::App *stop = app.add_subcommand("stop", "stop a snapshot of the daemon; its backing files are removed");
  stop->add_option("ID", id, "the snapshot's id")->required()->check(CLI::Range(1, 1 << 20));
  stop->add_flag("--json", as_json, "print the daemon's reply as JSON");

  CLI::App *list = app.add_subcommand("list", "every snapshot session of the driver");
  list->add_flag("--json", as_json, "print the list as JSON");

  CLI::App *status = app.add_subcommand("status", "one snapshot in detail");
  status->add_option("ID", id, "the snapshot's id")->required()->check(CLI::Range(1, 1 << 20));
  status->add_flag("--json", as_json, "print it as JSON");

  // Finds the first word that is not an option before the parser runs, so that a mistyped
  // subcommand gets a message listing the valid ones.
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    // Skips the folder that follows --dir, which would otherwise be taken for the subcommand: in
    // `--dir /tmp/k list` the next word looked at is "list". Another option with a value, allowed
    // before the subcommand, needs the same step.
    if (a == "--dir") i++;
    if (a.empty() || a[0] == '-') continue;
    if (a != "start" && a != "stop" && a != "list" && a != "status")
      throw usage_error("unknown subcommand '" + a + "' (start, stop, list or status)");
    break;
  }
  // The parser takes the first element as the program's name and skips it; argv here starts with
  // the first real argument.
  std::vector<const char *> args{"kov snapshot"};
  for (int i = 0; i < argc; i++) args.push_back(argv[i]);
  try {
    app.parse((int)args.size(), args.data());
  } catch (const CLI::CallForHelp &e) {
    // The help requests derive from ParseError, so they must be caught before it or asking for
    // help would become a usage error. exit() prints the help and returns the status.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    throw usage_error(e.what());
  }

  if (start->parsed()) {
    json req{{"op", "snapshot.start"}, {"disk", disk}, {"threads", threads}};
    // Left out of the request when not given, which leaves the choice to the daemon.
    if (!backing_dir.empty()) {
      // The daemon opens the folder itself: give it a path it can resolve.
      if (backing_dir[0] != '/') {
        // The daemon's working directory need not be this process's: "snap" given in /srv is sent
        // as "/srv/snap".
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) backing_dir = std::string(cwd) + "/" + backing_dir;
      }
      req["backing_dir"] = backing_dir;
    }
    json r = ask(dir, req);
    const json &s = r["snapshot"];
    if (as_json) {
      printf("%s\n", s.dump(2).c_str());
    } else {
      // Only the id goes to stdout, where a script can capture it; the sentence about the replica
      // goes to stderr.
      printf("%d\n", s.value("id", 0));
      fprintf(stderr, "kov: snapshot %d of %s: replica %s\n", s.value("id", 0), disk.c_str(),
              s.value("replica_file", std::string()).c_str());
    }
  } else if (stop->parsed()) {
    json r = ask(dir, {{"op", "snapshot.stop"}, {"id", id}});
    // Without --json a successful stop prints nothing, and the exit status alone tells the result.
    if (as_json) printf("%s\n", r["snapshot"].dump(2).c_str());
  } else if (list->parsed()) {
    json r = ask(dir, {{"op", "snapshot.list"}});
    if (as_json)
      printf("%s\n", r["snapshots"].dump(2).c_str());
    else
      print_table(r["snapshots"]);
  } else if (status->parsed()) {
    json r = ask(dir, {{"op", "snapshot.status"}, {"id", id}});
    if (as_json)
      printf("%s\n", r["snapshot"].dump(2).c_str());
    else
      print_status(r["snapshot"]);
  }
  return 0;
}
