// The machine's file systems on the daemon's devices: from a host device to
// the loop devices over the file that shows it, to their mount points, then
// syncfs, FIFREEZE and FITHAW (serve/realfs.h).
//
// The host serialises freeze and thaw of one device (bd_fsfreeze_mutex), so
// a device has at most one freeze of ours at a time. state_lock guards the
// table of frozen file systems only; no system call runs under it except
// in realfs_remove, after the hook is gone.
#include "serve/realfs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "serve/machine_mounts.h"

namespace {

struct frozen_fs {
  int fd;            // a directory of it, which keeps the same file system
  std::string path;  // where it was found, for messages
};

std::mutex state_lock;
// Guarded by state_lock:
realfs_config config;
std::map<dev_t, std::vector<frozen_fs>> frozen;  // by host device

// The machine's block devices that show `dev`, mounted or not.
void find_devices(const realfs_config &cfg, const fs_external_dev &dev, std::vector<realfs_target> *out) {
  std::string own = cfg.device_file ? cfg.device_file(dev.dev) : "";
  std::string whole = dev.partno > 0 && cfg.device_file ? cfg.device_file(dev.disk) : "";
  if (own.empty() && whole.empty()) return;
  // A deleted backing file is shown with " (deleted)" and is no longer the
  // daemon's file: the comparisons are exact.
  for (const loop_device &l : machine_loops(cfg.sys_block)) {
    realfs_target t{l.name, l.major, l.minor, {}};
    if (!own.empty() && l.backing_file == own && l.offset == 0) {
      out->push_back(t);
    } else if (!whole.empty() && l.backing_file == whole) {
      if (l.offset == 0) {
        // The loop's own partition K, present when it scans partitions.
        for (const loop_partition &p : l.partitions)
          if (p.partno == dev.partno) out->push_back({p.name, p.major, p.minor, {}});
      } else if (l.offset == (unsigned long long)dev.start_sect * 512 &&
                 (l.sizelimit == 0 || l.sizelimit == (unsigned long long)dev.nr_sects * 512)) {
        out->push_back(t);
      }
    }
  }
}

// Whether the file system whose files report major:minor sits on a loop
// device (or a partition of one) over a file whose path begins with
// `files_prefix`: by the device's number, or by its /dev name as the
// mount's source where the number is not the device's own (btrfs).
bool served(const std::vector<mount_entry> &mounts, const std::vector<loop_device> &loops, unsigned int maj,
            unsigned int min, const std::string &files_prefix) {
  std::vector<std::string> sources;
  for (const mount_entry &m : mounts)
    if (m.dev_major == maj && m.dev_minor == min) sources.push_back(m.source);
  auto is = [&](const std::string &name, unsigned int a, unsigned int b) {
    if (a == maj && b == min) return true;
    for (const std::string &src : sources)
      if (src == "/dev/" + name) return true;
    return false;
  };
  for (const loop_device &l : loops) {
    if (l.backing_file.compare(0, files_prefix.size(), files_prefix) != 0) continue;
    if (is(l.name, l.major, l.minor)) return true;
    for (const loop_partition &p : l.partitions)
      if (is(p.name, p.major, p.minor)) return true;
  }
  return false;
}

// A directory of the mounted file system: the first of its mount points
// that still shows it (one may be covered by a later mount), or -errno.
int open_fs(const realfs_target &t, std::string *where) {
  int err = -ENOENT;
  for (const realfs_mount &m : t.mounts) {
    int fd = open(m.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = -errno;
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && major(st.st_dev) == m.major && minor(st.st_dev) == m.minor) {
      *where = m.path;
      return fd;
    }
    close(fd);
  }
  return err;
}

realfs_config current_config() {
  std::lock_guard<std::mutex> g(state_lock);
  return config;
}

int op_mounted(const fs_external_dev *dev, void *) {
  std::vector<realfs_target> targets;
  int ret = realfs_find(current_config(), *dev, &targets);
  if (ret) return ret;
  return targets.empty() ? 0 : 1;
}

int op_sync(const fs_external_dev *dev, void *) {
  std::vector<realfs_target> targets;
  int ret = realfs_find(current_config(), *dev, &targets);
  for (const realfs_target &t : targets) {
    std::string where;
    int fd = open_fs(t, &where);
    if (fd < 0) {
      if (!ret) ret = fd;
      continue;
    }
    if (syncfs(fd) && !ret) ret = -errno;
    close(fd);
  }
  return ret;
}

void thaw_all(std::vector<frozen_fs> *fss, int *first_error) {
  std::vector<frozen_fs> left;
  for (auto it = fss->rbegin(); it != fss->rend(); ++it) {
    // EINVAL: not frozen any more, somebody thawed it; it is thawed all the
    // same.
    if (ioctl(it->fd, FITHAW, 0) && errno != EINVAL) {
      if (!*first_error) *first_error = -errno;
      left.insert(left.begin(), *it);
      continue;
    }
    close(it->fd);
  }
  fss->swap(left);
}

int op_freeze(const fs_external_dev *dev, void *) {
  std::vector<realfs_target> targets;
  int ret = realfs_find(current_config(), *dev, &targets);
  if (!ret && targets.empty()) ret = -ENODEV;  // unmounted since the host asked
  std::vector<frozen_fs> done;
  for (size_t i = 0; !ret && i < targets.size(); i++) {
    frozen_fs f;
    f.fd = open_fs(targets[i], &f.path);
    if (f.fd < 0) {
      ret = f.fd;
      break;
    }
    // The sync first keeps the frozen window short; FIFREEZE writes back
    // whatever came after it. EBUSY: frozen already, by somebody else.
    if (syncfs(f.fd) || ioctl(f.fd, FIFREEZE, 0)) {
      ret = -errno;
      close(f.fd);
      break;
    }
    done.push_back(f);
  }
  if (ret) {
    int ignored = 0;
    thaw_all(&done, &ignored);
    for (const frozen_fs &f : done) {
      fprintf(stderr, "kov serve: could not thaw the file system at %s: %s\n", f.path.c_str(),
              strerror(-ignored));
      close(f.fd);
    }
    return ret;
  }
  std::lock_guard<std::mutex> g(state_lock);
  std::vector<frozen_fs> &slot = frozen[dev->dev];
  slot.insert(slot.end(), done.begin(), done.end());
  return 0;
}

int op_thaw(const fs_external_dev *dev, void *) {
  std::vector<frozen_fs> fss;
  {
    std::lock_guard<std::mutex> g(state_lock);
    auto it = frozen.find(dev->dev);
    if (it == frozen.end()) return -EINVAL;
    fss.swap(it->second);
    frozen.erase(it);
  }
  int ret = 0;
  thaw_all(&fss, &ret);
  if (!fss.empty()) {
    // Kept for the next thaw: the host counts the device as still frozen.
    std::lock_guard<std::mutex> g(state_lock);
    std::vector<frozen_fs> &slot = frozen[dev->dev];
    slot.insert(slot.end(), fss.begin(), fss.end());
  }
  return ret;
}

const fs_external_ops realfs_ops = {op_mounted, op_sync, op_freeze, op_thaw, nullptr};

}  // namespace

