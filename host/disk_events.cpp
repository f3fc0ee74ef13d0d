// Disk events: the watchers that frontends install to follow the disks the
// host adds and removes.
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/disk.h"

namespace {

struct watch_state {
  // Readers are the notifications in progress; the unwatch takes it
  // exclusively, so it returns only once no call of the watcher runs.
  std::shared_mutex lock;
  std::vector<std::pair<host_disk_watcher, void *>> watchers;  // lock
};

// Never destroyed: disks may be deleted while the program exits.
watch_state &watches() {
  static watch_state *s = new watch_state;
  return *s;
}

}  // namespace

void host_disk_watch(host_disk_watcher fn, void *arg) {
  watch_state &w = watches();
  std::unique_lock<std::shared_mutex> g(w.lock);
  w.watchers.emplace_back(fn, arg);
}

void host_disk_unwatch(host_disk_watcher fn, void *arg) {
  watch_state &w = watches();
  std::unique_lock<std::shared_mutex> g(w.lock);
  for (auto it = w.watchers.begin(); it != w.watchers.end(); ++it) {
    if (it->first == fn && it->second == arg) {
      w.watchers.erase(it);
      return;
    }
  }
}

void host_disk_event_notify(struct gendisk *disk, bool added) {
  watch_state &w = watches();
  std::shared_lock<std::shared_mutex> g(w.lock);
  if (w.watchers.empty()) return;
  host_disk_event ev;
  ev.added = added;
  ev.name = disk->disk_name;
  ev.major = disk->major;
  ev.first_minor = disk->first_minor;
  ev.size_bytes = (uint64_t)get_capacity(disk) << 9;
  for (auto &[fn, arg] : w.watchers) fn(ev, arg);
}
