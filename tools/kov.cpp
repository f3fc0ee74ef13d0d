// kov: the command line of the snapshot driver.
//
// For now it has one job, `kov demo`: load the driver on the host kernel,
// talk to it through its control device as the backup agent does, unload it,
// and show the kernel log of all that.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "backupdriver/kovdriver.h"
#include "host/klog.h"
#include "host/user.h"

namespace {

const char kUsage[] =
    "usage: kov <command> [options]\n"
    "\n"
    "commands:\n"
    "  demo [--log]   load the driver, query its version, shut it down and\n"
    "                 unload it; prints the kernel log of the run\n"
    "  --help         show this text\n";

int usage_error(const char *why) {
  fprintf(stderr, "kov: %s\n%s", why, kUsage);
  return 2;
}

void print_kernel_log() {
  printf("kernel log:\n");
  for (const klog_line &l : klog_lines()) printf("  <%d> %s\n", l.level, l.text.c_str());
}

// One agent session against the control device; false (with the reason on
// stderr) at the first step that fails.
bool run_demo() {
  if (int r = u_insmod("kov"); r != 0) {
    fprintf(stderr, "kov: loading the driver failed (%d)\n", r);
    return false;
  }
  bool ok = false;
  int fd = u_open("/dev/kovdriver", O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "kov: cannot open /dev/kovdriver (errno %d)\n", u_errno());
  } else {
    auto *vi = static_cast<version_info *>(u_alloc(sizeof(version_info)));
    if (u_ioctl(fd, KOV_IOC_GET_VERSION, reinterpret_cast<unsigned long>(vi)) != 0) {
      fprintf(stderr, "kov: version query failed (errno %d)\n", u_errno());
    } else {
      printf("kov driver version %llu.%llu.%llu build %llu\n", vi->major, vi->minor, vi->maint, vi->build);
      if (u_ioctl(fd, KOV_IOC_UNLOAD, 0) != 0)
        fprintf(stderr, "kov: unload command failed (errno %d)\n", u_errno());
      else
        ok = true;
    }
    u_free(vi);
    u_close(fd);
  }
  if (int r = u_rmmod("kov"); r != 0) {
    fprintf(stderr, "kov: removing the driver failed (%d)\n", r);
    ok = false;
  }
  return ok;
}

int cmd_demo(int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    // The log is always shown for now; --log is accepted for scripts that
    // will keep asking for it once the demo grows quieter.
    if (strcmp(argv[i], "--log") != 0) return usage_error((std::string("unknown option ") + argv[i]).c_str());
  }
  // The driver serves its agent's processes by their "qel" name.
  host_process *agent = u_process_create("qel-agent");
  u_task_enter(agent, "qel-agent");
  bool ok = run_demo();
  u_task_leave();
  u_process_destroy(agent);
  print_kernel_log();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage_error("no command given");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "demo") return cmd_demo(argc - 2, argv + 2);
  return usage_error(("unknown command " + cmd).c_str());
}
