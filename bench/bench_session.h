// A session as the agent makes one, for the benchmarks: started on a
// partition of host disk "sda" with its lent threads, waited on until its
// copies are in the backing files, stopped. The benchmarks drive the control
// device themselves (no agent library), so what they time is the driver's.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/kovdriver.h"
#include "host/user.h"

namespace bench {

// The agent's side: its process, its descriptor of the control device and
// the folder of the backing files.
struct agent_ctx {
  host_process *process = nullptr;
  int ctl = -1;
  std::string dir;
  void enter() const { u_task_enter(process, "qel_bench"); }
};

struct lent {
  std::thread thread;
  long result = -100;
};

struct session {
  int id = -1;
  struct cow_session *cs = nullptr;
  std::vector<lent *> threads;
  // The agent's descriptors of the backing files, closed after the stop:
  // an unlinked file stays allocated while one is open.
  std::vector<int> fds;
};

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A session that failed stops preserving while its writers go on, so its
// figures would be those of no session at all.
inline bool session_failed(const session &s) {
  if (!s.cs || !atomic_read(&s.cs->error)) return false;
  fprintf(stderr, "bench: session %d failed: %s\n", s.id, s.cs->errorMsg ? s.cs->errorMsg : "?");
  return true;
}

// Starts a session on partition `minor` of "sda" (major 8) with `threads`
// lent threads of `buffer` bytes each. Its backing files are named by `tag`
// (the minor when none is given), so that several sessions of one partition
// each have their own.
inline bool start_session(const agent_ctx &a, session *s, int minor, int threads, int buffer, int tag = -1) {
  if (tag < 0) tag = minor;
  a.enter();
  auto *ssr = (struct snap_shot_request *)u_alloc(sizeof(struct snap_shot_request));
  ssr->major = 8;
  ssr->minor = minor;
  ssr->mode = KOV_MODE_USER_SPACE_FILE;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "sda%d", minor);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda%d", minor);
  std::string snap = a.dir + "/snap" + std::to_string(tag);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", snap.c_str());
  if (u_ioctl(a.ctl, KOV_IOC_START, (unsigned long)ssr) != 0) return false;
  s->id = ssr->id;
  auto *scf = (struct set_cow_file *)u_alloc(sizeof(struct set_cow_file));
  scf->id = s->id;
  scf->fd = u_open(snap.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  s->fds.push_back(scf->fd);
  snprintf(scf->backing_file, sizeof(scf->backing_file), "%s", snap.c_str());
  if (u_ioctl(a.ctl, KOV_IOC_SET_COW_FILE, (unsigned long)scf) != 0) return false;
  for (int i = 0; i < threads; i++) {
    std::string path = a.dir + "/io_" + std::to_string(tag) + "_" + std::to_string(i);
    auto *ti = (struct z9_thread_info *)u_alloc(sizeof(struct z9_thread_info));
    ti->id = i;
    ti->session_id = s->id;
    ti->file_fd = u_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    s->fds.push_back(ti->file_fd);
    ti->buffer_size = buffer;
    ti->user_addr = (unsigned long)u_alloc((size_t)buffer);
    lent *t = new lent;
    host_process *agent = a.process;
    int ctl = a.ctl;
    t->thread = std::thread([t, ti, agent, ctl] {
      u_task_enter(agent, "qel_io");
      t->result = u_ioctl(ctl, KOV_IOC_RUN_IO_THREAD, (unsigned long)ti);
      u_task_leave();
    });
    s->threads.push_back(t);
    memset(ssr, 0, sizeof(*ssr));
    ssr->id = s->id;
    if (u_ioctl(a.ctl, KOV_IOC_THREAD_WAIT, (unsigned long)ssr) != 0) return false;
  }
  down(&workLock);
  s->cs = get_cow_session_by_id(s->id);
  up(&workLock);
  return s->cs != nullptr;
}

// Stops the session and closes its backing files. False when the stop or a
// lent thread failed, or the session had failed before. `took`, when given,
// gets the seconds until the stop and every lent thread had returned;
// `at_return`, when given, runs then, before the files are closed (the
// release of their blocks is the file system's cost, not the driver's).
inline bool stop_session(const agent_ctx &a, session *s, double *took = nullptr, void (*at_return)() = nullptr) {
  double t0 = now_s();
  bool failed = session_failed(*s);
  a.enter();
  auto *ssr = (struct snap_shot_request *)u_alloc(sizeof(struct snap_shot_request));
  ssr->id = s->id;
  bool ok = u_ioctl(a.ctl, KOV_IOC_STOP, (unsigned long)ssr) == 0;
  for (lent *t : s->threads) {
    t->thread.join();
    ok = ok && t->result == 0;
    delete t;
  }
  if (took) *took = now_s() - t0;
  if (at_return) at_return();
  a.enter();
  for (int fd : s->fds)
    if (fd >= 0) u_close(fd);
  *s = session{};
  return ok && !failed;
}

// Copies queued by origin writes that no lent thread has written yet.
inline long backlog(const session &s) { return s.cs ? copy_backlog(s.cs) : 0; }

// Waits until every copy has reached its backing file (an idle thread
// writes a short backlog within 5 s).
inline bool wait_copies_written(const session &s, double seconds = 60) {
  if (!s.cs || session_failed(s)) return false;
  double end = now_s() + seconds;
  while (backlog(s) || atomic_read(&s.cs->fc_count)) {
    if (now_s() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bench
