// kov: the command line of the snapshot driver.
//
// It runs the driver on the host kernel inside this process: each command
// builds the machine it works on (disks, the file-system stand-in, a
// workload), drives the backup through the agent library and takes it all
// down again before it exits.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/debug.h"
#include "tools/kov_commands.h"
#include "tools/kov_options.h"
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
    "  backup   back up a disk image file or one of its partitions\n"
#ifdef KOV_HAVE_SERVE
    "  serve    the daemon: disks of this machine through the driver, as files\n"
    "           that the machine's kernel mounts (through loop devices)\n"
#endif
    "  attach   a loop device over a file of the daemon (`kov attach data`)\n"
    "  help     show this text, or `kov help <command>` for one command\n"
    "\n"
    "Every command takes --help. Exit status: 0 on success, 1 on failure,\n"
    "2 for a bad command line, 128 + the signal when interrupted.\n";

int usage_fail(const std::string &why, const char *usage) {
  fprintf(stderr, "kov: %s\n", why.c_str());
  fprintf(stderr, "Try '%s' for more information.\n", usage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    if (cmd == "help" && argc > 2) {
      std::string which = argv[2];
      if (which == "demo") return fputs(kDemoUsage, stdout), 0;
      if (which == "backup") return fputs(kBackupUsage, stdout), 0;
      if (which == "attach") return fputs(kAttachUsage, stdout), 0;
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
  int (*run)(int, char **) = cmd == "demo"     ? cmd_demo
                             : cmd == "backup" ? cmd_backup
                             : cmd == "attach" ? cmd_attach
                                               : nullptr;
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
    return usage_fail(e.what(), ("kov " + cmd + " --help").c_str());
  } catch (const std::exception &e) {
    fprintf(stderr, "kov: %s\n", e.what());
    return 1;
  }
}