int realfs_find(const realfs_config &cfg, const fs_external_dev &dev, std::vector<realfs_target> *out) {
  out->clear();
  std::vector<realfs_target> devices;
  find_devices(cfg, dev, &devices);
  if (devices.empty()) return 0;
  std::vector<mount_entry> mounts;
  if (!machine_mounts(cfg.mountinfo, &mounts)) return -EIO;
  for (const mount_entry &m : mounts) {
    for (realfs_target &t : devices) {
      if ((m.dev_major == t.major && m.dev_minor == t.minor) || m.source == "/dev/" + t.name) {
        t.mounts.push_back({m.mount_point, m.dev_major, m.dev_minor});
        break;
      }
    }
  }
  for (realfs_target &t : devices) {
    if (!t.mounts.empty()) out->push_back(t);
  }
  return 0;
}

int realfs_install_config(const realfs_config &cfg) {
  {
    std::lock_guard<std::mutex> g(state_lock);
    config = cfg;
  }
  int ret = fs_external_install(&realfs_ops);
  if (ret) {
    std::lock_guard<std::mutex> g(state_lock);
    config = realfs_config{};
  }
  return ret;
}

void realfs_remove(void) {
  fs_external_remove(&realfs_ops);
  std::lock_guard<std::mutex> g(state_lock);
  for (auto &entry : frozen) {
    for (frozen_fs &f : entry.second) {
      if (ioctl(f.fd, FITHAW, 0) == 0)
        fprintf(stderr, "kov serve: thawed the file system at %s, which was still frozen\n", f.path.c_str());
      close(f.fd);
    }
  }
  frozen.clear();
  config = realfs_config{};
}

bool realfs_dev_is_served(const realfs_config &cfg, unsigned int maj, unsigned int min,
                          const std::string &files_prefix) {
  // An unreadable table only loses the matches by source.
  std::vector<mount_entry> mounts;
  machine_mounts(cfg.mountinfo, &mounts);
  return served(mounts, machine_loops(cfg.sys_block), maj, min, files_prefix);
}

bool realfs_path_is_served(const std::string &path, const std::string &files_prefix,
                           const realfs_config &cfg) {
  std::string p = path;
  struct stat st;
  while (stat(p.c_str(), &st) != 0) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || p == "/") return false;
    p = slash ? p.substr(0, slash) : "/";
  }
  return realfs_dev_is_served(cfg, major(st.st_dev), minor(st.st_dev), files_prefix);
}

std::vector<std::string> realfs_thaw_over(const std::string &files_prefix, const realfs_config &cfg) {
  std::vector<std::string> thawed;
  std::vector<mount_entry> mounts;
  if (!machine_mounts(cfg.mountinfo, &mounts)) return thawed;
  std::vector<loop_device> loops = machine_loops(cfg.sys_block);
  std::vector<dev_t> seen;  // one thaw per file system
  for (const mount_entry &m : mounts) {
    if (!served(mounts, loops, m.dev_major, m.dev_minor, files_prefix)) continue;
    dev_t d = makedev(m.dev_major, m.dev_minor);
    bool again = false;
    for (dev_t x : seen) again |= x == d;
    if (again) continue;
    int fd = open(m.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == d) {
      seen.push_back(d);
      if (ioctl(fd, FITHAW, 0) == 0) thawed.push_back(m.mount_point);
    }
    close(fd);
  }
  return thawed;
}
