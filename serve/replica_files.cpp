// The replicas' files, kept current from the host's disk events.
#include "serve/replica_files.h"

#include "host/disk.h"
#include "host/types.h"
#include "serve/frontend.h"

namespace {

struct follower {
  frontend *fe;
  replica_change_fn changed;
};

// Set before the watcher is installed and cleared after it is removed, so
// the watcher never sees it change.
follower *g_follower = nullptr;

void on_disk_event(const host_disk_event &ev, void *arg) {
  follower *f = (follower *)arg;
  int id = replica_id_of(ev.name);
  if (!id) return;
  if (ev.added) {
    frontend_device d{ev.name, MKDEV(ev.major, ev.first_minor), ev.size_bytes, false};
    if (f->fe->add_device(d) != 0) return;  // the name is shown already
  } else {
    f->fe->remove_device(ev.name);
  }
  if (f->changed) f->changed(id, ev.added, ev.name, ev.size_bytes);
}

}  // namespace

int replica_id_of(const std::string &name) {
  if (name.size() < 4 || name.size() > 8 || name.compare(0, 3, "kov") != 0 || name[3] == '0') return 0;
  int id = 0;
  for (size_t i = 3; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return 0;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

void replica_files_follow(frontend *fe, replica_change_fn changed) {
  if (g_follower) return;
  g_follower = new follower{fe, std::move(changed)};
  host_disk_watch(on_disk_event, g_follower);
}

void replica_files_unfollow() {
  if (!g_follower) return;
  host_disk_unwatch(on_disk_event, g_follower);
  delete g_follower;
  g_follower = nullptr;
}
