// A client process of the control socket, for the socket tests: the agent
// library and the user side run here, the host kernel in the test that
// started it. Each mode prints what the test waits for on stdout.
//
//   backup DIR MAJOR MINOR DEVICE FOLDER IMAGE THREADS   a full backup
//   hang-copying DIR MAJOR MINOR DEVICE FOLDER IMAGE     a full backup that stops for
//                                                        good once copying ("copying ID")
//   hang-fetch DIR                                       a fetch of change records that waits
//   stop DIR ID                                          the stop command for session ID
//   as-nobody DIR                                        attach after becoming uid 65534
//   memory-rule DIR FILE                                 commands and reads on memory inside
//                                                        and outside the registered ranges
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agent.h"
#include "backupdriver/kovdriver.h"
#include "host/user.h"
#include "serve/client.h"

namespace {

int attach(const char *dir) {
  std::string error;
  int r = kovd_attach(dir, &error);
  if (r != 0) fprintf(stderr, "socket_client: %s\n", error.c_str());
  return r;
}

kov_backup_options options(char **argv) {
  kov_backup_options o;
  o.major = atoi(argv[3]);
  o.minor = atoi(argv[4]);
  o.device_path = argv[5];
  o.backing_folder = argv[6];
  o.backing_dev = "tmpfs";
  o.image_path = argv[7];
  o.read_bytes = 256 << 10;
  o.track_changes = false;
  return o;
}

int backup(char **argv, bool hang) {
  if (attach(argv[2]) != 0) return 2;
  kov_backup_options o = options(argv);
  o.threads = hang ? 2 : atoi(argv[8]);
  if (hang) {
    o.progress = [](uint64_t, uint64_t) {
      static bool said = false;
      if (!said) {
        said = true;
        printf("copying\n");
        fflush(stdout);
      }
      for (;;) pause();
    };
  }
  try {
    kov_agent *agent = kov_agent_open();
    kov_backup_result r = kov_full_backup(agent, o);
    printf("session %d threads %d preserved %llu\n", r.session_id, r.threads_started,
           (unsigned long long)r.chunks_preserved);
    kov_agent_close(agent);
  } catch (const kov_agent_error &e) {
    fprintf(stderr, "socket_client: %s\n", e.what());
    return 1;
  }
  kovd_detach();
  return 0;
}

// The calls of an agent task, without the library: for the modes that need
// one exact command.
struct raw_agent {
  host_process *proc;
  int ctl;
  raw_agent() {
    proc = u_process_create("qel-agent");
    u_task_enter(proc, "qel-agent");
    ctl = u_open("/dev/kovdriver", O_RDWR);
  }
};

int hang_fetch(char **argv) {
  if (attach(argv[2]) != 0) return 2;
  raw_agent a;
  if (a.ctl < 0) return 1;
  auto *req = static_cast<change_recrod_request_v2 *>(u_alloc(sizeof(change_recrod_request_v2)));
  auto *arr = static_cast<change_record_usr_v2 *>(u_alloc(sizeof(change_record_usr_v2) * 4096));
  req->size = 4096;
  req->cru = arr;
  printf("fetching\n");
  fflush(stdout);
  // Waits until 4096 records are queued: longer than this process lives.
  long n = u_ioctl(a.ctl, KOV_IOC_GET_CHANGED_V2, (unsigned long)req);
  printf("fetch returned %ld\n", n);
  return 1;
}

int stop(char **argv) {
  if (attach(argv[2]) != 0) return 2;
  raw_agent a;
  if (a.ctl < 0) return 1;
  auto *ssr = static_cast<snap_shot_request *>(u_alloc(sizeof(snap_shot_request)));
  ssr->id = atoi(argv[3]);
  long r = u_ioctl(a.ctl, KOV_IOC_STOP, (unsigned long)ssr);
  printf("stop %ld\n", r);
  u_free(ssr);
  u_close(a.ctl);
  u_task_leave();
  u_process_destroy(a.proc);
  kovd_detach();
  return r == 0 ? 0 : 1;
}

// One line per case: "<case> <result> <what the daemon left in the buffer>".
int memory_rule(char **argv) {
  if (attach(argv[2]) != 0) return 2;
  raw_agent a;
  if (a.ctl < 0) return 1;
  auto version = [&](const char *name, version_info *vi) {
    vi->major = 0;
    long r = u_ioctl(a.ctl, KOV_IOC_GET_VERSION, (unsigned long)vi);
    printf("%s %ld %llu\n", name, r, vi->major);
  };
  auto *heap = static_cast<version_info *>(u_alloc(sizeof(version_info)));
  version("allocated", heap);
  u_free(heap);
  version_info stack;
  version("unregistered", &stack);
  if (u_map(&stack, sizeof(stack)) != 0) return 1;
  version("mapped", &stack);
  u_unmap(&stack);
  version("unmapped", &stack);
  // Only the first half registered: nothing may land past it.
  unsigned char half[sizeof(version_info)];
  memset(half, 0xaa, sizeof(half));
  if (u_map(half, sizeof(half) / 2) != 0) return 1;
  long r = u_ioctl(a.ctl, KOV_IOC_GET_VERSION, (unsigned long)half);
  bool tail_intact = true;
  for (size_t i = sizeof(half) / 2; i < sizeof(half); i++) tail_intact &= half[i] == 0xaa;
  printf("straddling %ld %d\n", r, tail_intact ? 1 : 0);
  u_unmap(half);
  // A file of this process, read by the daemon into memory it was not given.
  int fd = u_open(argv[3], O_RDONLY);
  char buf[64];
  ssize_t n = u_pread(fd, buf, sizeof(buf), 0);
  printf("file-unregistered %zd %d\n", n, n < 0 ? u_errno() : 0);
  char *mem = static_cast<char *>(u_alloc(sizeof(buf)));
  n = u_pread(fd, mem, sizeof(buf), 0);
  printf("file-allocated %zd %d\n", n, n > 0 ? mem[0] : 0);
  u_free(mem);
  u_close(fd);
  fflush(stdout);
  return 0;
}

int as_nobody(char **argv) {
  if (setgid(65534) != 0 || setuid(65534) != 0) {
    perror("socket_client: setuid");
    return 2;
  }
  std::string error;
  int r = kovd_attach(argv[2], &error);
  printf("attach %d: %s\n", r, error.c_str());
  if (r == 0) kovd_detach();
  return r == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "backup" && argc == 9) return backup(argv, false);
  if (mode == "hang-copying" && argc == 8) return backup(argv, true);
  if (mode == "hang-fetch") return hang_fetch(argv);
  if (mode == "stop" && argc == 4) return stop(argv);
  if (mode == "as-nobody") return as_nobody(argv);
  if (mode == "memory-rule" && argc == 4) return memory_rule(argv);
  fprintf(stderr, "socket_client: bad arguments\n");
  return 2;
}
