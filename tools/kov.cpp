// kov: the command line of the snapshot driver.
//
// It runs the driver on the host kernel inside this process: each command
// builds the machine it works on (disks, the file-system stand-in, a
// workload), drives the backup through the agent library and takes it all
// down again before it exits.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/debug.h"
#include "tools/kov_commands.h"
#include "tools/kov_options.h"
#include "tools/kov_report.h"
#include "tools/kov_signals.h"

#ifdef KOV_HAVE_SERVE
#include "serve/daemon.h"
#endif

namespace {

const char kUsage[] =
    "usage: kov <command> [options]\n"
    "\n"
    "commands:\n"
    "  demo     snapshots and backups (one full, one incremental) of a busy\n"
    "           memory disk, verified byte for byte\n"
    "  backup   back up a disk image file or one of its partitions, or with\n"
    "           --from a disk of a running `kov serve`\n"
#ifdef KOV_HAVE_SERVE
    "  serve    the daemon: disks of this machine through the driver, as files\n"
    "           that the machine's kernel mounts (through loop devices)\n"
#endif
    "  attach   a loop device over a file of the daemon (`kov attach data`)\n"
    "  snapshot start, stop, list snapshots kept by a running `kov serve`\n"
    "  version  the versions of kov and of the driver (also: kov --version)\n"
    "  help     show this text, or `kov help <command>` for one command\n"
    "\n"
    "Every command takes --help. Exit status: 0 on success, 1 on failure,\n"
    "2 for a bad command line, 128 + the signal when interrupted.\n";

int usage_fail(const std::string &why, const char *usage) {
  fprintf(stderr, "kov: %s\n", why.c_str());
  fprintf(stderr, "Try '%s' for more information.\n", usage);
  return 2;
}

// Whether the command line asks for JSON: then every outcome, a bad command
// line included, is one JSON document on stdout.
bool wants_json(int argc, char **argv) {
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// What was printed must have reached stdout: a full disk or a failing
// device is a failure, said on stderr. A reader that closed the pipe early
// (`kov help | head`) chose to stop reading: that is no failure of kov's.
// (An image streamed with --out - is checked where it is written.)
int check_stdout(int status) {
  if (fflush(stdout) == 0 && !ferror(stdout)) return status;
  if (errno == EPIPE) return status;
  fprintf(stderr, "kov: cannot write to standard output: %s\n", strerror(errno));
  return status == 0 ? 1 : status;
}

int run_main(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) {
  // Writes to a closed pipe fail with EPIPE instead of ending the process
  // without a word: an image streamed to a reader that went away is a
  // failed backup, and said so.
  signal(SIGPIPE, SIG_IGN);
  int status = run_main(argc, argv);
  return check_stdout(status);
}

namespace {

int run_main(int argc, char **argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    if (cmd == "help" && argc > 2) {
      std::string which = argv[2];
      if (which == "demo") return fputs(kDemoUsage, stdout), 0;
      if (which == "backup") return fputs(kBackupUsage, stdout), fputs(kBackupFromUsage, stdout), 0;
      if (which == "version") return fputs(kVersionUsage, stdout), 0;
      if (which == "attach") return fputs(kAttachUsage, stdout), 0;
      if (which == "snapshot") {
        char help[] = "--help";
        char *args[] = {help, nullptr};
        return cmd_snapshot(1, args);
      }
#ifdef KOV_HAVE_SERVE
      if (which == "serve") {
        char name[] = "serve", help[] = "--help";
        char *args[] = {name, help, nullptr};
        return serve_main(2, args);
      }
#endif
      return usage_fail("unknown command '" + which + "'", "kov help");
    }
    fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version" || cmd == "-V") cmd = "version";
#ifdef KOV_HAVE_SERVE
  // The daemon owns its signals, its exit and its own command line.
  if (cmd == "serve") {
    int status = serve_main(argc - 1, argv + 1);
    if (unsigned long bugs = host_bug_count(); bugs > 0) {
      fprintf(stderr, "kov: the host kernel reported %lu BUG(s) during the run\n", bugs);
      return 1;
    }
    return status;
  }
#endif
  int (*run)(int, char **) = cmd == "demo"       ? cmd_demo
                             : cmd == "backup"   ? cmd_backup
                             : cmd == "attach"   ? cmd_attach
                             : cmd == "snapshot" ? cmd_snapshot
                                                 : nullptr;
  if (cmd == "version") run = cmd_version;
  if (!run) return usage_fail("unknown command '" + cmd + "'", "kov help");
  interrupt_install();
  try {
    int status = run(argc - 2, argv + 2);
    // The host's debug checks (sleeping in atomic context, unbalanced
    // locks) have printed their reports already; a run with any is broken.
    if (unsigned long bugs = host_bug_count(); bugs > 0) {
      fprintf(stderr, "kov: the host kernel reported %lu BUG(s) during the run\n", bugs);
      return 1;
    }
    return status;
  } catch (const usage_error &e) {
    if (wants_json(argc, argv)) print_json_error(cmd, "usage", e.what(), 2);
    return usage_fail(e.what(), ("kov " + cmd + " --help").c_str());
  } catch (const std::exception &e) {
    // A stop asked for by a signal ends with 128 + the signal, wherever
    // the command was.
    int status = interrupt_signal() ? interrupt_status() : 1;
    if (wants_json(argc, argv))
      print_json_error(cmd, interrupt_signal() ? "interrupted" : "input", e.what(), status);
    fprintf(stderr, "kov: %s\n", e.what());
    return status;
  }
}

}  // namespace
